#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace murla::platform {

// dwExtraInfo of the program's own key events: "MURL" read as a big-endian number.
inline constexpr std::uintptr_t PASTE_INPUT_TAG = 0x4D55524C;

static_assert(sizeof(void*) != 8 || sizeof(std::uintptr_t) == 8);

// The window class of the clipboard's owner, a message-only window of the program's own.
inline constexpr wchar_t CLIPBOARD_OWNER_CLASS[] = L"MurlaClipboardOwner";

// The UTF-8 text of a locked CF_UNICODETEXT block of `size` bytes (GlobalSize), before the
// cut at its first NUL; nullopt when it cannot be read, also when `size` is 0.
std::optional<std::string> clipboard_block_text(const wchar_t* block, std::size_t size);

}  // namespace murla::platform
