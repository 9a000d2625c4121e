// The URL opener's refusals and start at login in the per-user Run key.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "murla/shell/shell.hpp"

namespace murla::shell {
namespace {

TEST(UrlOpener, OnlyWebMailAndPhoneAddressesAreOpened) {
  // Besides other schemes: what ShellExecuteW would put into a handler's command line beyond the
  // address itself (a quote, a blank), credentials, and addresses longer than any real one.
  const std::string huge = "https://example.org/" + std::string(100'000, 'a');
  for (const std::string& refused :
       {std::string("file:///C:/Windows/system32/calc.exe"), std::string("javascript:alert(1)"),
        std::string("ms-settings:privacy"), std::string("C:\\Windows\\notepad.exe"), std::string("https:"),
        std::string("cmd /c calc"), std::string("https://example.org/\" --new-window \"file:///C:/x"),
        std::string("https://example.org/ a"), std::string("https://user:secret@example.org/"), huge}) {
    auto opened = open_url(refused);
    ASSERT_FALSE(opened.has_value()) << refused.substr(0, 100);
    EXPECT_NE(opened.error().message().find("refusing to open"), std::string::npos) << refused.substr(0, 100);
  }
}

std::wstring run_value(const wchar_t* name) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name, RRF_RT_REG_SZ,
                   nullptr, buffer, &size) != ERROR_SUCCESS) {
    return {};
  }
  return buffer;
}

TEST(StartAtLogin, TheRunKeyHoldsTheQuotedProgramWhileEnabled) {
  Context context;
  context.product_name = "Murla autostart test";
  context.identifier = "no.vorn.murla.autostart-test";
  ASSERT_TRUE(autostart::disable(context).has_value());
  EXPECT_FALSE(autostart::is_enabled(context).value_or(true));
  EXPECT_EQ(run_value(L"Murla autostart test"), L"");

  ASSERT_TRUE(autostart::enable(context).has_value());
  EXPECT_TRUE(autostart::is_enabled(context).value_or(false));
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  EXPECT_EQ(run_value(L"Murla autostart test"), std::wstring(L"\"") + program + L"\"");

  ASSERT_TRUE(autostart::disable(context).has_value());
  EXPECT_FALSE(autostart::is_enabled(context).value_or(true));
  // Switching off what is off is no failure.
  EXPECT_TRUE(autostart::disable(context).has_value());
}

}  // namespace
}  // namespace murla::shell
