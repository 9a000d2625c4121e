// The tray during an update, in the program's own framework on the test display: the update item
// names the release found, the status item counts the download in whole percent (or only says
// it downloads when no size was announced), and a failed install step shows the error.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "program_run.hpp"
#include "state/status.hpp"
#include "support/release_kit.hpp"
#include "temp_dir.hpp"
#include "test_archive.hpp"
#include "tray/tray.hpp"
#include "updater/updates.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using murla::test::TempDir;
using test::eventually;
using test::run_program;
using update::test::Keypair;
using Route = update::test::ReleaseServer::Route;

// Checks the tray's texts across one update, run once with the download size announced and once
// without. The test signs a package, serves it from a local release server that stops halfway
// until a gate opens, and marks an installed folder with an older version. Inside the running
// program it checks for the update, then installs on a second thread, polls the tray until the
// download percentage shows, opens the gate and joins. A file written into the installed folder
// during the install makes the install step fail, and snapshots of the tray texts are compared
// after the program ends.
struct TrayTexts {
  std::string status;
  std::string update;
  bool pause_enabled = true;
};

// Missing texts read as empty, and a missing enabled flag reads as true, the same as the field's
// default.
TrayTexts tray_texts(AppState& st) {
  auto tray = *st.tray_copy();
  return {tray.status_item.text().value_or(""), tray.update_item.text().value_or(""),
          tray.pause_item.enabled().value_or(true)};
}

// The parameter is whether the download size is announced; the route takes it negated.
class UpdaterTray : public ::testing::TestWithParam<bool> {};

TEST_P(UpdaterTray, ShowsTheReleaseTheDownloadAndTheFailedInstall) {
  const bool announced = GetParam();
  if (!fs::exists(test::FIXTURES / "whisper" / "for-tests-ggml-tiny.bin")) GTEST_SKIP() << "whisper fixtures missing";
  TempDir home;
  test::prepare_data_folder(home.path(), true);

  // A release whose package verifies and stages, but a file of the user's turns up in the
  // installed folder meanwhile: the install step refuses.
  const Keypair key = Keypair::make(home.path(), "release");
  update::test::ReleaseServer server(home.path());
  const fs::path package = home / "murla.tar.gz";
  // The bytes vary with the index, so the gzip package does not shrink to almost nothing and there
  // is still a download to stop halfway.
  std::string noise(300'000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  murla::test::write_archive(package, murla::test::ArchiveFormat::tar_gz,
                             {{murla::test::ArchiveEntry::Type::file, "murla/.update-tree",
                               update::TreeMarker{"0.4.0", {"murla", "noise.bin"}}.text(), 0644},
                              {murla::test::ArchiveEntry::Type::file, "murla/murla", "#!/bin/sh\n", 0755},
                              {murla::test::ArchiveEntry::Type::file, "murla/noise.bin", noise, 0644}});
  auto midway = std::make_shared<murla::testing::Gate>();
  Route route{200, update::test::slurp(package), !announced};
  // The server sends the first half (rounded down), then waits.
  const std::size_t size = route.body.size();
  // Integer division keeps whole percent: a 1001-byte body sends 500 bytes, and 500 * 100 / 1001
  // gives "49 %".
  const std::string expected =
      announced ? fmt::format("Laster ned oppdatering, {} %", (size / 2) * 100 / size) : "Laster ned oppdatering";
  route.midway = midway;
  server.set("/murla.tar.gz", route);
  // The signature comes from the same key whose setting the update source is given.
  server.set("/latest.json", {200, update::test::manifest_json("0.4.0", "linux-x86_64", server.url("/murla.tar.gz"),
                                                               update::base64_encode(key.sign(package, false, update::release_comment("0.4.0", "linux-x86_64"))))});
  const fs::path install_dir = home / "install" / "murla";
  fs::create_directories(install_dir);
  murla::write_file_atomically(install_dir / "murla", "#!/bin/sh\n");
  // Marks the installed tree with an older version than 0.4.0, so the check finds a newer release.
  update::test::mark_tree(install_dir, "0.3.2");

  TrayTexts found, downloading, failed;
  std::string install_error;
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    auto source = std::make_shared<UpdateSource>();
    source->settings.endpoints = {server.url("/latest.json")};
    source->settings.public_key = key.setting();
    source->options = server.options();
    source->options.install_dir = install_dir;
    // After unpacking, this puts notes.txt into the installed folder; the install refuses because
    // of it, and the error names the file.
    source->options.on_step = [file = install_dir / "notes.txt"](std::string_view step) {
      if (step == "unpacked") murla::write_file_atomically(file, "mine");
    };
    source->options.program_name = "murla";
    app.manage<UpdateSource>(source);
    EXPECT_TRUE(eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }));

    EXPECT_TRUE(check_for_update(app));
    found = tray_texts(*st);

    // The install blocks at the server's gate, so it runs on its own thread while this thread
    // reads the tray.
    std::thread install([&] {
      auto r = install_pending_update(app);
      install_error = r ? "" : r.error().message;
    });
    // Polls until the status item shows exactly the halfway text.
    EXPECT_TRUE(eventually([&] { return tray_texts(*st).status == expected; })) << tray_texts(*st).status;
    downloading = tray_texts(*st);
    // Lets the server send the rest; join waits for the install to fail before the last snapshot.
    midway->open();
    install.join();
    failed = tray_texts(*st);
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(found.update, "Oppdater til 0.4.0");
  EXPECT_EQ(downloading.status, expected);
  EXPECT_FALSE(downloading.pause_enabled);
  EXPECT_NE(install_error.find("holds notes.txt"), std::string::npos) << install_error;
  EXPECT_EQ(failed.status, "Oppdateringen feilet. Start Murla på nytt.");
  EXPECT_EQ(failed.update, "Oppdater til 0.4.0") << "the release stays for another try";
}

// The name generator gives the two cases readable suffixes instead of indices.
INSTANTIATE_TEST_SUITE_P(Size, UpdaterTray, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Announced" : "NotAnnounced"; });

}  // namespace
}  // namespace murla::app
