#include "archive_paths.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <system_error>

namespace murla::models {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Windows opens a device for these names in any folder, whatever follows the first dot and with
// blanks before it: "nul.txt" and "COM1 .log" are devices too.
bool is_device_name(std::wstring_view part) {
  std::wstring_view base = part.substr(0, part.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  std::wstring upper;
  for (wchar_t c : base) upper += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  for (const wchar_t* name : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (upper == name) return true;
  if (upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
    const wchar_t digit = upper[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
  }
  return false;
}
#endif

// On Windows a colon in a component names a drive ("C:x" joined below a folder still means the
// drive) or another stream of the file; a device name names a device; and trailing dots and blanks
// are dropped, so "x." is "x" and ".. " could be "..". None is a plain name inside the destination.
bool names_elsewhere([[maybe_unused]] const fs::path& part) {
#ifdef _WIN32
  const std::wstring& s = part.native();
  if (s.find(L':') != std::wstring::npos) return true;
  if (s != L"." && s != L".." && !s.empty() && (s.back() == L'.' || s.back() == L' ')) return true;
  return is_device_name(s);
#else
  return false;
#endif
}

}  // namespace

std::optional<std::vector<fs::path>> inside_parts(const fs::path& p) {
  if (p.has_root_name() || p.has_root_directory()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (names_elsewhere(part)) return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

bool link_stays_inside(const std::vector<fs::path>& entry_parts, const fs::path& target) {
  if (target.empty() || target.has_root_name() || target.has_root_directory()) return false;
  std::size_t depth = entry_parts.empty() ? 0 : entry_parts.size() - 1;
  bool named = false;
  for (const auto& part : target) {
    if (part.empty() || part == ".") continue;
    if (names_elsewhere(part)) return false;
    if (part == "..") {
      if (named || depth == 0) return false;
      --depth;
    } else {
      named = true;
    }
  }
  return true;
}

bool is_link(const fs::path& p) {
#ifdef _WIN32
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
#endif
}

bool path_has_no_links(const fs::path& destination, const std::vector<fs::path>& parts) {
  fs::path p = destination;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    p /= parts[i];
    if (is_link(p)) return false;
  }
  return true;
}

bool same_place(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
#else
  return a == b;
#endif
}

std::optional<fs::path> hard_link_target(const fs::path& destination, const fs::path& target) {
  auto parts = inside_parts(target);
  if (!parts || parts->empty() || !path_has_no_links(destination, *parts)) return std::nullopt;
  fs::path full = destination;
  for (const auto& p : *parts) full /= p;
  if (is_link(full)) return std::nullopt;
  return full;
}

}  // namespace murla::models
