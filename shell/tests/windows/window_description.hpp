#pragma once
// A window as a failure message shows it: which one took the foreground, when a test finds the
// wrong one in front.

#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "murla/core/windows/utf16.hpp"

namespace murla::shell::testing {

inline std::string describe_window(HWND hwnd) {
  if (!hwnd) return "no window";
  wchar_t name[64] = {};
  wchar_t title[64] = {};
  GetClassNameW(hwnd, name, 64);
  GetWindowTextW(hwnd, title, 64);
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  return fmt::format("{} of class \"{}\" titled \"{}\", {}, {}", static_cast<void*>(hwnd), windows::to_utf8(name),
                     windows::to_utf8(title),
                     process == GetCurrentProcessId() ? "this process" : fmt::format("process {}", process),
                     IsWindowVisible(hwnd) ? "visible" : "hidden");
}

}  // namespace murla::shell::testing
