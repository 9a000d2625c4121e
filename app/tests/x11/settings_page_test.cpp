// The settings and permissions pages in the program's real web view (WebKitGTK), with keys typed
// on the test display: what a closed drop-down does with the arrow keys there, and the texts the
// Linux program shows.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "page_reports.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "x11_session.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;
using test::eventually;
using test::Reports;

// Opens the settings page, focuses the "Modell" drop-down and reports whether the page has the
// keyboard focus.
const char* FOCUS_MODEL_SCRIPT = R"JS(
(async () => {
  const nav = [...document.querySelectorAll(".nav-item")].find((b) => b.textContent === "Innstillinger");
  nav.click();
  let row;
  for (let i = 0; i < 100 && !row; i++) {
    await new Promise((r) => setTimeout(r, 20));
    row = [...document.querySelectorAll("label.row")].find((l) => l.textContent.startsWith("Modell"));
  }
  const select = row.querySelector("select");
  select.focus();
  await window.murla.invoke("__test_report", {
    tag: "focus",
    focused: document.hasFocus() && document.activeElement === select,
    value: select.value,
    gpu_switch: !!document.querySelector('[role="switch"][aria-label^="Bruk skjermkortet"]'),
  });
})();
)JS";

const char* VALUE_SCRIPT = R"JS(
window.murla.invoke("__test_report", { tag: "value", value: document.activeElement.value });
)JS";

const char* PERMISSIONS_SCRIPT = R"JS(
(async () => {
  [...document.querySelectorAll(".nav-item")].find((b) => b.textContent === "Tillatelser").click();
  let hint;
  for (let i = 0; i < 100 && !hint; i++) {
    await new Promise((r) => setTimeout(r, 20));
    hint = document.querySelector(".card .row .hint");
  }
  await window.murla.invoke("__test_report", { tag: "hint", hint: hint.textContent });
})();
)JS";

TEST(SettingsPage, KeyStepsOnAClosedDropDownSaveNothingUntilTheChoiceIsMade) {
  if (!fs::exists(test::FIXTURES / "whisper" / "for-tests-ggml-tiny.bin")) {
    GTEST_SKIP() << "whisper fixtures missing in " << test::FIXTURES;
  }
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  Reports reports;
  std::mutex m;
  std::vector<std::string> saved;  // the model of every save the page sent
  json::Value focus, after_steps, after_enter, permissions;
  int code = test::run_program(
      home.path(),
      [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
        eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
        show_main_window(app);
        auto main = *app.get_window("main");
        // Until the page is loaded and the window has the keyboard focus.
        EXPECT_TRUE(eventually([&] {
          (void)main.set_focus();
          (void)main.eval(FOCUS_MODEL_SCRIPT);
          auto r = reports.next("focus", 500ms);
          if (!r) return false;
          focus = *r;
          return focus.value("focused", false);
        }));
        platform::testing::XSession x;
        // Small is chosen: up to Medium, down to Small again, with the list closed.
        x.tap("Up");
        x.tap("Down");
        std::this_thread::sleep_for(2500ms);
        (void)main.eval(VALUE_SCRIPT);
        if (auto r = reports.next("value")) after_steps = *r;
        {
          std::lock_guard lock(m);
          EXPECT_TRUE(saved.empty()) << saved.size() << " saves after two steps";
        }
        // A step and Enter: that is the choice.
        x.tap("Up");
        x.tap("Return");
        EXPECT_TRUE(eventually([&] {
          std::lock_guard lock(m);
          return !saved.empty();
        }, 5s));
        (void)main.eval(VALUE_SCRIPT);
        if (auto r = reports.next("value")) after_enter = *r;
        (void)main.eval(PERMISSIONS_SCRIPT);
        if (auto r = reports.next("hint")) permissions = *r;
        return 0;
      },
      [&](const shell::Invoke& request) {
        if (request.command() == "save_settings") {
          // Answered here: the page's behaviour is under test, not an engine restart.
          std::lock_guard lock(m);
          saved.push_back(request.args()["settings"].value("model", std::string()));
          request.resolve_raw("null");
          return true;
        }
        return reports.handle(request);
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(focus.value("value", std::string()), "small");
  EXPECT_EQ(after_steps.value("value", std::string()), "small");
  EXPECT_EQ(after_enter.value("value", std::string()), "medium");
  EXPECT_EQ(saved, std::vector<std::string>{"medium"});
  // A build without a GPU backend offers no graphics card; Linux names its own microphone check.
  EXPECT_EQ(focus.value("gpu_switch", false), std::string(MURLA_GPU_BACKEND) != "CPU");
  EXPECT_EQ(permissions.value("hint", std::string()),
            "Tar opp stemmen din mens du holder tasten. Sjekk at lydserveren bruker riktig mikrofon som inngang, "
            "og at inngangsvolumet er skrudd opp.");
}

}  // namespace
}  // namespace murla::app
