// The clipboard and the synthetic Ctrl+V on Windows: CF_UNICODETEXT through the clipboard API and
// four keyboard INPUT records in one SendInput call. The clipboard is opened with a message-only
// window of ours as its owner: opened with none, EmptyClipboard leaves it without an owner and
// SetClipboardData may then fail. The window lives on a thread of its own that answers its
// messages, so a program that takes the clipboard from us is never kept waiting.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "murla/core/error.hpp"
#include "murla/core/windows/utf16.hpp"
#include "paste/clipboard_keys.hpp"
#include "paste/windows/clipboard_win32.hpp"
#include "thread_name.hpp"

namespace murla::platform {
namespace {

std::string last_error_text(std::string_view what) {
  return fmt::format("{}: {}", what,
                     os_error_text(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
}

// The owner window: made once, on the thread "murla-clipboard", which runs its message loop for
// the rest of the process. nullptr (with the last error set) when it could not be made.
HWND owner_window() {
  static std::mutex m;
  static HWND window = nullptr;
  std::unique_lock lock(m);
  if (window != nullptr) return window;
  static std::condition_variable made;
  static std::optional<DWORD> result;  // 0 when made, else the error
  result.reset();
  try {
    std::thread([] {
      name_this_thread("murla-clipboard");
      WNDCLASSW cls{};
      cls.lpfnWndProc = DefWindowProcW;
      cls.hInstance = GetModuleHandleW(nullptr);
      cls.lpszClassName = CLIPBOARD_OWNER_CLASS;
      RegisterClassW(&cls);
      HWND w = CreateWindowExW(0, CLIPBOARD_OWNER_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance,
                               nullptr);
      const DWORD error = w == nullptr ? GetLastError() : 0;
      {
        std::lock_guard done(m);
        window = w;
        result = error;
      }
      made.notify_all();
      if (w == nullptr) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }).detach();
  } catch (const std::system_error& e) {
    SetLastError(static_cast<DWORD>(e.code().value()));
    return nullptr;
  }
  // Making a message-only window takes no time; the bound only keeps a paste from ever hanging here.
  if (!made.wait_for(lock, std::chrono::seconds(5), [] { return result.has_value(); })) {
    SetLastError(ERROR_TIMEOUT);
    return nullptr;
  }
  if (window == nullptr) SetLastError(*result);
  return window;
}

// Another program may hold the clipboard for a moment: a few short tries before giving up.
bool open_clipboard() {
  HWND owner = owner_window();
  if (owner == nullptr) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (OpenClipboard(owner)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct ClipboardSession {
  ~ClipboardSession() { CloseClipboard(); }
};

class Win32ClipboardKeys final : public ClipboardKeys {
public:
  std::optional<std::string> read_text() override {
    if (!open_clipboard()) return std::nullopt;
    ClipboardSession session;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return std::nullopt;
    const auto* wide = static_cast<const wchar_t*>(GlobalLock(data));
    if (wide == nullptr) return std::nullopt;
    std::optional<std::string> out = clipboard_block_text(wide, GlobalSize(data));
    GlobalUnlock(data);
    return out;
  }

  std::expected<void, std::string> set_text(std::string_view text) override {
    const std::wstring wide = murla::windows::to_utf16(text);
    if (!open_clipboard()) return std::unexpected(last_error_text("could not open the clipboard"));
    ClipboardSession session;
    if (!EmptyClipboard()) return std::unexpected(last_error_text("could not empty the clipboard"));
    const std::size_t size = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) return std::unexpected(last_error_text("could not allocate the clipboard text"));
    void* p = GlobalLock(block);
    if (p == nullptr) {
      GlobalFree(block);
      return std::unexpected(last_error_text("could not allocate the clipboard text"));
    }
    std::memcpy(p, wide.c_str(), size);
    GlobalUnlock(block);
    if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
      std::string error = last_error_text("could not set the clipboard text");
      GlobalFree(block);
      return std::unexpected(error);
    }
    return {};  // the clipboard owns the block now
  }

  int send_paste_keys() override {
    INPUT inputs[PASTE_KEY_EVENTS] = {};
    const WORD keys[PASTE_KEY_EVENTS] = {VK_CONTROL, 'V', 'V', VK_CONTROL};
    const DWORD flags[PASTE_KEY_EVENTS] = {0, 0, KEYEVENTF_KEYUP, KEYEVENTF_KEYUP};
    for (int i = 0; i < PASTE_KEY_EVENTS; ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = keys[i];
      inputs[i].ki.wScan = 0;
      inputs[i].ki.dwFlags = flags[i];
      inputs[i].ki.time = 0;
      inputs[i].ki.dwExtraInfo = PASTE_INPUT_TAG;
    }
    return static_cast<int>(SendInput(PASTE_KEY_EVENTS, inputs, sizeof(INPUT)));
  }

  std::string_view key_api() const override { return "SendInput"; }
  std::string_view log_target() const override { return "murla_platform::windows::paste"; }
};

}  // namespace

std::optional<std::string> clipboard_block_text(const wchar_t* block, std::size_t size) {
  // The whole block, as GlobalSize gives it; the text ends at its first NUL, which the caller
  // cuts off after the conversion. A size of 0 is GlobalSize failing (a text block holds at least
  // its NUL): then there is nothing to save, and above all no empty text to restore later.
  const int units = static_cast<int>(size / sizeof(wchar_t));
  if (units == 0) return std::nullopt;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, block, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, block, units, text.data(), bytes, nullptr, nullptr) != bytes) return std::nullopt;
  return text;
}

ClipboardKeys& system_clipboard_keys() {
  static Win32ClipboardKeys keys;
  return keys;
}

}  // namespace murla::platform
