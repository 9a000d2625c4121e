#pragma once

#include <cstdint>

namespace murla::platform {

// dwExtraInfo of the program's own key events: "MURL" read as a big-endian number.
inline constexpr std::uintptr_t PASTE_INPUT_TAG = 0x4D55524C;

static_assert(sizeof(void*) != 8 || sizeof(std::uintptr_t) == 8);

}  // namespace murla::platform
