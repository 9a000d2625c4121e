#pragma once
// The copies of a file that a reader set aside because it could not read them.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "murla/core/fs.hpp"

namespace murla::test {

// "<name>.unreadable-..." beside `path`, in name order.
inline std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  const std::string prefix = path.filename().string() + ".unreadable-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The bytes of the file that was read: still in place, or in the one copy set aside.
inline std::string bytes_kept(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) return read_file(path).value_or("<unreadable>");
  auto copies = set_aside_copies(path);
  if (copies.size() != 1) return "<" + std::to_string(copies.size()) + " copies>";
  return read_file(copies[0]).value_or("<unreadable>");
}

}  // namespace murla::test
