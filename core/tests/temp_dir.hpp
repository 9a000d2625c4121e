#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <filesystem>
#include <string>

#include "murla/core/fs.hpp"
#include "murla/core/uuid.hpp"

namespace murla::test {

class TempDir {
public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("murla-test-" + new_uuid_v4().to_string())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `bytes` to `name` and returns its path.
  std::filesystem::path file(const std::string& name, std::string_view bytes) const {
    auto p = path_ / name;
    write_file_atomically(p, bytes);
    return p;
  }

private:
  std::filesystem::path path_;
};

}  // namespace murla::test
