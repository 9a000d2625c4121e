/*
 * Parses and writes a small text marker that lists a version and the relative files of an
 * installed tree, and answers whether a file is listed. parse leaves the files sorted and free of
 * duplicates, which lists relies on for its binary search. text writes them back in that order,
 * one "file" line each.
 */
#include "murla/update/tree_marker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "murla/update/version.hpp"

namespace murla::update {

namespace {

// Accepts only relative paths made of nonempty '/'-separated parts. A path may not start or end
// with '/', hold a backslash or NUL, or have a part that is "." or ".." or named TREE_MARKER;
// "a//b" fails on its empty middle part.
bool plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  // The bound is inclusive so that the last part, which ends at path.size(), is checked too.
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part == TREE_MARKER) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::expected<TreeMarker, std::string> TreeMarker::parse(std::string_view text) {
  TreeMarker m;
  bool first = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Every line, the last included, must end with '\n', and no '\r' is stripped.
    if (nl == std::string_view::npos) return std::unexpected("the last line has no line end");
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (first) {
      if (!line.starts_with("version ") || !Version::parse(line.substr(8)))
        return std::unexpected(fmt::format("the first line is not \"version\" with a version: {}", line));
      m.version = std::string(line.substr(8));
      first = false;
      continue;
    }
    if (!line.starts_with("file ") || !plain_path(line.substr(5)))
      return std::unexpected(fmt::format("not a \"file\" line with a plain path: {}", line));
    m.files.emplace_back(line.substr(5));
  }
  // Empty text fails here because no version line was seen.
  if (first) return std::unexpected("it is empty");
  std::sort(m.files.begin(), m.files.end());
  if (std::adjacent_find(m.files.begin(), m.files.end()) != m.files.end())
    return std::unexpected("a file is listed twice");
  return m;
}

std::string TreeMarker::text() const {
  std::string out = fmt::format("version {}\n", version);
  for (const auto& f : files) out += fmt::format("file {}\n", f);
  return out;
}

bool TreeMarker::lists(std::string_view file) const {
  return std::binary_search(files.begin(), files.end(), file, std::less<>());
}

}  // namespace murla::update
