// The Windows updater against a release on the host's HTTPS server (scripts/test.d/wine.sh runs
// it; the Wine prefix trusts its authority): it finds the release, downloads the installer and
// hands it out only when the installer's minisign signature checks, and offers it only to a
// program that runs from the folder the installer recorded.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "murla/core/uuid.hpp"
#include "murla/update/manifest.hpp"
#include "murla/update/updater.hpp"
#include "support/release_files.hpp"

using namespace murla::update;
using murla::update::test::Keypair;
using murla::update::test::manifest_json;
namespace fs = std::filesystem;

namespace {

// check_and_download expects the downloaded package to keep exactly this file name.
constexpr const char* kInstaller = "Murla_0.4.0_x64-setup.exe";

// Throwing lets a failed write end the test at once instead of serving stale files.
void put(const fs::path& file, std::string_view bytes) {
  if (!murla::write_file_atomically(file, bytes)) throw std::runtime_error("cannot write " + file.string());
}

class WindowsUpdater : public ::testing::Test {
protected:
  void SetUp() override {
    const char* url = std::getenv("MURLA_HTTPS_TRUSTED_URL");
    const char* served_file = std::getenv("MURLA_HTTPS_SERVED_FILE");
    if (!url || !served_file || !test::minisign_keys_available())
      GTEST_SKIP() << "no HTTPS test server or minisign keys: scripts/test.sh makes them on the host for the Wine run";
    // The server serves the folder of its file; each test publishes into a folder of its own.
    const std::string name = "release-" + murla::new_uuid_v4().to_string();
    // The last path segment of the trusted URL is replaced by the test's own folder, so
    // ".../dir/file" becomes ".../dir/release-<uuid>".
    const std::string base(url);
    base_url = base.substr(0, base.rfind('/')) + "/" + name;
    // The folder is a sibling of the served file, under the directory the server serves.
    folder = fs::path(served_file).parent_path() / name;
    fs::create_directories(folder);
    key = Keypair::make({}, "release");
    other = Keypair::make({}, "other");
    // A fixed, generated pattern of 200000 bytes gives every run the same installer to sign and
    // compare.
    installer.resize(200'000);
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>((i * 7919) >> 3);
  }
  // If SetUp skipped before folder was set, folder is empty and nothing is removed; errors are
  // ignored through ec.
  void TearDown() override {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }

  // Publishes `served` as the installer, with the signature file `signature` in the manifest.
  void publish(const std::string& served, const std::string& signature) {
    // Both files are overwritten, so a test can publish again in the same folder between checks.
    put(folder / kInstaller, served);
    put(folder / "latest.json",
        manifest_json("0.4.0", "windows-x86_64", base_url + "/" + kInstaller, base64_encode(signature)));
  }

  // The signature file of `bytes`, made with `by` for release 0.4.0.
  std::string signature_of(const std::string& bytes, const Keypair& by, bool legacy = false) {
    // sign works on a file, so the bytes go to a scratch file that every call reuses.
    put(folder / "to-sign", bytes);
    // The trusted comment names version 0.4.0 and the target, matching what publish puts in the
    // manifest.
    return by.sign(folder / "to-sign", legacy, release_comment("0.4.0", "windows-x86_64"));
  }

  Settings settings() const {
    Settings s;
    s.endpoints = {base_url + "/latest.json"};
    s.public_key = key.setting();
    return s;
  }

  // Options for a program installed where this test runs.
  static Options installed_here() {
    Options o;
    // The running program's folder is given as the install folder, whereas the last test builds
    // without Options and relies on the recorded folder.
    o.install_dir = detail::running_program()->parent_path();
    return o;
  }

  // Returns the downloaded installer's bytes, or the first error from build, check or download; a
  // check that finds nothing becomes a NoRelease failure.
  Result<std::string> check_and_download() {
    // 0.3.2 is below the published 0.4.0, so a release should be found.
    auto updater = Updater::build(settings(), "0.3.2", installed_here());
    if (!updater) return std::unexpected(updater.error());
    auto pending = updater->check();
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return fail(ErrorKind::NoRelease, "no newer release found");
    EXPECT_EQ((*pending)->target, "windows-x86_64");
    EXPECT_EQ((*pending)->version, "0.4.0");
    auto package = updater->download(**pending, {});
    if (!package) return std::unexpected(package.error());
    EXPECT_EQ(package->path().filename(), fs::path(kInstaller));
    return test::slurp(package->path());
  }

  std::string base_url;
  fs::path folder;
  Keypair key;
  Keypair other;
  std::string installer;
};

}  // namespace

TEST_F(WindowsUpdater, HandsOutTheInstallerWhenItsSignatureChecks) {
  // The same folder is republished for each format, so each pass checks its own signature.
  for (bool legacy : {false, true}) {
    publish(installer, signature_of(installer, key, legacy));
    auto got = check_and_download();
    ASSERT_TRUE(got) << (legacy ? "legacy: " : "prehashed: ") << got.error().message;
    EXPECT_TRUE(*got == installer);
  }
}

TEST_F(WindowsUpdater, RefusesAnotherKeyOtherBytesAndAnAlteredComment) {
  std::string altered_comment = signature_of(installer, key);
  // Both strings are 11 characters long, so only the trusted comment changes while the rest of the
  // signature file keeps its layout.
  altered_comment.replace(altered_comment.find("Murla 0.4.0"), 11, "Murla 0.4.1");
  std::string tampered = installer;
  // Flipping the low bit of the middle byte keeps the size but changes the content.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* message;
  };
  const Case cases[] = {
      {"another key", installer, signature_of(installer, other), "another key"},
      {"other bytes", tampered, signature_of(installer, key), "signature does not match"},
      {"altered trusted comment", installer, altered_comment, "trusted comment"},
      {"signed for another release", installer,
       [&] {
         // signature_of is not used here because it always signs for 0.4.0; this signature uses
         // the right key but names 0.3.1.
         put(folder / "to-sign", installer);
         return key.sign(folder / "to-sign", false, release_comment("0.3.1", "windows-x86_64"));
       }(),
       "signed for another release"},
  };
  for (const auto& c : cases) {
    // Every case must fail with a Signature error whose message contains the expected text.
    publish(c.served, c.signature);
    auto got = check_and_download();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::Signature) << c.name << ": " << got.error().message;
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << c.name << ": " << got.error().message;
  }
}

TEST_F(WindowsUpdater, OnlyTheProgramInTheInstallersFolderIsOfferedTheRelease) {
  publish(installer, signature_of(installer, key));
  const fs::path here = detail::running_program()->parent_path();
  // Building without Options leaves the registry record to decide whether the release is offered.
  auto offered = [&] {
    auto updater = Updater::build(settings(), "0.3.2");
    EXPECT_TRUE(updater);
    auto found = updater->check();
    EXPECT_TRUE(found) << found.error().message;
    return found && found->has_value();
  };
  // Nothing recorded (a build folder), another folder recorded, this one.
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Murla");
  EXPECT_FALSE(offered());
  // installable gives the reason the check stays silent.
  auto why = Updater::build(settings(), "0.3.2")->installable();
  ASSERT_FALSE(why);
  EXPECT_NE(why.error().message.find("was not installed by Murla's installer"), std::string::npos);
  auto record = [](const std::wstring& folder) {
    // The byte count includes the terminating null: a 4-character folder gives (4 + 1) * 2 = 10
    // bytes.
    return RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Murla", L"InstallDir", REG_SZ, folder.c_str(),
                           static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  // Recording the parent folder is not enough; only the program's own folder gets the offer.
  ASSERT_TRUE(record(here.parent_path().wstring()));
  EXPECT_FALSE(offered());
  ASSERT_TRUE(record(here.wstring()));
  EXPECT_TRUE(offered());
  // Deleting the key leaves no recorded folder behind for later runs.
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Murla");
}
