// The updater against a release server on 127.0.0.1 over HTTPS: the check, the error classes, the
// download with its chunk reports and its bounds, the signature check (bound to the release)
// before anything is handed out, and no offer to a program that cannot be replaced in place.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <numeric>

#include "support/release_kit.hpp"
#include "temp_dir.hpp"

using namespace murla::update;
using murla::update::test::Keypair;
using murla::update::test::manifest_json;
using murla::update::test::mark_tree;
using murla::update::test::ReleaseServer;
using murla::update::test::slurp;
using Route = ReleaseServer::Route;

namespace {

constexpr const char* kTarget = "linux-x86_64";
namespace fs = std::filesystem;

// Only the error of a result matters to the classification.
template <class T>
Result<std::string> outcome(const Result<T>& r) {
  // Turns any result into a Result<std::string> that keeps only the error, so the case table below
  // can hold calls that return different value types; a success becomes an empty string and the
  // test then fails on it.
  if (!r) return std::unexpected(r.error());
  return std::string();
}

class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    key = Keypair::make(dir.path(), "release");
    other = Keypair::make(dir.path(), "other");
    package.resize(300'000);
    // Fills the 300 000-byte package with bytes that vary with position, so the "other bytes"
    // case, which appends one byte, changes what the signature covers.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) >> 3);
    const auto file = dir.file("murla.tar.gz", package);
    // Both signatures cover the same file and use the trusted comment release_comment gives for
    // release 0.4.0 on kTarget. Only the key differs, so other_signature fails on the key alone.
    signature = base64_encode(key.sign(file, false, release_comment("0.4.0", kTarget)));
    other_signature = base64_encode(other.sign(file, false, release_comment("0.4.0", kTarget)));
    fs::create_directories(install_dir);
    murla::write_file_atomically(install_dir / "murla", "#!/bin/sh\n");
    reset();
  }

  // A good release on the server.
  void reset() {
    // The route is set again on each reset because cases replace it with 404, 500 or altered
    // bodies.
    server.set("/murla.tar.gz", Route{200, package});
    publish("0.4.0", server.url("/murla.tar.gz"), signature);
  }

  void publish(const std::string& version, const std::string& url, const std::string& sig) {
    server.set("/latest.json", Route{200, manifest_json(version, kTarget, url, sig)});
  }

  Settings settings(const std::string& endpoint) const {
    Settings s;
    s.endpoints = {endpoint};
    s.public_key = key.setting();
    return s;
  }

  // An updater for a program of version `running`, installed from its release package.
  Result<Updater> updater(const std::string& endpoint, std::string_view running = "0.3.2") const {
    // The marker is rewritten with the running version on every call. The updater only offers a
    // release to a tree whose marker names the version that is running (see the test of installed
    // programs below), and the marker lists the program file written in SetUp.
    mark_tree(install_dir, std::string(running));
    return Updater::build(settings(endpoint), running, options());
  }

  Options options() const {
    Options o = server.options();
    o.install_dir = install_dir;
    o.program_name = "murla";
    return o;
  }

  // The package files the updater keeps beside the installed folder.
  std::vector<std::string> beside_install() const {
    std::vector<std::string> out;
    // Scans dir.path(), the parent of install_dir, because downloads are kept beside the installed
    // folder rather than in it.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".app.")) out.push_back(name);
    }
    return out;
  }

  // Check, then download, as the program does.
  Result<std::string> check_and_download() const {
    auto u = updater(server.url("/latest.json"));
    if (!u) return std::unexpected(u.error());
    auto found = u->check();
    if (!found) return std::unexpected(found.error());
    // A check that finds nothing is not an error to the updater, so it is turned into one here.
    // Every case in the table expects a failure, and an empty result must not pass as one.
    if (!*found) return fail(ErrorKind::Internal, "no release found");
    auto downloaded = u->download(**found, {});
    if (!downloaded) return std::unexpected(downloaded.error());
    // Returns the downloaded bytes, so a caller can see the whole path succeed, as the signature
    // test does at its end.
    return slurp(downloaded->path());
  }

  murla::test::TempDir dir;
  fs::path install_dir = dir / "app";
  Keypair key;
  Keypair other;
  std::string package;
  std::string signature;
  std::string other_signature;
  // Declared after dir, so it is built once dir exists, since its certificate is written into
  // dir.path(). Members are destroyed in reverse order, so the server goes before dir.
  ReleaseServer server{dir.path()};
};

}  // namespace

TEST_F(UpdaterTest, OffersOnlyANewerRelease) {
  auto u = updater(server.url("/latest.json"));
  ASSERT_TRUE(u) << u.error().message;
  auto found = u->check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.4.0");
  EXPECT_EQ((*found)->current_version, "0.3.2");
  EXPECT_EQ((*found)->notes, "Nytt");
  EXPECT_EQ((*found)->pub_date, "2025-01-31T12:00:00Z");
  EXPECT_EQ((*found)->url, server.url("/murla.tar.gz"));
  EXPECT_EQ((*found)->signature, signature);

  // None of these is offered. Equal and newer versions are skipped, "0.10.0" is compared by number
  // and not as text, and "+other" is build metadata that does not count in the order.
  for (const char* running : {"0.4.0", "0.4.1", "0.10.0", "0.4.0+other"}) {
    auto same_or_newer = updater(server.url("/latest.json"), running)->check();
    ASSERT_TRUE(same_or_newer) << running;
    EXPECT_FALSE(*same_or_newer) << running;
  }
  // A pre-release of 0.4.0 ranks below 0.4.0, so the release is offered.
  EXPECT_TRUE(*updater(server.url("/latest.json"), "0.4.0-rc.1")->check());

  // A 204 with no body means "no release", and check succeeds with nothing. A 200 with an empty
  // body is the NoRelease error in the table below.
  server.set("/latest.json", Route{204, ""});
  auto none = u->check();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
}

TEST_F(UpdaterTest, ErrorsFallIntoTheirClasses) {
  const std::string manifest = manifest_json("0.4.0", kTarget, server.url("/murla.tar.gz"), signature);
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    ErrorKind kind;
    bool config;
  };
  const std::string closed = "https://127.0.0.1:" + std::to_string(murla::testing::closed_port()) + "/latest.json";
  // The config flag separates failures that only a change of settings or release will clear from
  // ones worth retrying. A 503, a refused connection, a cut body and a package 404 or 500 are
  // retryable, while a manifest 404 is not. Package failures are Network, whereas manifest
  // failures are Http.
  const Case cases[] = {
      {"404 manifest", [&] { server.set("/latest.json", Route{404, "no"}); return check_and_download(); },
       ErrorKind::Http, true},
      {"broken JSON", [&] { server.set("/latest.json", Route{200, "{\"version\":"}); return check_and_download(); },
       ErrorKind::Json, true},
      {"503 manifest", [&] { server.set("/latest.json", Route{503, "busy"}); return check_and_download(); },
       ErrorKind::Http, false},
      {"no listener", [&] { return outcome(updater(closed)->check()); }, ErrorKind::Http, false},
      {"cut body", [&] { server.set("/latest.json", Route{200, manifest, false, true}); return check_and_download(); },
       ErrorKind::Http, false},
      {"plain-HTTP endpoint", [&] { return outcome(updater("http://127.0.0.1:1/latest.json")); },
       ErrorKind::PlainHttpEndpoint, true},
      {"endpoint not an address", [&] { return outcome(updater("latest.json")); }, ErrorKind::Url, true},
      {"plain-HTTP package", [&] { publish("0.4.0", "http://127.0.0.1:1/murla.tar.gz", signature);
         return check_and_download(); }, ErrorKind::PlainHttpEndpoint, true},
      {"missing platform", [&] {
         server.set("/latest.json", Route{200, manifest_json("0.4.0", "windows-x86_64", server.url("/x"), signature)});
         return check_and_download(); }, ErrorKind::PlatformMissing, true},
      {"bad version", [&] { publish("0.4", server.url("/murla.tar.gz"), signature); return check_and_download(); },
       ErrorKind::Version, true},
      {"empty manifest", [&] { server.set("/latest.json", Route{200, ""}); return check_and_download(); },
       ErrorKind::NoRelease, true},
      {"bad Base64 key", [&] {
         auto s = settings(server.url("/latest.json"));
         s.public_key = "not Base64";
         return outcome(Updater::build(s, "0.3.2", options())); },
       ErrorKind::Base64, true},
      {"bad Base64 signature", [&] { publish("0.4.0", server.url("/murla.tar.gz"), "%%%%");
         return check_and_download(); }, ErrorKind::Base64, true},
      {"bad signature", [&] { publish("0.4.0", server.url("/murla.tar.gz"), other_signature);
         return check_and_download(); }, ErrorKind::Signature, true},
      {"other bytes", [&] { server.set("/murla.tar.gz", Route{200, package + "x"}); return check_and_download(); },
       ErrorKind::Signature, true},
      {"package 404", [&] { server.set("/murla.tar.gz", Route{404, "gone"}); return check_and_download(); },
       ErrorKind::Network, false},
      {"package 500", [&] { server.set("/murla.tar.gz", Route{500, "oops"}); return check_and_download(); },
       ErrorKind::Network, false},
      {"no endpoints", [&] {
         auto s = settings("");
         s.endpoints.clear();
         return outcome(Updater::build(s, "0.3.2", options())); },
       ErrorKind::NoEndpoints, true},
  };
  for (const auto& c : cases) {
    // Cases change the server's routes, so without this each case would start from the previous
    // case's broken release.
    reset();  // each case starts from a good release
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << kind_name(r.error().kind) << ": " << r.error().message;
    EXPECT_EQ(is_config_error(r.error()), c.config) << c.name << ": " << r.error().message;
  }
}

TEST_F(UpdaterTest, StatusOfAManifestAnswerIsKept) {
  for (int status : {400, 404, 499, 500, 503}) {
    server.set("/latest.json", Route{status, "x"});
    auto r = updater(server.url("/latest.json"))->check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status, status);
    // Example: 404 is below 500, so it counts as configuration. 503 is not, so it counts as
    // retryable. The status itself is kept on the error either way.
    EXPECT_EQ(is_config_error(r.error()), status < 500) << status;
  }
}

TEST_F(UpdaterTest, DownloadReportsEveryChunkWithTheAnnouncedTotal) {
  auto u = updater(server.url("/latest.json"));
  auto found = *u->check();
  for (bool chunked : {false, true}) {
    // Chunked routes send the body in pieces of at most 4096 bytes: 300 000 bytes make 73 full
    // pieces and one of 992. Other routes announce the 300 000-byte length.
    server.set("/murla.tar.gz", Route{200, package, chunked});
    std::vector<std::size_t> lengths;
    std::vector<std::optional<std::uint64_t>> totals;
    auto bytes = u->download(*found, [&](std::size_t n, std::optional<std::uint64_t> total) {
      lengths.push_back(n);
      totals.push_back(total);
    });
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(slurp(bytes->path()), package);
    EXPECT_EQ(bytes->path().parent_path(), dir.path()) << "beside the installed folder";
    // Only "more than one" is asserted, since how the client splits its reads is not fixed.
    EXPECT_GT(lengths.size(), 1u) << "chunked " << chunked;
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), package.size());
    for (const auto& t : totals) {
      // Without a Content-Length the total is unknown, so every report carries no total. With one,
      // every report carries 300 000.
      if (chunked) {
        EXPECT_FALSE(t);
      } else {
        EXPECT_EQ(t, package.size());
      }
    }
  }
}

TEST_F(UpdaterTest, SecondEndpointAnswersWhenTheFirstCannot) {
  // The first endpoint is a port nothing listens on. check must move on to the second endpoint
  // rather than report the first one's failure.
  auto s = settings("https://127.0.0.1:" + std::to_string(murla::testing::closed_port()) + "/latest.json");
  s.endpoints.push_back(server.url("/latest.json"));
  mark_tree(install_dir, "0.3.2");
  auto found = Updater::build(s, "0.3.2", options())->check();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(*found);
}

TEST_F(UpdaterTest, ASignatureCountsOnlyForTheReleaseItWasMadeFor) {
  // Signatures the key really made, over the very package served, for other releases: an older
  // release served as new (replay, downgrade) or another platform's package. The trusted comment
  // names the release; nothing but the one for this release and platform is accepted.
  const auto file = dir / "murla.tar.gz";
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string comment;
  };
  const Case cases[] = {
      {"0.3.1 served as 0.4.0", "0.4.0", "Murla 0.3.1 Murla_0.3.1_linux-x86_64.tar.gz"},
      {"0.3.2 served as 9.9.9", "9.9.9", "Murla 0.3.2 Murla_0.3.2_linux-x86_64.tar.gz"},
      {"the Windows package's name", "0.4.0", "Murla 0.4.0 Murla_0.4.0_x64-setup.exe"},
      {"minisign's own comment", "0.4.0", "timestamp:1700000000\tfile:Murla_0.4.0_linux-x86_64.tar.gz"},
      {"a longer comment", "0.4.0", "Murla 0.4.0 Murla_0.4.0_linux-x86_64.tar.gz extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is signed with the release key over the file made in SetUp. Only the trusted
    // comment differs, so any refusal comes from the comment not matching the manifest's version
    // and platform.
    const std::string sig = base64_encode(key.sign(file, false, c.comment));
    publish(c.manifest_version, server.url("/murla.tar.gz"), sig);
    auto u = updater(server.url("/latest.json"));
    auto found = u->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::Signature) << found.error().message;
    EXPECT_TRUE(is_config_error(found.error()));
    EXPECT_NE(found.error().message.find("signed for another release"), std::string::npos) << found.error().message;

    // A release found before is held to its signature again at the download, before any byte.
    PendingUpdate pending;
    pending.version = c.manifest_version;
    pending.url = server.url("/murla.tar.gz");
    pending.signature = sig;
    const int before = server.hits("/murla.tar.gz");
    auto downloaded = u->download(pending, {});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().kind, ErrorKind::Signature) << downloaded.error().message;
    // An unchanged hit count shows the refusal happened before any request for the package.
    EXPECT_EQ(server.hits("/murla.tar.gz"), before);
  }
  // The one it was made for.
  reset();
  // reset publishes 0.4.0 with the SetUp signature, whose comment matches this release and
  // platform, so the whole path succeeds.
  EXPECT_TRUE(check_and_download());
}

TEST_F(UpdaterTest, OnlyAProgramInstalledFromItsPackageIsOfferedAnything) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* why;
  };
  const Case cases[] = {
      {"no marker (a build folder, /usr/bin)", [&] { fs::remove(install_dir / std::string(TREE_MARKER)); },
       "was not installed from a release package (no .update-tree in it)"},
      {"a marker of another release", [&] { mark_tree(install_dir, "0.3.1"); }, "holds release 0.3.1"},
      {"a marker that is no marker",
       [&] { murla::write_file_atomically(install_dir / std::string(TREE_MARKER), "0.3.2\n"); }, "is not a marker"},
      {"a marker without the program",
       [&] {
         murla::write_file_atomically(install_dir / std::string(TREE_MARKER), TreeMarker{"0.3.2", {"icons/a.png"}}.text());
       },
       "does not list the program \"murla\""},
      {"a file of the user's", [&] { murla::write_file_atomically(install_dir / "thesis.docx", "mine"); },
       "holds thesis.docx, which its release package did not put there"},
      {"a folder of the user's", [&] { fs::create_directories(install_dir / "photos"); }, "holds photos/"},
      {"a link", [&] { fs::create_symlink("/etc", install_dir / "etc"); }, "holds etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly installed tree holding the program and a marker that lists
    // it, then breaks it in one way.
    fs::remove_all(install_dir);
    fs::create_directories(install_dir);
    murla::write_file_atomically(install_dir / "murla", "#!/bin/sh\n");
    mark_tree(install_dir, "0.3.2");
    c.arrange();
    // The updater() helper is not used here because it would rewrite the marker and undo what
    // arrange just did. Building still succeeds, and only installable reports the problem.
    auto u = Updater::build(settings(server.url("/latest.json")), "0.3.2", options());
    ASSERT_TRUE(u);
    auto why = u->installable();
    ASSERT_FALSE(why);
    EXPECT_EQ(why.error().kind, ErrorKind::Installer);
    EXPECT_NE(why.error().message.find(c.why), std::string::npos) << why.error().message;
    const int before = server.hits("/latest.json");
    // check returns "nothing to offer" instead of an error, so a program that cannot be replaced
    // in place stays quiet. It does not even fetch the manifest.
    auto found = u->check();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(*found) << "nothing is offered";
    EXPECT_EQ(server.hits("/latest.json"), before) << "nor asked for";
  }
}

namespace {

constexpr std::uint64_t MiB = 1 << 20;

struct Peaks {
  std::uint64_t resident = 0;  // the most memory in use at once
  std::uint64_t address = 0;   // the most address space taken, touched or not
};

// This process's peaks; ctest runs each test in a process of its own.
Peaks peaks() {
  Peaks p;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Values in /proc/self/status are in kB. stoull skips the spaces after the colon and stops at
    // " kB", and the result is scaled to bytes.
    auto kib = [&] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
    // VmHWM and VmPeak are high-water marks that never fall, so after minus before is how far the
    // download raised the peak.
    if (line.starts_with("VmHWM:")) p.resident = kib();
    if (line.starts_with("VmPeak:")) p.address = kib();
  }
  return p;
}

}  // namespace

// A package body without end (chunked) or announced far beyond the limit is refused, and the
// download's memory does not grow with it: it goes to a file, in pieces.
class UnboundedPackage : public UpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnboundedPackage, IsRefusedWithBoundedMemory) {
  const bool announced = GetParam();
  Route endless{200, ""};
  endless.generated = 160 * MiB;
  if (announced) endless.announced = 1024 * MiB;
  server.set("/murla.tar.gz", endless);
  auto u = updater(server.url("/latest.json"));
  ASSERT_TRUE(u);
  auto found = u->check();
  ASSERT_TRUE(found && *found);
  // A second updater with an 8 MiB limit does the download, while the first, with default options,
  // only finds the release.
  Options small = options();
  small.package_limit = 8 * MiB;
  auto limited = Updater::build(settings(server.url("/latest.json")), "0.3.2", small);

  const Peaks before = peaks();
  std::uint64_t reported = 0;
  auto r = limited->download(**found, [&](std::size_t n, std::optional<std::uint64_t>) { reported += n; });
  const Peaks after = peaks();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Network) << r.error().message;
  // The expected numbers are 1024 MiB = 1 073 741 824 bytes announced, and the 8 MiB limit = 8 388
  // 608 bytes.
  EXPECT_NE(r.error().message.find(announced ? "would be 1073741824 bytes" : "longer than the 8388608 bytes allowed"),
            std::string::npos)
      << r.error().message;
  // Progress reports stop at the limit, so no more than 8 MiB is counted before the download is
  // refused.
  EXPECT_LE(reported, 8 * MiB);
  // The body may run to 160 MiB, yet resident memory must grow by less than 32 MiB, which holds
  // only if the body is not kept in memory.
  EXPECT_LT(after.resident - before.resident, 32 * MiB);
  // Each new thread may reserve an allocator arena (64 MiB of address space).
  EXPECT_LT(after.address - before.address, 256 * MiB);
  // A refused download must leave no file starting with ".app." beside the installed folder.
  EXPECT_TRUE(beside_install().empty()) << "the partial package is removed";
}

// false runs the body without an announced length, and true runs the one announced far beyond the
// limit.
INSTANTIATE_TEST_SUITE_P(Body, UnboundedPackage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverAnnounced" : "Endless"; });
