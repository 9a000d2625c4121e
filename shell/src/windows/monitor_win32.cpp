// Monitors: the full bounds in physical pixels of the virtual screen (the process is aware of
// each monitor's DPI) and the scale factor from the monitor's effective DPI.

#include "murla/core/windows/utf16.hpp"
#include "windows/backend.hpp"
#include <shellscalingapi.h>

namespace murla::shell::detail {

double scale_for(HMONITOR monitor) {
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x > 0) {
    return static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI;
  }
  // The system DPI then stands for every monitor.
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI : 1.0;
}

std::optional<Monitor> monitor_from(HMONITOR monitor) {
  if (!monitor) return std::nullopt;
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
  Monitor out;
  out.x = info.rcMonitor.left;
  out.y = info.rcMonitor.top;
  out.width = static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left);
  out.height = static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top);
  out.scale_factor = scale_for(monitor);
  out.name = windows::to_utf8(info.szDevice);
  return out;
}

std::vector<Monitor> all_monitors() {
  std::vector<Monitor> out;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        if (auto m = monitor_from(monitor)) reinterpret_cast<std::vector<Monitor>*>(data)->push_back(*m);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::optional<Monitor> primary() {
  // The primary monitor is the one that holds the origin of the virtual screen.
  return monitor_from(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

}  // namespace murla::shell::detail
