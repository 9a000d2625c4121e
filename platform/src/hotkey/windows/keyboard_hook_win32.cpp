// The keyboard hook on Windows: a low-level keyboard hook (WH_KEYBOARD_LL) installed by the thread
// "murla-hotkey", which then only waits in its message loop; Windows calls the hook procedure on
// that thread while it waits.

#include <windows.h>

#include <fmt/format.h>

#include "hotkey/hook_listener.hpp"
#include "hotkey/hook_state.hpp"
#include "hotkey/windows/keyboard_hook_win32.hpp"
#include "murla/core/windows/utf16.hpp"

namespace murla::platform {

std::string hook_error_text(unsigned long error) {
  const auto hr = static_cast<unsigned long>(HRESULT_FROM_WIN32(error));
  std::string message = murla::windows::system_message(hr);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t')) message.pop_back();
  if (message.empty()) return fmt::format("0x{:08X}", hr);
  return fmt::format("{} (0x{:08X})", message, hr);
}

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM event) {
  HookState* state = hook_state();
  if (code != HC_ACTION || state == nullptr) return CallNextHookEx(nullptr, code, message, event);
  const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(event);
  const WatchedKey which = key->vkCode == VK_RCONTROL ? WatchedKey::RightControl
                           : key->vkCode == VK_RMENU  ? WatchedKey::RightAlt
                                                      : WatchedKey::Other;
  // WM_KEYDOWN and WM_SYSKEYDOWN differ only in bit 2.
  const bool down = (message & ~WPARAM{4}) == WM_KEYDOWN;
  const bool injected = (key->flags & LLKHF_INJECTED) != 0;
  if (state->on_key(which, down, injected)) return 1;
  return CallNextHookEx(nullptr, code, message, event);
}

void run_hook_thread(Sender<HookReady> ready) {
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
  if (hook == nullptr) {
    ready.send(std::unexpected(hook_error_text(GetLastError())));
    return;
  }
  ready.send(HookReady{});
  ready.reset();
  MSG msg;
  // -1 is an error of one call, not the end; only a quit message (0) ends the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) != 0) {
  }
  UnhookWindowsHookEx(hook);
}

// The hook procedure reads the watched key on every event.
void hotkey_changed() {}

}  // namespace murla::platform
