// The Windows updater against a release on the host's HTTPS server (scripts/test.d/wine.sh runs
// it; the Wine prefix trusts its authority): it finds the release, downloads the installer and
// hands it out only when the installer's minisign signature checks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "murla/core/uuid.hpp"
#include "murla/update/updater.hpp"
#include "support/release_files.hpp"

using namespace murla::update;
using murla::update::test::Keypair;
using murla::update::test::manifest_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInstaller = "Murla_0.4.0_x64-setup.exe";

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
    const std::string base(url);
    base_url = base.substr(0, base.rfind('/')) + "/" + name;
    folder = fs::path(served_file).parent_path() / name;
    fs::create_directories(folder);
    key = Keypair::make({}, "release");
    other = Keypair::make({}, "other");
    installer.resize(200'000);
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>((i * 7919) >> 3);
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }

  // Publishes `served` as the installer, with the signature file `signature` in the manifest.
  void publish(const std::string& served, const std::string& signature) {
    put(folder / kInstaller, served);
    put(folder / "latest.json",
        manifest_json("0.4.0", "windows-x86_64", base_url + "/" + kInstaller, base64_encode(signature)));
  }

  // The signature file of `bytes`, made with `by`.
  std::string signature_of(const std::string& bytes, const Keypair& by, bool legacy = false) {
    put(folder / "to-sign", bytes);
    return by.sign(folder / "to-sign", legacy);
  }

  Result<std::string> check_and_download() {
    Settings settings;
    settings.endpoints = {base_url + "/latest.json"};
    settings.public_key = key.setting();
    auto updater = Updater::build(settings, "0.3.2");
    if (!updater) return std::unexpected(updater.error());
    auto pending = updater->check();
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return fail(ErrorKind::NoRelease, "no newer release found");
    EXPECT_EQ((*pending)->target, "windows-x86_64");
    EXPECT_EQ((*pending)->version, "0.4.0");
    return updater->download(**pending, {});
  }

  std::string base_url;
  fs::path folder;
  Keypair key;
  Keypair other;
  std::string installer;
};

}  // namespace

TEST_F(WindowsUpdater, HandsOutTheInstallerWhenItsSignatureChecks) {
  for (bool legacy : {false, true}) {
    publish(installer, signature_of(installer, key, legacy));
    auto got = check_and_download();
    ASSERT_TRUE(got) << (legacy ? "legacy: " : "prehashed: ") << got.error().message;
    EXPECT_TRUE(*got == installer);
  }
}

TEST_F(WindowsUpdater, RefusesAnotherKeyOtherBytesAndAnAlteredComment) {
  std::string altered_comment = signature_of(installer, key);
  altered_comment.replace(altered_comment.find("file:package"), 12, "file:another");
  std::string tampered = installer;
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
  };
  for (const auto& c : cases) {
    publish(c.served, c.signature);
    auto got = check_and_download();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::Signature) << c.name << ": " << got.error().message;
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << c.name << ": " << got.error().message;
  }
}
