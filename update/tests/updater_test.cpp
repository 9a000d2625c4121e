// The updater against a release server on 127.0.0.1 over HTTPS: the check, the error classes, the
// download with its chunk reports and the signature check before anything is handed out.

#include <gtest/gtest.h>

#include <numeric>

#include "support/release_kit.hpp"
#include "temp_dir.hpp"

using namespace murla::update;
using murla::update::test::Keypair;
using murla::update::test::manifest_json;
using murla::update::test::ReleaseServer;
using Route = ReleaseServer::Route;

namespace {

constexpr const char* kTarget = "linux-x86_64";

// Only the error of a result matters to the classification.
template <class T>
Result<std::string> outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string();
}

class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    key = Keypair::make(dir.path(), "release");
    other = Keypair::make(dir.path(), "other");
    package.resize(300'000);
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) >> 3);
    const auto file = dir.file("murla.tar.gz", package);
    signature = base64_encode(key.sign(file));
    other_signature = base64_encode(other.sign(file));
    reset();
  }

  // A good release on the server.
  void reset() {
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

  Result<Updater> updater(const std::string& endpoint, std::string_view running = "0.3.2") const {
    return Updater::build(settings(endpoint), running, server.options());
  }

  // Check, then download, as the program does.
  Result<std::string> check_and_download() const {
    auto u = updater(server.url("/latest.json"));
    if (!u) return std::unexpected(u.error());
    auto found = u->check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(ErrorKind::Internal, "no release found");
    return u->download(**found, {});
  }

  murla::test::TempDir dir;
  Keypair key;
  Keypair other;
  std::string package;
  std::string signature;
  std::string other_signature;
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

  for (const char* running : {"0.4.0", "0.4.1", "0.10.0", "0.4.0+other"}) {
    auto same_or_newer = updater(server.url("/latest.json"), running)->check();
    ASSERT_TRUE(same_or_newer) << running;
    EXPECT_FALSE(*same_or_newer) << running;
  }
  EXPECT_TRUE(*updater(server.url("/latest.json"), "0.4.0-rc.1")->check());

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
         return outcome(Updater::build(s, "0.3.2", server.options())); },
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
         return outcome(Updater::build(s, "0.3.2", server.options())); },
       ErrorKind::NoEndpoints, true},
  };
  for (const auto& c : cases) {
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
    EXPECT_EQ(is_config_error(r.error()), status < 500) << status;
  }
}

TEST_F(UpdaterTest, DownloadReportsEveryChunkWithTheAnnouncedTotal) {
  auto u = updater(server.url("/latest.json"));
  auto found = *u->check();
  for (bool chunked : {false, true}) {
    server.set("/murla.tar.gz", Route{200, package, chunked});
    std::vector<std::size_t> lengths;
    std::vector<std::optional<std::uint64_t>> totals;
    auto bytes = u->download(*found, [&](std::size_t n, std::optional<std::uint64_t> total) {
      lengths.push_back(n);
      totals.push_back(total);
    });
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, package);
    EXPECT_GT(lengths.size(), 1u) << "chunked " << chunked;
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), package.size());
    for (const auto& t : totals) {
      if (chunked) {
        EXPECT_FALSE(t);
      } else {
        EXPECT_EQ(t, package.size());
      }
    }
  }
}

TEST_F(UpdaterTest, SecondEndpointAnswersWhenTheFirstCannot) {
  auto s = settings("https://127.0.0.1:" + std::to_string(murla::testing::closed_port()) + "/latest.json");
  s.endpoints.push_back(server.url("/latest.json"));
  auto found = Updater::build(s, "0.3.2", server.options())->check();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(*found);
}
