// The settings and permissions pages in the program's real web view (WebKitGTK), with keys typed
// on the test display: what a closed drop-down does with the arrow keys there, and the texts the
// Linux program shows.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_reports.hpp"
#include "program_run.hpp"
#include "tray/tray.hpp"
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

const char* READY_SCRIPT = R"JS(
if (document.querySelector(".app")) window.murla.invoke("__test_report", { tag: "ready" });
)JS";

// Waits for the update card's answer, then reports it and whether the card is in sight.
const char* UPDATE_CARD_SCRIPT = R"JS(
(async () => {
  const title = () => [...document.querySelectorAll(".card-title")].find((t) => t.textContent === "Oppdatering");
  const hint = () => title()?.nextElementSibling?.querySelector(".row .hint")?.textContent ?? "";
  for (let i = 0; i < 500 && !(hint().startsWith("Denne") || hint().startsWith("Du har")); i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const page = document.querySelector(".page").getBoundingClientRect();
  const top = title().getBoundingClientRect().top;
  const bottom = title().nextElementSibling.getBoundingClientRect().bottom;
  await window.murla.invoke("__test_report", {
    tag: "card",
    page: document.querySelector(".content-header h1").textContent,
    hint: hint(),
    in_sight: top >= page.top && bottom <= page.bottom,
  });
})();
)JS";

// The program runs from a build folder, which no release package made: the tray's update item
// opens the update card, which says that this copy is not updated automatically, and why.
TEST(SettingsPage, TheTraysUpdateItemShowsTheCardThatSaysThisCopyIsNotUpdatedAutomatically) {
  if (!fs::exists(test::FIXTURES / "whisper" / "for-tests-ggml-tiny.bin")) {
    GTEST_SKIP() << "whisper fixtures missing in " << test::FIXTURES;
  }
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  Reports reports;
  json::Value card;
  int code = test::run_program(
      home.path(),
      [&](const shell::AppHandle& app, const std::shared_ptr<AppState>&) {
        auto main = *app.get_window("main");
        EXPECT_TRUE(eventually([&] {
          (void)main.eval(READY_SCRIPT);
          return reports.next("ready", 500ms).has_value();
        }));
        (void)app.run_on_loop([&] { on_tray_menu_event(app, "update"); });
        EXPECT_TRUE(eventually([&] {
          (void)main.eval(UPDATE_CARD_SCRIPT);
          auto r = reports.next("card", 15s);
          if (r) card = *r;
          return r.has_value();
        }));
        return 0;
      },
      [&](const shell::Invoke& request) { return reports.handle(request); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(card.value("page", std::string()), "Innstillinger") << card.dump();
  EXPECT_THAT(card.value("hint", std::string()),
              ::testing::StartsWith("Denne kopien av Murla oppdateres ikke automatisk: "));
  EXPECT_THAT(card.value("hint", std::string()), ::testing::HasSubstr(" was not installed from a release package ("));
  EXPECT_TRUE(card.value("in_sight", false)) << card.dump();
}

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
