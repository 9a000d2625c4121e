// The web views where no WebView2 runtime is installed (as under Wine): the program still starts
// its windows, says so once at warn level, and events and scripts go nowhere without failing.
// And the parts of the web view that need no runtime: the pages' origin, the answers for the
// embedded files, and the messages between a page and the program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "murla/core/log.hpp"
#include "standin_runtime.hpp"
#include "windows/backend.hpp"
#include "page_rules.hpp"
#include "windows/web_origin.hpp"
#include "wine_desktop.hpp"

namespace murla::shell {
namespace {

using testing::RunningApp;

TEST(WebViewWithoutRuntime, WindowsStayEmptyAndTheRestWorks) {
  if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
  testing::StandInRuntime::unregister_all();
  testing::AssetTable assets;
  assets.add("/index.html", "<!doctype html><title>t</title>");
  log::Capture capture;
  std::atomic<int> heard{0};
  RunningApp running(testing::test_context(assets));
  running.app().listen("status", [&](const std::string& payload) {
    if (payload == R"({"kind":"idle"})") ++heard;
  });
  ASSERT_TRUE(running.window("main").show().has_value());
  ASSERT_TRUE(running.app().emit("status", R"({"kind":"idle"})").has_value());
  ASSERT_TRUE(running.window("overlay").eval("window.murla").has_value());
  EXPECT_EQ(heard.load(), 1);
  EXPECT_TRUE(IsWindowVisible(running.hwnd("main")));
  running.stop();

  int warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.target != "murla_shell::webview") continue;
    EXPECT_EQ(line.level, spdlog::level::warn) << line.message;
    EXPECT_TRUE(line.message.starts_with("the WebView2 runtime is not available, so the windows stay empty: "))
        << line.message;
    EXPECT_NE(line.message.find("no WebView2 runtime is installed"), std::string::npos) << line.message;
    ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

// The probe program beside the stand-in loader, with its log on a file; the stand-in's record
// (calls.log beside it) starts empty.
std::string run_probe(const char* mode) {
  const std::wstring folder = MURLA_WEBVIEW_PROBE_DIR;
  const std::wstring log = folder + L"/probe-" + std::wstring(mode, mode + std::strlen(mode)) + L".log";
  DeleteFileW((folder + L"/calls.log").c_str());
  SetEnvironmentVariableA("MURLA_STANDIN_WEBVIEW2", mode);
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::wstring command_line = L"\"" + folder + L"/webview_probe.exe\"";
  PROCESS_INFORMATION process{};
  const bool started =
      CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(out);
  if (!started) return "(the probe did not start)";
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::ifstream in{std::filesystem::path(log)};
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string probe_calls() {
  std::ifstream in{std::filesystem::path(std::wstring(MURLA_WEBVIEW_PROBE_DIR) + L"/calls.log")};
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WebViewLoader, FailuresOfTheLoaderAndTheRuntimeAreSaidOnce) {
  if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
  for (const char* mode : {"refuse", "fail-later"}) {
    const std::string log = run_probe(mode);
    const std::string calls = probe_calls();
    EXPECT_EQ(count(log, "the WebView2 runtime is not available, so the windows stay empty: "), 1u) << mode << "\n" << log;
    EXPECT_EQ(count(log, "(0x80070002)"), 1u) << mode << "\n" << log;
    EXPECT_EQ(count(calls, "denies its interface"), 0u) << calls;
    // The loader beside the program is taken; the profile lives with the user's local data, under
    // the program's identifier.
    EXPECT_EQ(count(calls, "environment through the loader: browser (null), profile "), 1u) << calls;
    EXPECT_NE(calls.find("\\no.vorn.murla.test\\EBWebView, options none"), std::string::npos) << calls;
  }
}

TEST(WebViewLoader, WebViewsThatCannotBeMadeAreSaidPerWindowAndTheEnvironmentIsLetGo) {
  if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
  const std::string log = run_probe("no-controller");
  EXPECT_EQ(count(log, "runtime is not available"), 0u) << log;
  EXPECT_EQ(count(log, "the page of window main cannot be shown: "), 1u) << log;
  EXPECT_EQ(count(log, "the page of window overlay cannot be shown: "), 1u) << log;
  EXPECT_EQ(count(log, "(0x80070005)"), 2u) << log;
  EXPECT_EQ(count(probe_calls(), "environment released"), 1u) << probe_calls();
}

TEST(PageOrigin, OwnAddressesAndWhereAPageMayGo) {
  struct Case {
    const char* uri;
    bool own;
    bool navigable;
  };
  const Case cases[] = {
      {"https://murla.localhost/index.html", true, true},
      {"HTTPS://Murla.LocalHost/assets/a.js?v=1", true, true},
      {"https://murla.localhost", true, true},
      {"https://murla.localhost.example.com/index.html", false, false},
      {"https://murla.localhostx/", false, false},
      {"http://murla.localhost/index.html", false, false},
      {"https://example.com/", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"murla://localhost/index.html", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::is_own_address(c.uri), c.own) << c.uri;
    EXPECT_EQ(detail::navigation_allowed(c.uri), c.navigable) << c.uri;
  }
  EXPECT_EQ(detail::page_address("index.html"), "https://murla.localhost/index.html");
  EXPECT_EQ(detail::page_address("/index.html"), "https://murla.localhost/index.html");
}

TEST(PageOrigin, EmbeddedFilesAreServedByExactPath) {
  testing::AssetTable assets;
  assets.add("/index.html", "<!doctype html>");
  assets.add("/assets/index-abc.js", "export {}");
  auto page = detail::web_response(assets.assets(), "https://murla.localhost/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html>");
  EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos);
  auto script = detail::web_response(assets.assets(), "https://murla.localhost/assets/index-abc.js?x#y");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.headers.find("Content-Type: text/javascript"), std::string::npos);
  // Every answer carries the pages' content-security policy.
  const std::string policy = "Content-Security-Policy: " + std::string(detail::CONTENT_SECURITY_POLICY);
  EXPECT_NE(page.headers.find(policy), std::string::npos) << page.headers;
  EXPECT_NE(script.headers.find(policy), std::string::npos) << script.headers;
  for (const char* missing : {"https://murla.localhost/", "https://murla.localhost/INDEX.html",
                              "https://example.com/index.html", "https://murla.localhost/assets/../index.html"}) {
    auto answer = detail::web_response(assets.assets(), missing);
    EXPECT_EQ(answer.status, 404) << missing;
    EXPECT_EQ(answer.reason, "Not Found") << missing;
    EXPECT_NE(answer.headers.find(policy), std::string::npos) << missing;
  }
}

TEST(PageOrigin, MessagesBetweenPageAndProgram) {
  auto request = detail::parse_page_message(R"(i42:{"command":"get_status"})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->kind, detail::PageMessage::Kind::Invoke);
  EXPECT_EQ(request->id, 42u);
  EXPECT_EQ(request->body, R"({"command":"get_status"})");
  auto open = detail::parse_page_message("ohttps://example.com/a:b");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->kind, detail::PageMessage::Kind::OpenUrl);
  EXPECT_EQ(open->body, "https://example.com/a:b");
  for (const char* bad : {"", "i:{}", "ix:{}", "i12", "x1:{}", "i-1:{}", "i99999999999999999999999:{}"}) {
    EXPECT_FALSE(detail::parse_page_message(bad).has_value()) << bad;
  }
  EXPECT_EQ(detail::reply_message(7, true, "null"), "7:1null");
  EXPECT_EQ(detail::reply_message(8, false, "nope"), "8:0nope");
}

TEST(PageOrigin, ThePageScriptHasTheChannelBeforeTheBridge) {
  const std::string script = detail::webview2_page_script("overlay", true);
  const auto channel = script.find("chrome.webview");
  const auto config = script.find(R"(window.__murlaBridgeConfig = {"label":"overlay","urlOpener":true};)");
  const auto cleanup = script.rfind("delete window.webkit;");
  ASSERT_NE(channel, std::string::npos);
  ASSERT_NE(config, std::string::npos);
  ASSERT_NE(cleanup, std::string::npos);
  EXPECT_LT(channel, config);
  EXPECT_LT(config, cleanup);
}

}  // namespace
}  // namespace murla::shell
