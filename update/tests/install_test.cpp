// Installs on Linux: the installed tree is replaced whole or not at all, nothing the release
// package did not put there is ever replaced or removed, a quit at any step leaves a working
// program, and a program that installs a newer release of itself restarts as that release.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "support/release_kit.hpp"
#include "temp_dir.hpp"
#include "test_archive.hpp"

using namespace murla::update;
using murla::test::ArchiveEntry;
using murla::update::test::Keypair;
using murla::update::test::manifest_json;
using murla::update::test::mark_tree;
using murla::update::test::ReleaseServer;
using murla::update::test::shell_quote;
using murla::update::test::slurp;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "linux-x86_64";
constexpr const char* kProgram = "update-probe";
// What the old probe says when it installs the new one, which then finds itself up to date.
constexpr const char* kUpdated =
    "probe 0.3.2: started\n"
    "probe 0.3.2: installed 0.4.0\n"
    "probe 0.4.0: started\n"
    "probe 0.4.0: up to date\n";

// Every path under `root` with its contents ("name/" for a folder).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return {{"(no folder)", ""}};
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

// Writes a file, making its folders.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  if (!murla::write_file_atomically(file, bytes)) throw std::runtime_error("cannot write " + file.string());
}

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct ProbeRun {
  std::string out;
  int status = 0;  // the exit status, or -N for a process killed by signal N
};

// Runs a command and returns what it wrote to its standard output and how it ended.
ProbeRun output_of(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  ProbeRun r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
  // popen's shell reports a killed child as 128 + N.
  if (r.status > 128) r.status = 128 - r.status;
  return r;
}

class InstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    key = Keypair::make(dir.path(), "release");
    install_old();
  }

  // Release 0.3.2 as installed from its package.
  void install_old() {
    fs::remove_all(install_dir);
    copy_program(MURLA_PROBE_OLD, install_dir / kProgram);
    put(install_dir / "share" / "old.txt", "old");
    mark_tree(install_dir, "0.3.2");
    before = tree(install_dir);
  }

  // The 0.4.0 release as scripts/package.sh packs it: one folder with the program, a file of its
  // own and the marker.
  fs::path make_release() {
    const fs::path top = dir / "release" / "murla";
    copy_program(MURLA_PROBE_NEW, top / kProgram);
    put(top / "share" / "new.txt", "new");
    mark_tree(top, "0.4.0");
    const fs::path package = dir / "Murla_0.4.0_linux-x86_64.tar.gz";
    murla::update::test::run(std::string(MURLA_TAR) + " -czf " + shell_quote(package.string()) + " -C " +
                             shell_quote(top.parent_path().string()) + " murla");
    return package;
  }

  // Serves `package` as release 0.4.0, signed for it.
  void publish(const fs::path& package) {
    server.set("/package.tar.gz", {200, slurp(package)});
    server.set("/latest.json", {200, manifest_json("0.4.0", kTarget, server.url("/package.tar.gz"),
                                                   base64_encode(key.sign(package, false, release_comment("0.4.0", kTarget))))});
  }

  Options options_for(const fs::path& folder) const {
    Options o = server.options();
    o.install_dir = folder;
    o.program_name = kProgram;
    return o;
  }
  Options options() const { return options_for(install_dir); }

  Updater updater(Options o) const {
    Settings s;
    s.endpoints = {server.url("/latest.json")};
    s.public_key = key.setting();
    return *Updater::build(s, "0.3.2", std::move(o));
  }
  Updater updater() const { return updater(options()); }

  // Downloads and stages the published release.
  Result<Staged> stage_published() const {
    auto u = updater();
    auto found = u.check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(ErrorKind::Internal, "nothing found");
    auto package = u.download(**found, {});
    if (!package) return std::unexpected(package.error());
    return u.stage(**found, std::move(*package));
  }

  // Starts the installed probe, which updates itself from the server (and stops at `step`),
  // with the environment `env` ("NAME=VALUE ...", quoted).
  ProbeRun run_probe(const fs::path& folder, const std::string& step = "", const std::string& env = "") const {
    return output_of((env.empty() ? "" : "env " + env + " ") + shell_quote((folder / kProgram).string()) + " " +
                     shell_quote(server.url("/latest.json")) + " " + shell_quote(server.ca_file().string()) + " " +
                     shell_quote(key.setting()) + (step.empty() ? "" : " " + shell_quote(step)));
  }

  // What the updater left beside an installed folder.
  static std::vector<std::string> leftovers_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& name : names_in(folder.parent_path()))
      if (name.starts_with("." + folder.filename().string() + ".")) out.push_back(name);
    return out;
  }
  std::vector<std::string> leftovers() const { return leftovers_of(install_dir); }

  murla::test::TempDir dir;
  fs::path install_dir = dir / "app";
  Keypair key;
  ReleaseServer server{dir.path()};
  std::map<std::string, std::string> before;
};

}  // namespace

TEST_F(InstallTest, TheProgramInstallsItsNewerReleaseAndRestartsAsIt) {
  publish(make_release());
  const ProbeRun run = run_probe(install_dir);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, kUpdated);
  EXPECT_EQ(tree(install_dir), tree(dir / "release" / "murla"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, FilesThePackageDidNotPutThereAreNeverTouched) {
  // The program unpacked where other things live: flat, as older packages unpacked, it shares the
  // folder and is offered nothing; in the package's own folder it updates and the rest stays.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> foreign;
    bool own_folder;
  };
  const Case cases[] = {
      {"flat in Downloads", {{"thesis.docx", "chapter 1"}, {"photos/holiday.jpg", "sun"}}, false},
      {"flat in ~/.local/bin", {{"other-tool", "#!/bin/sh\n"}}, false},
      {"its own folder in Downloads", {{"thesis.docx", "chapter 1"}, {"photos/holiday.jpg", "sun"}}, true},
  };
  publish(make_release());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shared = dir / "shared";
    fs::remove_all(shared);
    for (const auto& [name, bytes] : c.foreign) put(shared / name, bytes);
    const fs::path program_dir = c.own_folder ? shared / "murla" : shared;
    copy_program(MURLA_PROBE_OLD, program_dir / kProgram);
    put(program_dir / "share" / "old.txt", "old");
    TreeMarker marker{"0.3.2", {"share/old.txt", kProgram}};
    put(program_dir / std::string(TREE_MARKER), marker.text());
    const auto shared_before = tree(shared);
    const int fetched = server.hits("/package.tar.gz");

    const ProbeRun run = run_probe(program_dir);
    for (const auto& [name, bytes] : c.foreign) {
      ASSERT_TRUE(fs::exists(shared / name)) << name << "\n" << run.out;
      EXPECT_EQ(slurp(shared / name), bytes) << name;
    }
    if (c.own_folder) {
      EXPECT_EQ(run.out, kUpdated);
      EXPECT_EQ(tree(program_dir), tree(dir / "release" / "murla"));
    } else {
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_NE(run.out.find("probe 0.3.2: error installer: " + shared.string() + " holds "), std::string::npos)
          << run.out;
      EXPECT_EQ(tree(shared), shared_before);
      EXPECT_EQ(server.hits("/package.tar.gz"), fetched) << "nothing is even downloaded";
    }
    EXPECT_TRUE(leftovers_of(program_dir).empty());
  }
}

TEST_F(InstallTest, APackageThatIsNotItsReleasesTreeChangesNothing) {
  const std::string program = "#!/bin/sh\necho 0.4.0\n";
  const std::string marker = TreeMarker{"0.4.0", {"share/new.txt", kProgram}}.text();
  using E = ArchiveEntry;
  auto file = [](std::string name, std::string bytes, int mode = 0644) {
    return E{E::Type::file, std::move(name), std::move(bytes), mode};
  };
  const std::vector<E> good{file("murla/.update-tree", marker), file("murla/update-probe", program, 0755),
                            file("murla/share/new.txt", std::string(200'000, 'n'))};
  struct Case {
    const char* name;
    std::vector<E> entries;
    const char* error;
  };
  const Case cases[] = {
      {"no folder (the older layout)",
       {file(".update-tree", marker), file("update-probe", program, 0755), file("share/new.txt", "n")},
       "does not hold one folder"},
      {"two folders", {good[0], good[1], good[2], file("other/x", "x")}, "does not hold one folder"},
      {"no marker", {good[1], good[2]}, "is not an installed tree (no .update-tree in it)"},
      {"the marker of another release",
       {file("murla/.update-tree", TreeMarker{"0.3.9", {"share/new.txt", kProgram}}.text()), good[1], good[2]},
       "names release 0.3.9, not 0.4.0"},
      {"no program", {file("murla/.update-tree", TreeMarker{"0.4.0", {"share/new.txt"}}.text()), good[2]},
       "holds no program \"update-probe\""},
      {"a program that cannot run", {good[0], file("murla/update-probe", program, 0644), good[2]},
       "holds no program \"update-probe\""},
      {"a file the marker does not list", {good[0], good[1], good[2], file("murla/extra.txt", "x")},
       "holds extra.txt, which its .update-tree does not list"},
      {"a file the marker lists missing", {good[0], good[1]}, "lacks share/new.txt"},
      {"an entry outside its folder", {good[0], good[1], good[2], file("../escaped.txt", "x")}, "does not unpack"},
  };
  auto deliver = [&](const std::string& bytes) {
    const fs::path package = dir / "case.tar.gz";
    put(package, bytes);
    publish(package);
    return stage_published();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = dir / "case.tar.gz";
    murla::test::write_archive(package, murla::test::ArchiveFormat::tar_gz, c.entries);
    auto r = deliver(slurp(package));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Archive) << r.error().message;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_FALSE(is_config_error(r.error()));
    EXPECT_EQ(tree(install_dir), before);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  }
  // A package cut short, and no archive at all.
  murla::test::write_archive(dir / "good.tar.gz", murla::test::ArchiveFormat::tar_gz, good);
  const std::string whole = slurp(dir / "good.tar.gz");
  for (const auto& bytes : {whole.substr(0, whole.size() * 2 / 3), std::string("not an archive")}) {
    auto r = deliver(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Archive) << r.error().message;
    EXPECT_EQ(tree(install_dir), before);
    EXPECT_TRUE(leftovers().empty());
  }

  // The whole package installs, with the program's mode and the folder's permissions.
  fs::permissions(install_dir, fs::perms::owner_all);
  auto staged = deliver(whole);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(tree(install_dir), before) << "staging changes nothing";
  ASSERT_TRUE(updater().install(std::move(*staged)));
  EXPECT_EQ(slurp(install_dir / kProgram), program);
  EXPECT_FALSE(fs::exists(install_dir / "share" / "old.txt"));
  EXPECT_EQ(fs::status(install_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(fs::status(install_dir / kProgram).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, AFolderThatChangedAfterStagingIsNotReplaced) {
  publish(make_release());
  auto staged = stage_published();
  ASSERT_TRUE(staged) << staged.error().message;
  // Something of the user's arrives while the language-model server stops.
  put(install_dir / "notes.txt", "mine");
  const auto changed = tree(install_dir);
  auto r = updater().install(std::move(*staged));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Installer) << r.error().message;
  EXPECT_NE(r.error().message.find("holds notes.txt"), std::string::npos) << r.error().message;
  EXPECT_EQ(tree(install_dir), changed);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, AQuitAtAnyStepLeavesAWorkingProgramAndTheNextStartCleansUp) {
  publish(make_release());
  struct Case {
    const char* step;
    bool swapped;  // the new release is in place at that step
  };
  const Case cases[] = {{"downloaded", false}, {"unpacked", false}, {"swapped", true}, {"old tree removed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    install_old();
    const ProbeRun stopped = run_probe(install_dir, c.step);
    EXPECT_EQ(stopped.status, -SIGKILL) << stopped.out;
    EXPECT_EQ(stopped.out, "probe 0.3.2: started\n");
    if (std::string(c.step) != "old tree removed") {
      EXPECT_FALSE(leftovers().empty()) << "the step leaves something";
    }

    // The next start: whichever release is in place runs, and removes what the quit left.
    const ProbeRun next = run_probe(install_dir);
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(next.out, c.swapped ? "probe 0.4.0: started\nprobe 0.4.0: up to date\n" : kUpdated);
    EXPECT_EQ(tree(install_dir), tree(dir / "release" / "murla"));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(InstallTest, LeftoversAreOnlyOursAndOnlyOfProcessesThatEnded) {
  const fs::path parent = install_dir.parent_path();
  // A package and an unpacked tree of a process that ended, as a quit leaves them.
  put(parent / ".app.update-999999999-0123abcd.tar.gz", "partial");
  const fs::path unpacked = parent / ".app.new-999999999-89abcdef" / "murla";
  put(unpacked / "share" / "new.txt", "new");
  mark_tree(unpacked, "0.4.0");
  // An old tree a user's file got into before the swap: the file stays.
  const fs::path old_tree = parent / ".app.new-999999998-00000000" / "murla";
  put(old_tree / "share" / "old.txt", "old");
  mark_tree(old_tree, "0.3.1");
  put(old_tree / "share" / "mine.txt", "mine");
  // One of a process that still runs (this one's parent), and names that are not ours.
  const std::string running = fmt::format(".app.new-{}-0000abcd", ::getppid());
  fs::create_directories(parent / running / "murla");
  for (const char* other : {".app.new-notes", ".app.update-1-xyz.tar.gz", ".other.new-1-00000000"})
    put(parent / other, "x");

  Leftovers result = remove_leftovers(options());
  std::sort(result.removed.begin(), result.removed.end());
  EXPECT_EQ(result.removed, (std::vector<std::string>{(parent / ".app.new-999999999-89abcdef").string(),
                                                      (parent / ".app.update-999999999-0123abcd.tar.gz").string()}));
  EXPECT_EQ(result.kept.size(), 2u);
  EXPECT_EQ(slurp(old_tree / "share" / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(old_tree / "share" / "old.txt"));
  std::vector<std::string> expected{".app.new-999999998-00000000", running, ".app.new-notes", ".app.update-1-xyz.tar.gz"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(leftovers(), expected);
  EXPECT_EQ(tree(install_dir), before);
}

namespace {

// Another user of this machine, made once for the tests when there is none (as root in CI).
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<OtherUser> other_user() {
  constexpr const char* kName = "murla-test-other";
  if (::getpwnam(kName) == nullptr && ::geteuid() == 0) {
    const std::string make = fmt::format("useradd --system --no-create-home --shell /usr/sbin/nologin {}", kName);
    [[maybe_unused]] const int made = std::system((make + " >/dev/null 2>&1").c_str());
  }
  const passwd* pw = ::getpwnam(kName);
  if (pw == nullptr || pw->pw_uid == ::geteuid()) return std::nullopt;
  return OtherUser{pw->pw_uid, pw->pw_gid};
}

// Runs a shell command as `user`, without this process's groups.
void run_as(const OtherUser& user, const std::string& command) {
  murla::update::test::run(fmt::format("setpriv --reuid={} --regid={} --clear-groups -- sh -c {}", user.uid, user.gid,
                                       shell_quote(command)));
}

}  // namespace

TEST_F(InstallTest, LeftoversSomeoneElseCouldHavePlacedAreNeitherFollowedNorRemoved) {
  // Beside the installed folder someone places what looks like an unpacked tree of ours: its
  // marker lists a file behind a link to the user's own folder.
  const auto other = other_user();
  if (!other) GTEST_SKIP() << "needs a second user (run as root to make one)";
  struct Case {
    const char* name;
    mode_t mode;          // the folder above the installed one
    bool group_other;     // that folder's group is the other user's
    bool placed_by_other;
    const char* kept;     // why the leftover stays
    const char* refused;  // why the program is offered no update there (nullptr: offered)
  };
  const Case cases[] = {
      {"sticky and open to everyone, as /tmp", 01777, false, true, "everyone can write to", "everyone can write to"},
      {"a group's folder", 02775, true, true, "its group can write to", "its group can write to"},
      {"the user's own folder, with a leftover of another user", 0755, false, true, "belongs to another user", nullptr},
      {"the user's own folder, with a link in a leftover of its own", 0755, false, false,
       "holds files no release package put there", nullptr},
  };
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / fmt::format("home{}", n);
    put(home / "thesis.txt", "chapter 1");
    fs::permissions(home, fs::perms::owner_all);
    const fs::path parent = dir / fmt::format("parent{}", n++);
    const fs::path program_dir = parent / "app";
    copy_program(MURLA_PROBE_OLD, program_dir / kProgram);
    mark_tree(program_dir, "0.3.2");
    ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
    const fs::path planted = parent / ".app.new-999999999-deadbeef";
    const std::string place = fmt::format(
        "mkdir -p {0}/x && ln -s {1} {0}/x/l && printf 'version 0.3.1\\nfile l/thesis.txt\\n' >{0}/x/.update-tree",
        shell_quote(planted.string()), shell_quote(home.string()));
    if (c.placed_by_other) {
      run_as(*other, place);
    } else {
      murla::update::test::run("sh -c " + shell_quote(place));
    }
    if (c.group_other) {
      ASSERT_EQ(::chown(parent.c_str(), static_cast<uid_t>(-1), other->gid), 0);
    }
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    struct stat st{};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.placed_by_other ? other->uid : ::geteuid());

    const Leftovers result = remove_leftovers(options_for(program_dir));
    EXPECT_EQ(fs::exists(home / "thesis.txt") ? slurp(home / "thesis.txt") : "(removed)", "chapter 1");
    EXPECT_TRUE(result.removed.empty());
    EXPECT_EQ(result.kept.size(), 1u);
    const std::string kept = result.kept.empty() ? "" : result.kept[0];
    EXPECT_NE(kept.find(planted.string()), std::string::npos) << kept;
    EXPECT_NE(kept.find(c.kept), std::string::npos) << kept;
    EXPECT_TRUE(fs::is_symlink(planted / "x" / "l"));

    const auto offered = installable(options_for(program_dir), "0.3.2");
    const std::string why = offered ? "(offered)" : offered.error().message;
    if (c.refused) {
      EXPECT_NE(why.find(c.refused), std::string::npos) << why;
    } else {
      EXPECT_EQ(why, "(offered)");
    }
  }
}

TEST_F(InstallTest, WithoutFolderExchangeAQuitOrAFailedRenameStillLeavesARelease) {
  // On a file system that cannot exchange two folders the swap takes two renames: the installed
  // folder is moved aside, then the new tree into its place.
  publish(make_release());
  struct Case {
    const char* name;
    const char* shim;
    int status;
    const char* said;  // in what the probe says
    bool gone;         // no installed folder is left: the old tree waits beside it
  };
  const Case cases[] = {
      {"both renames work", "", 0, "probe 0.4.0: up to date", false},
      {"a quit between the two", "kill-aside", -SIGKILL, "", true},
      {"the new tree cannot be moved in", "fail-new-in", 2, "cannot move the new", false},
      {"neither tree can be moved in", "fail-in", 2, "is kept in", true},
  };
  const std::string installed = fs::weakly_canonical(install_dir).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_old();
    const ProbeRun run = run_probe(install_dir, "",
                                   fmt::format("LD_PRELOAD={} MURLA_SHIM_INSTALLED={} MURLA_SHIM_RENAME={}",
                                               shell_quote(MURLA_RENAME_SHIM), shell_quote(installed), shell_quote(c.shim)));
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    if (c.status == 0) {
      EXPECT_EQ(tree(install_dir), tree(dir / "release" / "murla"));
    } else if (!c.gone) {
      EXPECT_EQ(tree(install_dir), before);
    }
    if (c.gone) {
      EXPECT_FALSE(fs::exists(install_dir));
      // The old release stays whole beside it; started from there, it puts itself back.
      std::optional<fs::path> old;
      for (const auto& name : leftovers())
        if (fs::is_directory(install_dir.parent_path() / name / "old")) old = install_dir.parent_path() / name / "old";
      EXPECT_TRUE(old) << "the old tree is gone";
      if (!old) continue;
      EXPECT_EQ(tree(*old), before);
      const ProbeRun next = run_probe(*old);
      EXPECT_EQ(next.status, 0) << next.out;
      EXPECT_EQ(next.out, fmt::format("probe 0.3.2: started\nprobe 0.3.2: put back {}\n", installed) +
                              std::string(kUpdated).substr(std::string("probe 0.3.2: started\n").size()));
      EXPECT_EQ(tree(install_dir), tree(dir / "release" / "murla"));
    }
    EXPECT_TRUE(leftovers().empty());
  }
}
