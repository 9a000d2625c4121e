// Monitors through GDK. GDK measures in application pixels; the program wants physical ones.
#include "linux/backend.hpp"

namespace murla::shell::detail {

Monitor monitor_from(GdkMonitor* monitor) {
  GdkRectangle geometry{0, 0, 0, 0};
  gdk_monitor_get_geometry(monitor, &geometry);
  // The scale is clamped to at least 1, so a zero or negative report leaves the geometry unscaled.
  // Example: 1280x720 at (1280,0) with scale 2 gives 2560x1440 at (2560,0).
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  Monitor out;
  out.x = geometry.x * scale;
  out.y = geometry.y * scale;
  // A negative product is clamped to 0 before the unsigned cast.
  out.width = static_cast<std::uint32_t>(std::max(0, geometry.width * scale));
  out.height = static_cast<std::uint32_t>(std::max(0, geometry.height * scale));
  out.scale_factor = scale;
  // The name stays empty when GDK knows no model.
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  return out;
}

std::vector<Monitor> all_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    // Null monitors are skipped, so the list can be shorter than the count.
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_from(monitor));
  }
  return out;
}

std::optional<Monitor> primary() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // No display or no primary monitor gives no value.
  if (!monitor) return std::nullopt;
  return monitor_from(monitor);
}

}  // namespace murla::shell::detail
