// The sixteen commands called from the program's own page in the real web view, with the answers
// sent back to the test through a command of the test's own.

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murla/core/json.hpp"
#include "page_reports.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;
using test::Reports;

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
  // The count 7 is the length of "%CALLS%"; only the first occurrence is replaced, and the
  // template holds just one, so the JSON array of [command, args] pairs lands where the script
  // declares `calls`.
  s.replace(s.find("%CALLS%"), 7, calls);
  return s;
}

// The main window once the program is idle and its page answers (its first report).
shell::Window ready_main_page(const shell::AppHandle& app, AppState& st, Reports& reports) {
  // The page is asked only once the program reports Idle, so the status calls in the batches below
  // see a settled state rather than start-up.
  test::eventually([&] { return current_status(st).kind == Status::Kind::Idle; });
  auto main = *app.get_window("main");
  // The page may still be loading: ask until it answers.
  EXPECT_TRUE(test::eventually([&] {
    (void)main.eval("window.murla && window.murla.invoke('__test_report', {ready: true})");
    // Each try evaluates the ready call again and gives the first report 200 ms; the batches below
    // wait for reports 2 and 3, so this answer has to be report 1.
    return reports.wait(1, 200ms).has_value();
  }));
  return main;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string rather
// than an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Nineteen calls in one batch, then four more after the settings and history files are blocked;
// each answer is checked by its position in the batch.
TEST(CommandsFromThePage, EveryCommandAnswersInItsShape) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  const fs::path folder = test::data_folder_in(home.path());
  // Read before the run so the last check can show the fixture never set a language, which makes
  // the "no" read back after the failed save the program's own value.
  const std::string settings_before = slurp(folder / "settings.json");
  Reports reports;
  json::Value out, second;
  std::string history_after_clear;
  int code = test::run_program(
      home.path(),
      [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
        auto main = ready_main_page(app, *st, reports);
        (void)main.eval(calls_script(R"([
          ["get_platform", {}], ["get_settings", {}], ["get_status", {}], ["get_history", {}],
          ["get_stats", {}], ["get_permissions", {}], ["request_accessibility", {}],
          ["update_state", {}], ["set_paused", {"paused": true}], ["get_status", {}],
          ["set_paused", {"paused": "yes"}], ["set_paused", {}], ["save_settings", {}],
          ["save_settings", {"settings": {"language": 7}}], ["Get_platform", {}], ["get_platform ", {}],
          ["clear_history", {}], ["retry_setup", {}], ["open_microphone_settings", {}]
        ])"));
        // Report 2 is the first batch's answers, one per call in order.
        if (auto r = reports.wait(2)) out = (*r)["out"];
        // Read right after the batch, whose clear_history (index 16) should have written an empty
        // list to disk.
        history_after_clear = slurp(folder / "history.json");
        // A settings file that cannot be replaced: the I/O error comes back, nothing is applied.
        fs::remove(folder / "settings.json");
        // A directory now stands where the file was, so the save in the second batch must fail
        // with an OS error.
        fs::create_directories(folder / "settings.json" / "in the way");
        // A history file that cannot be replaced: clearing says why and the list stays.
        {
          std::lock_guard lock(st->history_lock);
          // Added under the lock so the list is non-empty when clear_history fails, letting the
          // last get_history show the entry survived.
          add_history_entry(st->history, make_history_entry("rå", "Ferdig.", 1.0, 1, 1));
        }
        fs::remove(folder / "history.json");
        fs::create_directories(folder / "history.json" / "in the way");
        (void)main.eval(calls_script(R"([
          ["save_settings", {"settings": {"language": "en", "onboarded": true}}], ["get_settings", {}],
          ["clear_history", {}], ["get_history", {}]
        ])"));
        if (auto r = reports.wait(3)) second = (*r)["out"];
        return 0;
      },
      [&](const shell::Invoke& request) { return reports.handle(request); });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(out.size(), 19u) << out.dump();
  // The sentinels "<error>" and "<ok>" make an answer of the wrong shape fail the comparison
  // instead of throwing on a missing key.
  auto ok = [&](std::size_t i) { return out[i].contains("ok") ? out[i]["ok"] : json::Value("<error>"); };
  auto err = [&](std::size_t i) {
    return out[i].contains("err") && out[i]["err"].is_string() ? out[i]["err"].get<std::string>() : std::string("<ok>");
  };
  EXPECT_EQ(json::compact(ok(0)), platform_info_json());
  EXPECT_EQ(ok(1)["model"], "small");
  EXPECT_EQ(ok(1)["onboarded"], true);
  EXPECT_EQ(json::compact(ok(2)), R"({"status":{"kind":"idle"},"hotkey_error":null,"gpu_fallback":false})");
  EXPECT_EQ(json::compact(ok(3)), "[]");
  EXPECT_EQ(ok(4)["dictations"], 0);
  EXPECT_EQ(json::compact(ok(5)), R"({"accessibility":null})");
  EXPECT_TRUE(ok(6).is_null());
  EXPECT_EQ(json::compact(ok(7)), R"({"current":"0.3.2","available":null})");
  EXPECT_TRUE(ok(8).is_null());
  EXPECT_EQ(ok(9)["status"]["kind"], "paused");
  // Index 10 passes "yes" instead of a bool and 11 passes no argument; both errors name the
  // argument and the command.
  for (std::size_t i : {10u, 11u}) {
    EXPECT_THAT(err(i), ::testing::HasSubstr("paused"));
    EXPECT_THAT(err(i), ::testing::HasSubstr("set_paused"));
  }
  // Index 12 has no settings object, 13 gives language as the number 7; 13 must also name the
  // field.
  for (std::size_t i : {12u, 13u}) {
    EXPECT_THAT(err(i), ::testing::HasSubstr("settings"));
    EXPECT_THAT(err(i), ::testing::HasSubstr("save_settings"));
  }
  EXPECT_THAT(err(13), ::testing::HasSubstr("language"));
  // Command names are matched exactly: a capital letter or a trailing space is rejected, and the
  // error repeats the name as sent.
  EXPECT_THAT(err(14), ::testing::HasSubstr("Get_platform"));
  EXPECT_THAT(err(15), ::testing::HasSubstr("get_platform "));
  // clear_history, retry_setup and open_microphone_settings each answer null on success.
  for (std::size_t i : {16u, 17u, 18u}) EXPECT_TRUE(ok(i).is_null()) << i;
  EXPECT_EQ(history_after_clear, "[]");

  ASSERT_EQ(second.size(), 4u) << second.dump();
  // The blocked settings file makes save_settings answer with text carrying the OS error code.
  EXPECT_THAT(second[0].value("err", std::string()), ::testing::HasSubstr("(os error "));
  // The save failed, so the language "en" was not applied and the earlier value is still reported.
  EXPECT_EQ(second[1]["ok"]["language"], "no");
  // The blocked history file gives this exact error text from clear_history.
  EXPECT_EQ(second[2].value("err", std::string()), "Is a directory (os error 21)") << second.dump();
  // Clearing failed, so the one entry added above is still listed.
  ASSERT_EQ(second[3]["ok"].size(), 1u) << second.dump();
  EXPECT_EQ(second[3]["ok"][0]["raw"], "rå");
  EXPECT_EQ(settings_before.find("\"language\""), std::string::npos);
}

// The program's own pages under the content-security policy they are served with: the page's
// script and style sheet are loaded anew with a listener for violations in place, then every page
// of the main window is shown.
const char* POLICY_SCRIPT = R"JS(
(async () => {
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
  const policy = (await fetch('/index.html')).headers.get('content-security-policy');
  const files = [...document.querySelectorAll('script[src], link[rel=stylesheet]')];
  const root = document.createElement('div');
  root.id = 'root';
  document.getElementById('root').replaceWith(root);
  for (const old of files) {
    const again = document.createElement(old.tagName);
    for (const a of old.attributes) again.setAttribute(a.name, a.value);
    if (old.src) again.src = old.src + '?again';
    else again.href = old.href + '?again';
    const loaded = new Promise((resolve) => { again.onload = () => resolve('loaded'); again.onerror = () => resolve('failed'); });
    document.head.appendChild(again);
    if (await loaded !== 'loaded') violations.push('not loaded: ' + again.outerHTML);
  }
  const settle = () => new Promise((r) => setTimeout(r, 200));
  for (let i = 0; i < 50 && root.querySelectorAll('.nav-item').length === 0; i++) await settle();
  const pages = [];
  for (const item of root.querySelectorAll('.nav-item')) {
    item.click();
    await settle();
    pages.push(root.querySelector('.content-header h1')?.textContent);
  }
  await window.murla.invoke("__test_report", {
    policy, violations, pages,
    tile: getComputedStyle(root.querySelector('.tile')).backgroundColor,
    rules: [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0),
  });
})();
)JS";

// Reloads the page's script and style sheet with a violation listener in place, visits every page
// of the navigation, and expects the served policy header, no violations, all five titles and a
// working style sheet.
TEST(CommandsFromThePage, TheProgramsPagesRunUnderTheirContentPolicyWithoutAViolation) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  Reports reports;
  json::Value report;
  int code = test::run_program(
      home.path(),
      [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
        auto main = ready_main_page(app, *st, reports);
        (void)main.eval(POLICY_SCRIPT);
        // A long limit, since the script reloads files, polls up to fifty times at 200 ms for the
        // navigation, then waits 200 ms on each page.
        if (auto r = reports.wait(2, 60s)) report = *r;
        return 0;
      },
      [&](const shell::Invoke& request) { return reports.handle(request); });
  EXPECT_EQ(code, 0);
  // The policy header served with index.html must match this text exactly.
  EXPECT_EQ(report["policy"],
            "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-src 'none'; child-src 'none'; "
            "worker-src 'none'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
  EXPECT_EQ(report["violations"], json::Value::array()) << report.dump();
  // The header titles in the order of the navigation items, one per click.
  EXPECT_EQ(report["pages"], json::Value::parse(R"(["Oversikt","Innstillinger","Ordliste","Historikk","Tillatelser"])"))
      << report.dump();
  EXPECT_NE(report["tile"], "rgba(0, 0, 0, 0)") << report.dump();  // a style set by the script applies
  // More than fifty rules across all sheets shows the reloaded style sheet was parsed rather than
  // blocked.
  EXPECT_GT(report["rules"].get<int>(), 50) << report.dump();
}

}  // namespace
}  // namespace murla::app
