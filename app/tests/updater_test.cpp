// The program's updater on a headless application: a release server on 127.0.0.1 over HTTPS
// with keys made by minisign, events read from the framework's native listeners.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <utility>

#include "murla/core/json.hpp"
#include "murla/core/log.hpp"
#include "state/status.hpp"
#include "support/app_fixture.hpp"
#include "support/release_kit.hpp"
#include "temp_dir.hpp"
#include "test_archive.hpp"
#include "updater/updates.hpp"

using namespace murla;
using namespace murla::app;
using murla::update::test::Keypair;
using murla::update::test::manifest_json;
using murla::update::test::mark_tree;
using murla::update::test::ReleaseServer;
using Route = ReleaseServer::Route;
namespace fs = std::filesystem;
namespace apptest = murla::app::test;

namespace {

// Expected user-facing texts, compared exactly with what check_error_text and install_error_text
// return, so any change to the program's wording has to be made here too; NOT_AUTOMATIC is only a
// prefix, and the reason follows it.
constexpr const char* CONFIG_TEXT = "Oppdateringstjenesten er feil konfigurert. Dette skyldes ikke nettverket ditt.";
constexpr const char* OFFLINE_TEXT = "Fant ikke oppdateringer. Sjekk at du er på nett og prøv igjen.";
constexpr const char* BUSY_TEXT = "Murla er opptatt. Prøv igjen når statusen er «Klar».";
constexpr const char* FAILED_TEXT = "Oppdateringen feilet. Start Murla på nytt.";
constexpr const char* SIGNATURE_TEXT = "Oppdateringen ble avvist fordi signaturen ikke stemmer. Ingenting er endret.";
constexpr const char* NOT_AUTOMATIC = "Denne kopien av Murla oppdateres ikke automatisk: ";

// Each test gets a fresh temporary folder, a key pair, an HTTPS release server that publishes
// 0.4.0, an installed folder marked 0.3.2, and a headless app state whose update slots and emitted
// events the test can inspect.
class AppUpdater : public ::testing::Test {
protected:
  // The order matters: the key has to exist before use_package signs the archive, and the
  // signature has to exist before publish writes it into the manifest; source() then reads both
  // the key and the server.
  void SetUp() override {
    key = Keypair::make(dir.path(), "release");
    // A good package of release 0.4.0. The tests never let it in (the install would restart the
    // test): a file of the user's turns up in the installed folder while it is staged, so the
    // install step refuses.
    using E = murla::test::ArchiveEntry;
    // The marker lists the package's files; the 400,000 bytes of noise keep the gzipped archive
    // close to its raw size, so the download arrives in many chunks.
    use_package({{E::Type::file, "murla/.update-tree",
                  update::TreeMarker{"0.4.0", {"icons/noise.bin", "murla"}}.text(), 0644},
                 {E::Type::file, "murla/murla", "#!/bin/sh\n", 0755},
                 {E::Type::file, "murla/icons/noise.bin", noise(400'000), 0644}});
    // Published only after use_package, because the manifest carries the signature made there.
    publish("0.4.0");

    fs::create_directories(install_dir);
    murla::write_file_atomically(install_dir / "murla", "#!/bin/sh\n");
    // The marker makes the folder count as installed from a release package; without it, checks
    // offer nothing (see AProgramThatCannotBeUpdatedInPlace…).
    mark_tree(install_dir, "0.3.2");
    state = apptest::headless_state(dir / "data");
    app = state->app;
    // Both slots are shared pointers kept by the fixture, so a test can replace *sources or read
    // the pending release after setup and the next check or install sees it.
    updates = std::make_shared<Updates>();
    app.manage<Updates>(updates);
    sources = std::make_shared<UpdateSource>(source());
    app.manage<UpdateSource>(sources);
    // Payloads are recorded per event name in the order they were emitted.
    events.attach(app, {"update", "update-progress", "status", "navigate"});
    // Idle is needed so an install is not refused as busy, and it makes {"kind":"idle"} the first
    // status payload that later tests expect.
    set_status(*state, Status::idle());
  }

  // A xorshift generator with a fixed seed, so the same n always gives the same bytes; each byte
  // is the low byte of the state after one step.
  static std::string noise(std::size_t n) {
    std::string s(n, '\0');
    // The seed must not be zero, because from zero a xorshift generator only ever yields zero.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }

  // Rebuilds the served package and its signature; call publish afterwards, or the manifest keeps
  // the old signature.
  void use_package(const std::vector<murla::test::ArchiveEntry>& entries) {
    const fs::path file = dir / "murla.tar.gz";
    murla::test::write_archive(file, murla::test::ArchiveFormat::tar_gz, entries);
    package = murla::update::test::slurp(file);
    // The signature covers the file together with a comment naming release 0.4.0 on linux-x86_64,
    // and it is sent in Base64.
    signature = murla::update::base64_encode(key.sign(file, false, update::release_comment("0.4.0", "linux-x86_64")));
    server.set("/murla.tar.gz", Route{200, package});
  }

  // A fresh source pointing at this server, this key and the test's install folder; tests assign
  // it to *sources to undo earlier changes.
  UpdateSource source() const {
    UpdateSource s;
    s.settings.endpoints = {server.url("/latest.json")};
    s.settings.public_key = key.setting();
    s.options = server.options();
    s.options.install_dir = install_dir;
    s.options.program_name = "murla";
    // The path is captured by value, so the hook stays valid when the source is copied. It writes
    // a user file into the installed folder as soon as the package is unpacked, which makes the
    // install step refuse.
    s.options.on_step = [file = install_dir / "notes.txt"](std::string_view step) {
      if (step == "unpacked") murla::write_file_atomically(file, "mine");
    };
    return s;
  }

  // The manifest embeds the current signature and the package URL, so it goes stale after each
  // use_package.
  void publish(const std::string& version) {
    server.set("/latest.json",
               Route{200, manifest_json(version, "linux-x86_64", server.url("/murla.tar.gz"), signature)});
  }

  // Finds the release and makes it the pending update.
  void find_release() {
    // ASSERT inside a helper returns only from the helper; the calling test goes on unless it
    // checks HasFatalFailure.
    auto r = check_for_update(app);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->available, "0.4.0");
  }

  // Status payloads in emission order, starting with the idle status set in SetUp.
  std::vector<std::string> statuses() const { return events.payloads("status"); }

  // Members are initialised in declaration order, so dir has to come first: install_dir and server
  // are built from it.
  murla::test::TempDir dir;
  fs::path install_dir = dir / "install" / "murla";
  Keypair key;
  ReleaseServer server{dir.path()};
  std::string package;
  std::string signature;
  std::shared_ptr<AppState> state;
  shell::AppHandle app;
  std::shared_ptr<Updates> updates;
  // Because this is read again at each check and install, changing its settings takes effect at
  // once.
  std::shared_ptr<UpdateSource> sources;  // read at each check and install
  apptest::EventLog events;
};

}  // namespace

// A successful check announces the pending release each time, even when nothing new was found;
// only clearing it sets it back to null.
TEST_F(AppUpdater, ACheckKeepsTheReleaseItFoundUntilItIsInstalled) {
  // Before any check, nothing is pending.
  EXPECT_EQ(update_state(app), R"({"current":"0.3.2","available":null})");
  find_release();
  EXPECT_EQ(update_state(app), R"({"current":"0.3.2","available":"0.4.0"})");

  // Nothing newer, or no answer body at all: the pending release stays and is announced again.
  publish("0.3.2");
  auto again = check_for_update(app);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->available, "0.4.0");
  // An empty 204 answer counts as "nothing newer", not as a failure.
  server.set("/latest.json", Route{204, ""});
  EXPECT_EQ(check_for_update(app)->available, "0.4.0");
  // Three announcements: the first find, the 0.3.2 answer and the 204 answer.
  EXPECT_EQ(events.payloads("update"), std::vector<std::string>(3, R"({"current":"0.3.2","available":"0.4.0"})"));

  // A failed check announces nothing and keeps it too.
  server.set("/latest.json", Route{503, ""});
  // A 503 fails the check; the count of update events stays at three and the pending release is
  // kept.
  EXPECT_FALSE(check_for_update(app));
  EXPECT_EQ(events.payloads("update").size(), 3u);
  EXPECT_EQ(update_info(app).available, "0.4.0");

  clear_pending_update(app);
  EXPECT_EQ(events.payloads("update").back(), R"({"current":"0.3.2","available":null})");
  EXPECT_EQ(update_state(app), R"({"current":"0.3.2","available":null})");
}

// Each failure falls into one of two classes: a misconfiguration (404, unparsable manifest, plain
// HTTP, no entry for this platform, bad key) or a network trouble (503, nothing listening, body
// cut short).
TEST_F(AppUpdater, CheckFailuresGiveTheTextOfTheirClass) {
  const std::string manifest = manifest_json("0.4.0", "linux-x86_64", server.url("/murla.tar.gz"), signature);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* text;
  };
  const Case cases[] = {
      {"404 manifest", [&] { server.set("/latest.json", Route{404, "no"}); }, CONFIG_TEXT},
      {"broken JSON", [&] { server.set("/latest.json", Route{200, "{\"version\""}); }, CONFIG_TEXT},
      {"503 manifest", [&] { server.set("/latest.json", Route{503, "busy"}); }, OFFLINE_TEXT},
      {"no listener",
       [&] {
         // A port with nothing listening, so the connection itself fails and the check reports it
         // as being offline.
         sources->settings.endpoints = {"https://127.0.0.1:" + std::to_string(murla::testing::closed_port()) +
                                               "/latest.json"};
       },
       OFFLINE_TEXT},
      {"cut body", [&] { server.set("/latest.json", Route{200, manifest, false, true}); }, OFFLINE_TEXT},
      {"plain-HTTP endpoint", [&] { sources->settings.endpoints = {"http://127.0.0.1:1/latest.json"}; },
       CONFIG_TEXT},
      {"missing platform",
       [&] {
         // The manifest has an entry only for another platform, so there is no package for
         // linux-x86_64.
         server.set("/latest.json", Route{200, manifest_json("0.4.0", "windows-x86_64", server.url("/x"), signature)});
       },
       CONFIG_TEXT},
      {"bad Base64 key", [&] { sources->settings.public_key = "%%%%"; }, CONFIG_TEXT},
  };
  for (const auto& c : cases) {
    *sources = source();
    publish("0.4.0");
    c.arrange();
    auto r = check_for_update(app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(check_error_text(r.error()), c.text) << c.name << ": " << r.error().message;
  }
  // A failed check neither announces a release nor makes one pending.
  EXPECT_TRUE(events.payloads("update").empty());
  EXPECT_EQ(update_info(app).available, std::nullopt);

  // A signature by another key fails the install's download as a configuration error.
  *sources = source();
  find_release();
  // The install reads the key from *sources again, so a release found with the right key is
  // checked against the other key when it downloads.
  const Keypair other = Keypair::make(dir.path(), "other");
  sources->settings.public_key = other.setting();
  auto install = install_pending_update(app);
  ASSERT_FALSE(install);
  EXPECT_TRUE(is_config_error(install.error())) << install.error().message;
  EXPECT_EQ(install_error_text(install.error()), SIGNATURE_TEXT) << install.error().message;
  // A generic failure is never put in the configuration class.
  EXPECT_FALSE(is_config_error(UpdateFailure::other("Murla er ikke klar.")));
}

// Without the Updates slot a check cannot store what it found: finding a release is an error with
// a warning in the log, while finding nothing still succeeds.
TEST_F(AppUpdater, WithoutTheSlotAFoundReleaseIsAnErrorAndNothingFoundIsNot) {
  auto bare = apptest::headless_state(dir / "bare");
  bare->app.manage<UpdateSource>(sources);
  log::Capture logs;
  auto found = check_for_update(bare->app);
  ASSERT_FALSE(found);
  EXPECT_EQ(check_error_text(found.error()), "Oppdateringstilstanden er ikke registrert.");
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "murla_lib::updater",
                            "Updates is not managed; app.manage(Updates::default()) is missing"));
  // The state query still answers, with available null.
  EXPECT_EQ(update_state(bare->app), R"({"current":"0.3.2","available":null})");

  publish("0.3.2");
  auto nothing = check_for_update(bare->app);
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_EQ(nothing->available, std::nullopt);
}

// The debug level for the updater target is needed to see the "skipped" line; the filter is
// global, so it is set back at the end.
TEST_F(AppUpdater, ThePeriodicCheckLogsWhatItFound) {
  log::set_filter("info,murla_lib::updater=debug");
  log::Capture logs;
  // With this schedule the server sees exactly two manifest requests, and the log has two "update
  // available" lines.
  const UpdateSchedule fast{std::chrono::milliseconds(0), std::chrono::milliseconds(10), 2};
  run_update_checks(app, fast);
  EXPECT_EQ(server.hits("/latest.json"), 2);
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.message == "update available: 0.4.0"; }),
            2);

  // A 404 is logged as a warning that the release pipeline may be broken, and a 503 only at debug
  // level as a skipped check, matching the configuration and offline classes of the check texts.
  server.set("/latest.json", Route{404, ""});
  run_update_checks(app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1});
  server.set("/latest.json", Route{503, ""});
  run_update_checks(app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1});
  const std::string at = server.url("/latest.json");
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "murla_lib::updater",
                            "update check failed, release pipeline may be broken: the update endpoint answered 404 "
                            "Not Found: " + at));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "murla_lib::updater",
                            "update check skipped: the update endpoint answered 503 Service Unavailable: " + at));
  log::set_filter("info");
}

// Checks the exact values of the progress payloads and what follows when the install step fails.
TEST_F(AppUpdater, ProgressOfAnAnnouncedSizeIsOneEventPerWholePercent) {
  find_release();
  log::Capture logs;
  auto r = install_pending_update(app);
  ASSERT_FALSE(r);
  const auto progress = events.payloads("update-progress");
  ASSERT_GE(progress.size(), 3u);
  // Each payload is downloaded / total exactly, in a new whole percent; the last chunk gives 1.0
  // and 1.0 is sent again before the install.
  int last_percent = -1;
  // The last payload is left out of the loop, because it is the second 1.0 sent before the
  // install.
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    const double f = std::stod(progress[i]);
    const double bytes = f * static_cast<double>(package.size());
    // A payload must equal bytes/size exactly: on a 1000-byte package, "0.25" gives 250 bytes, and
    // 250/1000 gives "0.25" again.
    EXPECT_EQ(progress[i], json::number(std::round(bytes) / static_cast<double>(package.size()))) << i;
    // Truncation gives the whole percent: 0.0299 gives 2. Each payload has to fall in a higher
    // percent than the one before.
    const int percent = static_cast<int>(f * 100.0);
    EXPECT_GT(percent, last_percent) << progress[i];
    last_percent = percent;
  }
  EXPECT_EQ(progress[progress.size() - 2], "1.0");
  EXPECT_EQ(progress.back(), "1.0");

  // The install step then fails: the error status, its log line, the flag down, the release kept.
  EXPECT_EQ(r.error().updater->kind, update::ErrorKind::Installer) << r.error().message;
  EXPECT_EQ(install_error_text(r.error()), FAILED_TEXT);
  EXPECT_EQ(current_status(*state), Status::error(FAILED_TEXT));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "murla_lib::state", FAILED_TEXT));
  EXPECT_FALSE(state->update_installing.load());
  EXPECT_EQ(update_info(app).available, "0.4.0");
  // The marker still reads 0.3.2 with only the program listed, so the installed folder is
  // unchanged.
  EXPECT_EQ(murla::update::test::slurp(install_dir / std::string(update::TREE_MARKER)),
            (update::TreeMarker{"0.3.2", {"murla"}}.text()))
      << "nothing installed";
}

// A package missing its program fails the archive checks during staging, so the failure is Archive
// rather than Installer.
TEST_F(AppUpdater, APackageThatFailsItsChecksIsRefusedBeforeAnythingStops) {
  // It downloads and its signature checks, but it holds no program: refused while it is staged,
  // like a failed download. No error status, and the language-model server is not stopped: the
  // install step, which 1.0 announces, is never reached.
  using E = murla::test::ArchiveEntry;
  use_package({{E::Type::file, "murla/.update-tree", update::TreeMarker{"0.4.0", {"icons/noise.bin"}}.text(), 0644},
               {E::Type::file, "murla/icons/noise.bin", noise(400'000), 0644}});
  publish("0.4.0");
  find_release();
  auto r = install_pending_update(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().updater->kind, update::ErrorKind::Archive) << r.error().message;
  EXPECT_EQ(install_error_text(r.error()),
            "Oppdateringen ble avvist fordi innholdet i pakken ikke stemmer. Ingenting er endret.");
  EXPECT_EQ(current_status(*state), Status::idle());
  // Idle from SetUp, paused for the download, then idle restored; no error status.
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"kind":"idle"})", R"({"kind":"paused"})", R"({"kind":"idle"})"}));
  const auto progress = events.payloads("update-progress");
  // Only the last chunk gives 1.0, because the second 1.0 is sent only when the install step is
  // reached.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "1.0"), 1) << "the last chunk only";
  EXPECT_FALSE(state->update_installing.load());
  EXPECT_EQ(update_info(app).available, "0.4.0");
}

// Without a marker the check makes no request; it gives the reason in each answer and logs it only
// once.
TEST_F(AppUpdater, AProgramThatCannotBeUpdatedInPlaceIsOfferedNothingAndSaysWhyOnce) {
  // As build/app/murla, which scripts/run.sh starts: no marker beside it.
  fs::remove(install_dir / std::string(update::TREE_MARKER));
  log::Capture logs;
  // The reason appended to NOT_AUTOMATIC, and also the suffix of the single info log line.
  const std::string why = install_dir.string() + " was not installed from a release package (no .update-tree in it)";
  for (int i = 0; i < 3; ++i) {
    auto r = check_for_update(app);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->available, std::nullopt);
    // Nothing was asked: the answer says that this copy is not updated automatically, and why.
    EXPECT_EQ(r->not_automatic, NOT_AUTOMATIC + why);
    // The serialized answer gains a not_automatic field, quoted as JSON.
    EXPECT_EQ(serialize_update_info(*r), R"({"current":"0.3.2","available":null,"not_automatic":)" +
                                             json::quote(NOT_AUTOMATIC + why) + "}");
  }
  EXPECT_EQ(events.payloads("update").back(), serialize_update_info({"0.3.2", std::nullopt, NOT_AUTOMATIC + why}));
  EXPECT_EQ(server.hits("/latest.json"), 0);
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const auto& l) {
                            return l.target == "murla_lib::updater" && l.level == spdlog::level::info &&
                                   l.message == "no updates are offered: " + why;
                          }),
            1);
  // The development build has no updater key either: it is still told apart from a broken
  // release pipeline, which would be warned about at every check.
  const std::string key = std::exchange(sources->settings.public_key, "");
  run_update_checks(app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1});
  // This covers every line captured since the start of the test, the three checks above included.
  for (const auto& l : logs.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.target << ": " << l.message;
  sources->settings.public_key = key;

  // A release found before the folder changed is not installed: refused before any pause.
  mark_tree(install_dir, "0.3.2");
  find_release();
  EXPECT_EQ(update_state(app), R"({"current":"0.3.2","available":"0.4.0"})");
  murla::write_file_atomically(install_dir / "thesis.docx", "mine");
  auto r = install_pending_update(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().updater->kind, update::ErrorKind::Installer) << r.error().message;
  EXPECT_EQ(install_error_text(r.error()), "Oppdateringen ble avvist fordi Murla-mappen er endret. Ingenting er endret.");
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"kind":"idle"})"});
  EXPECT_EQ(server.hits("/murla.tar.gz"), 0);
  EXPECT_FALSE(state->update_installing.load());
}

// Before checking, the runs remove a leftover partial download and move a staged-away installed
// folder back into place.
TEST_F(AppUpdater, TheChecksStartByRemovingWhatAnUnfinishedInstallLeft) {
  // Named like the download file an install leaves beside the installed folder.
  const fs::path leftover = install_dir.parent_path() / ".murla.update-999999999-0123abcd.tar.gz";
  murla::write_file_atomically(leftover, "partial");
  log::Capture logs;
  run_update_checks(app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1});
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "murla_lib::updater",
                            "removed what an unfinished update left: " + leftover.string()));

  // A quit between the two renames of a swap without folder exchange left the installed folder
  // in the staging folder: it is put back, and the log says so.
  const auto marked = murla::update::test::slurp(install_dir / ".update-tree");
  // The installed folder sits as "old" inside a staging folder, as after a quit between the two
  // renames.
  const fs::path staging = install_dir.parent_path() / ".murla.new-999999999-89abcdef";
  fs::create_directories(staging);
  fs::rename(install_dir, staging / "old");
  run_update_checks(app, {std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1});
  // ASSERT so that the slurp below never reads a missing file.
  ASSERT_TRUE(fs::exists(install_dir / ".update-tree"));
  EXPECT_EQ(murla::update::test::slurp(install_dir / ".update-tree"), marked);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "murla_lib::updater",
                            "an unfinished update had moved the installed folder aside; put it back: " +
                                install_dir.string()));
}

// The third Route flag sends the package without a size, so the only payloads are 0.0 at the first
// chunk and 1.0 before the install.
TEST_F(AppUpdater, ProgressWithoutASizeIsOneZeroEventThenOneBeforeTheInstall) {
  server.set("/murla.tar.gz", Route{200, package, true});
  find_release();
  ASSERT_FALSE(install_pending_update(app));
  EXPECT_EQ(events.payloads("update-progress"), (std::vector<std::string>{"0.0", "1.0"}));
}

// Fractions are cumulative bytes over the total. In the first case: 5/1000 gives 0 %; 9/1000 is
// still 0 %, so no report; 10/1000 gives 1 %; 510/1000 gives 51 %; 1000/1000 gives 100 %.
TEST(DownloadProgress, ReportsOnlyNewWholePercents) {
  struct Step {
    std::size_t length;
    std::optional<std::uint64_t> total;
    std::optional<double> fraction;  // none: no report
    const char* tray;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"announced",
       {{5, 1000, 0.005, "Laster ned oppdatering, 0 %"},
        {4, 1000, std::nullopt, ""},
        {1, 1000, 0.01, "Laster ned oppdatering, 1 %"},
        {500, 1000, 0.51, "Laster ned oppdatering, 51 %"},
        {490, 1000, 1.0, "Laster ned oppdatering, 100 %"}}},
      {"more than announced",
       {{100, 100, 1.0, "Laster ned oppdatering, 100 %"}, {50, 100, 1.5, "Laster ned oppdatering, 150 %"}}},
      {"no size", {{10, std::nullopt, 0.0, "Laster ned oppdatering"}, {10, std::nullopt, std::nullopt, ""}}},
      {"size 0 is no size", {{10, 0, 0.0, "Laster ned oppdatering"}, {10, 0, std::nullopt, ""}}},
  };
  for (const auto& c : cases) {
    DownloadProgress p;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto report = p.on_chunk(s.length, s.total);
      ASSERT_EQ(report.has_value(), s.fraction.has_value()) << c.name << " step " << i;
      if (!report) continue;
      EXPECT_EQ(report->fraction, *s.fraction) << c.name << " step " << i;
      EXPECT_EQ(report->tray_text, s.tray) << c.name << " step " << i;
    }
  }
  // NaN gives 0, out-of-range values clamp to the int32 limits, and the percent is truncated:
  // 0.0299 gives 2.
  EXPECT_EQ(update_percent(std::nan("")), 0);
  EXPECT_EQ(update_percent(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(update_percent(-1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(update_percent(0.0299), 2);
}

// Each refusal leaves the status, the installing flag and the emitted events as they were.
TEST_F(AppUpdater, InstallRefusalsChangeNothing) {
  // No shared state at all.
  auto bare = shell::headless_app(build_context());
  // An app with no shared state at all is refused with the "not ready" message.
  EXPECT_EQ(install_pending_update(bare).error().message, "Murla er ikke klar.");

  // Busy statuses.
  find_release();
  // An error status counts as busy too.
  for (const Status& busy : {Status::recording(), Status::loading(), Status::downloading(0.5f, "ggml-small.bin"),
                             Status::error("feil"), Status::transcribing()}) {
    set_status(*state, busy);
    const auto before = events.events().size();
    auto r = install_pending_update(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, BUSY_TEXT);
    EXPECT_EQ(current_status(*state), busy);
    EXPECT_FALSE(state->update_installing.load());
    // No event at all, not even a status change, was emitted.
    EXPECT_EQ(events.events().size(), before);
  }
  set_status(*state, Status::idle());

  // Another install running: refused, and its flag stays set.
  state->update_installing.store(true);
  EXPECT_EQ(install_pending_update(app).error().message, "En oppdatering installeres allerede.");
  EXPECT_TRUE(state->update_installing.load());
  state->update_installing.store(false);

  // Nothing pending; no slot: refused after the flag was taken, and it is down again.
  clear_pending_update(app);
  EXPECT_EQ(install_pending_update(app).error().message, "Ingen oppdatering er klar.");
  EXPECT_EQ(install_error_text(install_pending_update(app).error()), "Ingen oppdatering er klar.");
  EXPECT_FALSE(state->update_installing.load());
  auto no_slot = apptest::headless_state(dir / "no-slot");
  // Status paused, so the missing slot is what stops the install; the status stays paused.
  set_status(*no_slot, Status::paused());
  EXPECT_EQ(install_pending_update(no_slot->app).error().message, "Oppdateringstilstanden er ikke registrert.");
  EXPECT_FALSE(no_slot->update_installing.load());
  EXPECT_EQ(current_status(*no_slot), Status::paused());
  EXPECT_EQ(current_status(*state), Status::idle());
  EXPECT_TRUE(events.payloads("update-progress").empty());
}

// Download failures read as network trouble unless the server answered 404, while a failure marked
// as an install step always gives FAILED_TEXT, whatever its kind.
TEST(InstallErrorText, NamesWhatStoppedTheInstallWithoutBlamingTheNetworkForTheRest) {
  using K = update::ErrorKind;
  struct Case {
    K kind;
    std::optional<int> status;
    const char* text;
  };
  const Case cases[] = {
      {K::Http, std::nullopt, "Oppdateringen kunne ikke lastes ned. Sjekk at du er på nett og prøv igjen."},
      {K::Http, 503, "Oppdateringen kunne ikke lastes ned. Sjekk at du er på nett og prøv igjen."},
      {K::Http, 404, CONFIG_TEXT},
      {K::NoRelease, std::nullopt, CONFIG_TEXT},
      {K::Base64, std::nullopt, SIGNATURE_TEXT},
      {K::SignatureText, std::nullopt, SIGNATURE_TEXT},
      {K::Io, std::nullopt, "Oppdateringen kunne ikke lagres på disken. Ingenting er endret."},
      {K::Internal, std::nullopt, "Oppdateringen kunne ikke installeres. Ingenting er endret."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_error_text(UpdateFailure::from({c.kind, "cause", c.status})), c.text)
        << update::kind_name(c.kind);
  }
  UpdateFailure at_install = UpdateFailure::from({K::Io, "cannot move the new folder in", std::nullopt});
  // install_step takes precedence over the Io kind's own text.
  at_install.install_step = true;
  EXPECT_EQ(install_error_text(at_install), FAILED_TEXT);
}

// The gate holds the download, so the first install is still running, with its flag set, while a
// second install is tried.
TEST_F(AppUpdater, ASecondInstallWhileOneDownloadsIsRefused) {
  find_release();
  auto gate = std::make_shared<murla::testing::Gate>();
  server.set("/murla.tar.gz", Route{200, package, false, false, gate});
  UpdateResult<void> first;
  std::thread t([&] { first = install_pending_update(app); });
  // The pause status is sent before the download starts, so from here on the first install holds
  // the flag.
  ASSERT_TRUE(events.wait_for_event("status {\"kind\":\"paused\"}"));
  EXPECT_EQ(install_pending_update(app).error().message, "En oppdatering installeres allerede.");
  EXPECT_TRUE(state->update_installing.load());
  gate->open();
  t.join();
  ASSERT_FALSE(first);
  // The first install went on to the install step and failed there, and it lowered the flag.
  EXPECT_EQ(first.error().updater->kind, update::ErrorKind::Installer);  // it went on to the install
  EXPECT_FALSE(state->update_installing.load());
}

// A failed download puts the status back only if the install set it itself.
TEST_F(AppUpdater, AFailedDownloadUndoesOnlyItsOwnPause) {
  find_release();
  server.set("/murla.tar.gz", Route{503, "busy"});

  // Started while idle: paused for the download, idle again after it failed.
  auto r = install_pending_update(app);
  ASSERT_FALSE(r);
  // A 503 on the package is a Network failure, not a configuration one.
  EXPECT_EQ(r.error().updater->kind, update::ErrorKind::Network);
  EXPECT_FALSE(is_config_error(r.error()));
  EXPECT_EQ(install_error_text(r.error()), "Oppdateringsserveren sendte ikke pakken. Prøv igjen senere.");
  EXPECT_EQ(current_status(*state), Status::idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"kind":"idle"})", R"({"kind":"paused"})", R"({"kind":"idle"})"}));
  EXPECT_FALSE(state->update_installing.load());
  EXPECT_EQ(update_info(app).available, "0.4.0") << "the release stays for another try";

  // Started while paused: it stays paused.
  set_status(*state, Status::paused());
  const auto before = statuses().size();
  ASSERT_FALSE(install_pending_update(app));
  EXPECT_EQ(current_status(*state), Status::paused());
  EXPECT_EQ(statuses().size(), before);
  EXPECT_FALSE(state->update_installing.load());
}

// A status set by something else during the download ends the install as busy, and the status is
// not overwritten.
TEST_F(AppUpdater, AStatusChangedDuringTheDownloadEndsTheInstall) {
  find_release();
  auto gate = std::make_shared<murla::testing::Gate>();
  server.set("/murla.tar.gz", Route{200, package, false, false, gate});
  UpdateResult<void> result;
  std::thread t([&] { result = install_pending_update(app); });
  ASSERT_TRUE(events.wait_for_event("status {\"kind\":\"paused\"}"));
  set_status(*state, Status::loading());  // an engine start-up began meanwhile
  gate->open();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, BUSY_TEXT);
  // No updater error is attached: the refusal comes from the status check, not from the updater.
  EXPECT_FALSE(result.error().updater);
  EXPECT_EQ(current_status(*state), Status::loading());
  EXPECT_FALSE(state->update_installing.load());
  const auto progress = events.payloads("update-progress");
  ASSERT_FALSE(progress.empty());
  // A single 1.0: the one sent before the install step never comes.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "1.0"), 1) << "the last chunk only, not the install's";
}

// With nothing pending, the tray entry opens the update settings page; with a release pending it
// installs, and a failure is logged by the tray without navigating.
TEST_F(AppUpdater, TheTrayEntryOpensTheSettingsOrInstalls) {
  log::Capture logs;
  tray_update_clicked(app);
  // The settings page with its update card in view.
  EXPECT_EQ(events.payloads("navigate"), std::vector<std::string>{"\"update\""});
  EXPECT_TRUE(events.payloads("update-progress").empty());

  find_release();
  server.set("/murla.tar.gz", Route{404, "gone"});
  tray_update_clicked(app);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "murla_lib::tray",
                            "update install failed: Download request failed with status: 404 Not Found"));
  // Still one navigate event: the second click tried to install instead.
  EXPECT_EQ(events.payloads("navigate").size(), 1u);
}
