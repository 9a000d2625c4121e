#pragma once
// The marker of an installed tree (Linux): the file TREE_MARKER at the top of the folder a release
// package unpacks to. It names the release and every file the package put there, so an update
// replaces the folder only when it holds nothing else:
//
//   version 0.4.0
//   file icons/32x32.png
//   file murla
//
// Paths are relative, with '/' between folders; the marker does not list itself.

#include <string>
#include <string_view>
#include <vector>

#include "murla/update/error.hpp"

namespace murla::update {

inline constexpr std::string_view TREE_MARKER = ".update-tree";

struct TreeMarker {
  std::string version;
  std::vector<std::string> files;  // sorted, no duplicates

  // A marker that is not exactly this form (a version line, then one line per file, each path
  // plain: no "..", ".", empty part, leading '/' or backslash) is refused with the reason.
  static std::expected<TreeMarker, std::string> parse(std::string_view text);
  std::string text() const;

  bool lists(std::string_view file) const;
};

}  // namespace murla::update
