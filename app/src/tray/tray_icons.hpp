#pragma once
// The tray pictures and the window icon, drawn at build time (app/icons/make_icons.py).

#include <cstdint>
#include <span>

namespace murla::app {

extern const std::span<const std::uint8_t> TRAY_ICON_IDLE;
extern const std::span<const std::uint8_t> TRAY_ICON_RECORDING;
extern const std::span<const std::uint8_t> TRAY_ICON_BUSY;
extern const std::span<const std::uint8_t> WINDOW_ICON_PNG;

}  // namespace murla::app
