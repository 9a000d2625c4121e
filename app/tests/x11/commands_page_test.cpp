// The sixteen commands called from the program's own page in the real web view, with the answers
// sent back to the test through a command of the test's own.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murla/core/json.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;

// What the page reported through "__test_report".
class Reports {
public:
  bool handle(const shell::Invoke& request) {
    if (request.command() != "__test_report") return false;
    {
      std::lock_guard lock(m_);
      reports_.push_back(request.args());
    }
    cv_.notify_all();
    request.resolve_raw("null");
    return true;
  }
  std::optional<json::Value> wait(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return reports_.size() >= n; })) return std::nullopt;
    return reports_[n - 1];
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json::Value> reports_;
};

// Runs the calls in the main window's page; each answer is {"ok": value} or {"err": text}.
const char* CALLS_SCRIPT = R"JS(
(async () => {
  const calls = %CALLS%;
  const out = [];
  for (const [command, args] of calls) {
    try { out.push({ ok: await window.murla.invoke(command, args) }); }
    catch (e) { out.push({ err: e }); }
  }
  await window.murla.invoke("__test_report", { out });
})();
)JS";

std::string calls_script(const std::string& calls) {
  std::string s = CALLS_SCRIPT;
  s.replace(s.find("%CALLS%"), 7, calls);
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CommandsFromThePage, EveryCommandAnswersInItsShape) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  const fs::path folder = test::data_folder_in(home.path());
  const std::string settings_before = slurp(folder / "settings.json");
  Reports reports;
  json::Value out, second;
  int code = test::run_program(
      home.path(),
      [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
        test::eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
        auto main = *app.get_window("main");
        // The page may still be loading: ask until it answers.
        EXPECT_TRUE(test::eventually([&] {
          (void)main.eval("window.murla && window.murla.invoke('__test_report', {ready: true})");
          return reports.wait(1, 200ms).has_value();
        }));
        (void)main.eval(calls_script(R"([
          ["get_platform", {}], ["get_settings", {}], ["get_status", {}], ["get_history", {}],
          ["get_stats", {}], ["get_permissions", {}], ["request_accessibility", {}],
          ["update_state", {}], ["set_paused", {"paused": true}], ["get_status", {}],
          ["set_paused", {"paused": "yes"}], ["set_paused", {}], ["save_settings", {}],
          ["save_settings", {"settings": {"language": 7}}], ["Get_platform", {}], ["get_platform ", {}],
          ["clear_history", {}], ["retry_setup", {}], ["open_microphone_settings", {}]
        ])"));
        if (auto r = reports.wait(2)) out = (*r)["out"];
        // A settings file that cannot be replaced: the I/O error comes back, nothing is applied.
        fs::remove(folder / "settings.json");
        fs::create_directories(folder / "settings.json" / "in the way");
        (void)main.eval(calls_script(R"([
          ["save_settings", {"settings": {"language": "en", "onboarded": true}}], ["get_settings", {}]
        ])"));
        if (auto r = reports.wait(3)) second = (*r)["out"];
        return 0;
      },
      [&](const shell::Invoke& request) { return reports.handle(request); });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(out.size(), 19u) << out.dump();
  auto ok = [&](std::size_t i) { return out[i].contains("ok") ? out[i]["ok"] : json::Value("<error>"); };
  auto err = [&](std::size_t i) {
    return out[i].contains("err") && out[i]["err"].is_string() ? out[i]["err"].get<std::string>() : std::string("<ok>");
  };
  EXPECT_EQ(json::compact(ok(0)), platform_info_json());
  EXPECT_EQ(ok(1)["model"], "small");
  EXPECT_EQ(ok(1)["onboarded"], true);
  EXPECT_EQ(json::compact(ok(2)), R"({"status":{"kind":"idle"},"hotkey_error":null})");
  EXPECT_EQ(json::compact(ok(3)), "[]");
  EXPECT_EQ(ok(4)["dictations"], 0);
  EXPECT_EQ(json::compact(ok(5)), R"({"accessibility":null})");
  EXPECT_TRUE(ok(6).is_null());
  EXPECT_EQ(json::compact(ok(7)), R"({"current":"0.3.2","available":null})");
  EXPECT_TRUE(ok(8).is_null());
  EXPECT_EQ(ok(9)["status"]["kind"], "paused");
  for (std::size_t i : {10u, 11u}) {
    EXPECT_THAT(err(i), ::testing::HasSubstr("paused"));
    EXPECT_THAT(err(i), ::testing::HasSubstr("set_paused"));
  }
  for (std::size_t i : {12u, 13u}) {
    EXPECT_THAT(err(i), ::testing::HasSubstr("settings"));
    EXPECT_THAT(err(i), ::testing::HasSubstr("save_settings"));
  }
  EXPECT_THAT(err(13), ::testing::HasSubstr("language"));
  EXPECT_THAT(err(14), ::testing::HasSubstr("Get_platform"));
  EXPECT_THAT(err(15), ::testing::HasSubstr("get_platform "));
  for (std::size_t i : {16u, 17u, 18u}) EXPECT_TRUE(ok(i).is_null()) << i;
  EXPECT_EQ(slurp(folder / "history.json"), "[]");

  ASSERT_EQ(second.size(), 2u) << second.dump();
  EXPECT_THAT(second[0].value("err", std::string()), ::testing::HasSubstr("(os error "));
  EXPECT_EQ(second[1]["ok"]["language"], "no");
  EXPECT_EQ(settings_before.find("\"language\""), std::string::npos);
}

}  // namespace
}  // namespace murla::app
