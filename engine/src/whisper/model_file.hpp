#pragma once
// Model files opened by us and read by the library through a loader. The library's own file
// opening uses the ANSI code page on Windows, so a data folder under a user name such as "Bjørn"
// would fail there; we open the native (wide) path instead.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <whisper.h>

namespace murla::speech {

// The path as UTF-8, or nothing when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

class ModelFile {
public:
  // Null when the file cannot be opened (logged with the system's reason).
  static std::unique_ptr<ModelFile> open(const std::string& path_utf8);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  // Valid while this object lives; the library closes the file through it when done.
  whisper_model_loader* loader() { return &loader_; }

private:
  explicit ModelFile(std::FILE* file);
  std::FILE* file_;
  whisper_model_loader loader_{};
};

}  // namespace murla::speech
