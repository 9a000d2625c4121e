// Installs on Linux: the installed tree is replaced whole or not at all, and a program that
// installs a newer release of itself restarts as that release.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "support/release_kit.hpp"
#include "temp_dir.hpp"
#include "test_archive.hpp"

using namespace murla::update;
using murla::test::ArchiveEntry;
using murla::update::test::Keypair;
using murla::update::test::manifest_json;
using murla::update::test::ReleaseServer;
using murla::update::test::shell_quote;
using murla::update::test::slurp;
namespace fs = std::filesystem;

namespace {

// Every path under `root` with its contents ("name/" for a folder).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : slurp(e.path());
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Runs a command and returns what it wrote to its standard output, and its exit status.
std::pair<std::string, int> output_of(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class InstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    key = Keypair::make(dir.path(), "release");
    fs::create_directories(install_dir / "share");
    copy_program(MURLA_PROBE_OLD, install_dir / "update-probe");
    murla::write_file_atomically(install_dir / "share" / "old.txt", "old");
    murla::write_file_atomically(install_dir / std::string(TREE_MARKER), "0.3.2\n");
    before = tree(install_dir);
  }

  // Options that install into the test's folder.
  Options options() const {
    Options o = server.options();
    o.install_dir = install_dir;
    o.program_name = "update-probe";
    return o;
  }

  Updater updater() const {
    Settings s;
    s.endpoints = {server.url("/latest.json")};
    s.public_key = key.setting();
    return *Updater::build(s, "0.3.2", options());
  }

  murla::test::TempDir dir;
  fs::path install_dir = dir / "app";
  Keypair key;
  ReleaseServer server{dir.path()};
  std::map<std::string, std::string> before;
};

}  // namespace

TEST_F(InstallTest, TheProgramInstallsItsNewerReleaseAndRestartsAsIt) {
  // The release: the newer program and a file of its own, as the release script packs them.
  const fs::path release = dir / "release";
  fs::create_directories(release / "share");
  copy_program(MURLA_PROBE_NEW, release / "update-probe");
  murla::write_file_atomically(release / "share" / "new.txt", "new");
  murla::write_file_atomically(release / std::string(TREE_MARKER), "0.4.0\n");
  const fs::path package = dir / "update-probe.tar.gz";
  murla::update::test::run(std::string(MURLA_TAR) + " -czf " + shell_quote(package.string()) + " -C " +
                           shell_quote(release.string()) + " .");
  server.set("/update-probe.tar.gz", {200, slurp(package)});
  server.set("/latest.json", {200, manifest_json("0.4.0", "linux-x86_64", server.url("/update-probe.tar.gz"),
                                                 base64_encode(key.sign(package)))});

  auto [out, status] = output_of(shell_quote((install_dir / "update-probe").string()) + " " +
                                 shell_quote(server.url("/latest.json")) + " " +
                                 shell_quote(server.ca_file().string()) + " " + shell_quote(key.setting()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "probe 0.3.2: started\n"
            "probe 0.3.2: installed 0.4.0\n"
            "probe 0.4.0: started\n"
            "probe 0.4.0: up to date\n");
  EXPECT_EQ(tree(install_dir), tree(release));
  // Nothing is left beside the installed folder.
  for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with(".app.")) << name;
}

TEST_F(InstallTest, AFailedUnpackLeavesTheOldTreeWhole) {
  // A package that starts well and breaks half-way: its first files unpack before the error.
  const fs::path good = dir / "good.tar.gz";
  std::vector<ArchiveEntry> entries{{ArchiveEntry::Type::file, std::string(TREE_MARKER), "0.4.0\n", 0644},
                                    {ArchiveEntry::Type::file, "update-probe", slurp(MURLA_PROBE_NEW), 0755},
                                    {ArchiveEntry::Type::file, "share/new.txt", std::string(200'000, 'n'), 0644}};
  murla::test::write_archive(good, murla::test::ArchiveFormat::tar_gz, entries);
  const std::string whole = slurp(good);
  const std::string broken = whole.substr(0, whole.size() * 2 / 3);

  // One that unpacks but holds no program, and one that is no installed tree.
  const fs::path empty = dir / "empty.tar.gz";
  murla::test::write_archive(empty, murla::test::ArchiveFormat::tar_gz,
                             {{ArchiveEntry::Type::file, std::string(TREE_MARKER), "", 0644},
                              {ArchiveEntry::Type::file, "share/readme.txt", "hei", 0644}});
  const fs::path unmarked = dir / "unmarked.tar.gz";
  murla::test::write_archive(unmarked, murla::test::ArchiveFormat::tar_gz,
                             {{ArchiveEntry::Type::file, "update-probe", "#!/bin/sh\n", 0755}});
  // And one that reaches outside its folder.
  const fs::path outside = dir / "outside.tar.gz";
  murla::test::write_archive(outside, murla::test::ArchiveFormat::tar_gz,
                             {{ArchiveEntry::Type::file, "update-probe", "x", 0755},
                              {ArchiveEntry::Type::file, "../escaped.txt", "x", 0644}});

  PendingUpdate update;
  update.version = "0.4.0";
  for (const auto& bytes : {broken, slurp(empty), slurp(unmarked), slurp(outside), std::string("not an archive")}) {
    auto r = updater().install(update, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Archive) << r.error().message;
    EXPECT_FALSE(is_config_error(r.error()));
    EXPECT_EQ(tree(install_dir), before) << r.error().message;
    for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with(".app.")) << name;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  }

  // The whole package installs, with the program's mode and the folder's permissions.
  fs::permissions(install_dir, fs::perms::owner_all);
  ASSERT_TRUE(updater().install(update, whole));
  EXPECT_EQ(slurp(install_dir / "update-probe"), slurp(MURLA_PROBE_NEW));
  EXPECT_FALSE(fs::exists(install_dir / "share" / "old.txt"));
  EXPECT_EQ(fs::status(install_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(fs::status(install_dir / "update-probe").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(InstallTest, AProgramNotInstalledFromAPackageIsNeverReplaced) {
  // As a program in /usr/bin would be: its folder is not an installed tree.
  fs::remove(install_dir / std::string(TREE_MARKER));
  before = tree(install_dir);
  const fs::path good = dir / "good.tar.gz";
  murla::test::write_archive(good, murla::test::ArchiveFormat::tar_gz,
                             {{ArchiveEntry::Type::file, std::string(TREE_MARKER), "", 0644},
                              {ArchiveEntry::Type::file, "update-probe", "#!/bin/sh\n", 0755}});
  auto r = updater().install(PendingUpdate{}, slurp(good));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Installer) << r.error().message;
  EXPECT_EQ(tree(install_dir), before);
  for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with(".app.")) << name;
}
