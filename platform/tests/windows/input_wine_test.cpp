// The keyboard hook and the paste on Wine's real X display: keys are pressed on the X side with
// xdotool (a Unix program, which Wine starts like any other), and land in a window of this test
// with an EDIT control. The hook's state is one per process, so one hook serves every test.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "murla/core/channel.hpp"
#include "murla/core/windows/utf16.hpp"
#include "murla/platform/hotkey.hpp"
#include "murla/platform/paste.hpp"
#include "paste/windows/clipboard_win32.hpp"

namespace murla::platform {
namespace {

constexpr wchar_t kXdotool[] = L"/usr/bin/xdotool";
constexpr const char* kKeycodeA = "38";

struct KeyMessage {
  UINT message;
  WPARAM vk;
  bool injected_tag;  // the paste's own dwExtraInfo
};

// Starts xdotool with `args`. Wine gives no handle on a Unix child, so callers wait for the keys'
// effect instead of for the process.
bool x_keys(const std::string& args) {
  std::wstring command_line = std::wstring(kXdotool) + L" " + murla::windows::to_utf16(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return false;
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  return true;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  // A lone Alt would otherwise open the (absent) menu and hold the message loop.
  if (message == WM_SYSCOMMAND && (w & 0xFFF0) == SC_KEYMENU) return 0;
  return DefWindowProcW(window, message, w, l);
}

class InputWine : public ::testing::Test {
protected:
  // Once per process for all three suites; the window lives until the process ends.
  static void SetUpTestSuite() {
    if (set_up_) return;
    set_up_ = true;
    wchar_t display[64];
    if (GetEnvironmentVariableW(L"DISPLAY", display, 64) == 0) {
      skip_reason_ = "no X display for Wine";
      return;
    }
    if (GetFileAttributesW(L"Z:\\usr\\bin\\xdotool") == INVALID_FILE_ATTRIBUTES) {
      skip_reason_ = "xdotool is missing";
      return;
    }
    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"MurlaInputTest";
    RegisterClassW(&cls);
    window_ = CreateWindowExW(0, cls.lpszClassName, L"Murla input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                              50, 50, 400, 200, nullptr, nullptr, cls.hInstance, nullptr);
    edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 360,
                            30, window_, nullptr, cls.hInstance, nullptr);
    auto [sender, receiver] = channel<HotkeyEvent>();
    events_ = new Receiver<HotkeyEvent>(std::move(receiver));
    auto started = start_hook(std::move(sender), Hotkey::right_control);
    if (!started) skip_reason_ = "the hook did not start: " + started.error().message();
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    SetFocus(edit_);
    ASSERT_TRUE(wait_for_x_focus()) << "the test window never got keys from the X side";
    drain();
    SetWindowTextW(edit_, L"");  // without the 'a's of the focus check
  }

  // Pumps this thread's messages, noting every key message, until `done` or a generous limit
  // that only a broken run reaches.
  template <class Done>
  bool pump_until(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST)
          keys_.push_back({msg.message, msg.wParam, GetMessageExtraInfo() == LPARAM(PASTE_INPUT_TAG)});
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      while (true) {
        auto [status, event] = events_->try_recv();
        if (status != RecvStatus::Ok) break;
        events_seen_.push_back(*event);
      }
    }
    return true;
  }

  bool saw(UINT message, WPARAM vk) const {
    return std::any_of(keys_.begin(), keys_.end(), [&](const KeyMessage& k) { return k.message == message && k.vk == vk; });
  }

  // Without a window manager the X focus follows Wine's own requests with some delay: type 'a'
  // until one arrives.
  bool wait_for_x_focus() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!x_keys(std::string("key ") + kKeycodeA)) return false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      pump_until([&] { return saw(WM_KEYUP, 'A') || std::chrono::steady_clock::now() > until; });
      if (saw(WM_KEYUP, 'A')) return true;
    }
    return false;
  }

  // Forgets what came before, once 'a's typed so far have all been seen.
  void drain() {
    pump_until([] { return true; });
    keys_.clear();
    events_seen_.clear();
  }

  std::wstring edit_text() const {
    wchar_t buffer[256] = {};
    GetWindowTextW(edit_, buffer, 256);
    return buffer;
  }

  static inline bool set_up_ = false;
  static inline std::string skip_reason_;
  static inline HWND window_ = nullptr;
  static inline HWND edit_ = nullptr;
  static inline Receiver<HotkeyEvent>* events_ = nullptr;
  std::vector<KeyMessage> keys_;
  std::vector<HotkeyEvent> events_seen_;
};

struct XKeyCase {
  Hotkey hotkey;
  const char* keycode;
  const char* name;
};

void PrintTo(const XKeyCase& c, std::ostream* os) { *os << c.name; }

class WatchedXKey : public InputWine, public ::testing::WithParamInterface<XKeyCase> {};

TEST_P(WatchedXKey, GivesPressAndReleaseAndIsSwallowed) {
  set_hotkey(GetParam().hotkey);
  const std::string k = GetParam().keycode;
  // 'a' after the hotkey marks the end: once it is seen, the hotkey's messages would have been too.
  ASSERT_TRUE(x_keys("keydown " + k + " keyup " + k + " key " + kKeycodeA));
  ASSERT_TRUE(pump_until([&] { return saw(WM_KEYUP, 'A') && events_seen_.size() >= 2; }))
      << "events: " << events_seen_.size();
  EXPECT_EQ(events_seen_, (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released}));
  for (const auto& key : keys_) {
    EXPECT_TRUE(key.vk != VK_CONTROL && key.vk != VK_MENU && key.vk != VK_RCONTROL && key.vk != VK_RMENU)
        << "message 0x" << std::hex << key.message << " for vk 0x" << key.vk << " reached the window";
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, WatchedXKey,
                         ::testing::Values(XKeyCase{Hotkey::right_control, "105", "right_control"},
                                           XKeyCase{Hotkey::right_alt, "108", "right_alt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputWine, KeysSentByTheProgramItselfPassAndGiveNoEvent) {
  set_hotkey(Hotkey::right_control);
  INPUT records[2] = {};
  for (auto& r : records) {
    r.type = INPUT_KEYBOARD;
    r.ki.wVk = VK_RCONTROL;
    r.ki.dwFlags = KEYEVENTF_EXTENDEDKEY;
  }
  records[1].ki.dwFlags |= KEYEVENTF_KEYUP;
  ASSERT_EQ(SendInput(2, records, sizeof(INPUT)), 2u);
  ASSERT_TRUE(pump_until([&] { return saw(WM_KEYUP, VK_CONTROL); }));
  EXPECT_TRUE(saw(WM_KEYDOWN, VK_CONTROL));
  // The hook runs before SendInput returns, so a taken key would have sent its event already.
  EXPECT_TRUE(events_seen_.empty());
  EXPECT_EQ(events_->try_recv().first, RecvStatus::Timeout);
}

struct PasteCase {
  bool restore;
  const char* name;
};

void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

class PasteIntoEdit : public InputWine, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(PasteIntoEdit, TextArrivesAndTheClipboardIsLeftAsAsked) {
  const std::string old_text = "gammel tekst på utklippstavlen";
  const std::string text = "Hei fra Murla – blåbærsyltetøy";
  ASSERT_TRUE(copy_text(old_text).has_value());

  std::atomic<bool> done = false;
  std::expected<void, PasteError> result;
  // The paste blocks through its restore pause; this thread keeps the window's messages moving.
  std::thread paster([&] {
    result = paste_text(text, GetParam().restore);
    done = true;
  });
  const std::wstring wide = murla::windows::to_utf16(text);
  const bool pasted = pump_until([&] { return done.load() && edit_text() == wide; });
  paster.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(pasted) << murla::windows::to_utf8(edit_text());
  // The synthetic Ctrl and V carry the program's tag.
  EXPECT_TRUE(std::any_of(keys_.begin(), keys_.end(),
                          [](const KeyMessage& k) { return k.vk == 'V' && k.injected_tag; }));

  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  std::wstring on_clipboard = data ? static_cast<const wchar_t*>(GlobalLock(data)) : L"";
  if (data) GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(murla::windows::to_utf8(on_clipboard), GetParam().restore ? old_text : text);
}

INSTANTIATE_TEST_SUITE_P(Restore, PasteIntoEdit,
                         ::testing::Values(PasteCase{true, "restored"}, PasteCase{false, "kept"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The clipboard alone, without keys: a message-only window of the test stands in for another
// program that holds the clipboard.

std::optional<std::wstring> clipboard_text() {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::wstring> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
      text.emplace(p, wcsnlen(p, GlobalSize(data) / sizeof(wchar_t)));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// Makes a block of `size` bytes, holding `text` as far as it fits, the clipboard's Unicode text.
bool other_program_holds(const std::wstring& text, std::size_t size) {
  static HWND other = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  if (other == nullptr || !OpenClipboard(other)) return false;
  EmptyClipboard();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (auto* p = block ? GlobalLock(block) : nullptr) {
    std::memcpy(p, text.c_str(), std::min(size, (text.size() + 1) * sizeof(wchar_t)));
    GlobalUnlock(block);
  }
  const bool set = block != nullptr && SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  CloseClipboard();
  return set;
}

// Opened with no owner, EmptyClipboard leaves the clipboard without one, and SetClipboardData
// may then fail (Wine lets it pass, so the owner is what shows here).
TEST(ClipboardWine, IsSetWithAMessageOnlyWindowOfOursAsOwner) {
  ASSERT_TRUE(copy_text("eier"));
  const HWND owner = GetClipboardOwner();
  ASSERT_NE(owner, nullptr) << "the clipboard was set without an owner";
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, CLIPBOARD_OWNER_CLASS, nullptr), owner);
  DWORD process = 0;
  GetWindowThreadProcessId(owner, &process);
  EXPECT_EQ(process, GetCurrentProcessId());
  EXPECT_EQ(clipboard_text(), L"eier");

  // Another program takes the clipboard from us; ours is still usable afterwards.
  ASSERT_TRUE(other_program_holds(L"annen", 12));
  EXPECT_EQ(clipboard_text(), L"annen");
  ASSERT_TRUE(copy_text("igjen"));
  EXPECT_EQ(clipboard_text(), L"igjen");
  EXPECT_EQ(GetClipboardOwner(), owner);
}

// A block with no whole UTF-16 unit reads as GlobalSize failing does (both give no unit): nothing
// is saved, so the paste never puts an empty text back over the clipboard later.
TEST(ClipboardWine, AnOldTextThatCannotBeReadIsNeverRestored) {
  ASSERT_TRUE(other_program_holds(L"x", 1));
  auto pasted = paste_text("Diktert tekst", true);
  ASSERT_TRUE(pasted.has_value()) << pasted.error().message();
  EXPECT_EQ(clipboard_text(), L"Diktert tekst");
}

TEST(ClipboardWine, BlockTextComesOnlyFromWholeUnits) {
  struct Case {
    const wchar_t* block;
    std::size_t size;  // as GlobalSize gives it
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {L"blåbær", 14, std::string("blåbær\0", 9)},
      {L"", 2, std::string(1, '\0')},
      {L"x", 3, std::string("x")},  // a stray odd byte is no unit
      {L"x", 1, std::nullopt},
      {L"x", 0, std::nullopt},  // GlobalSize failed
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_block_text(c.block, c.size), c.text) << c.size;
}

}  // namespace
}  // namespace murla::platform
