/*
 * Tests the model downloader and the llama.cpp release installer against local HTTP servers. It
 * covers complete downloads, each way a download can fail and the text it reports, stalled
 * transfers, part-file naming, the catalogue entries, and the digest and unpack checks on a
 * release archive. A suite-wide fixture starts one secure and one plain server before any test
 * runs. Each test picks a route by its path to get a known body, status, redirect or dropped
 * connection. Bodies come from a fixed byte pattern, so a downloaded file can be compared byte for
 * byte, and the release route serves whatever set_release last stored.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "loopback_server.hpp"
#if MURLA_TEST_HTTPS
#include <openssl/evp.h>
#endif
#include "models/sha256.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/models/download.hpp"
#include "raw_server.hpp"
#include "temp_dir.hpp"
#include "test_archive.hpp"

namespace fs = std::filesystem;
using namespace murla::models;
using murla::testing::LoopbackServer;
using murla::test::TempDir;

namespace {

// Progress reports in the first test fall on multiples of this size.
constexpr std::uint64_t MiB = 1024 * 1024;

// Byte i is (i*31 + i/4093 + salt) mod 256. For example, i = 1 with salt 0 gives 31. The i/4093
// term shifts the sequence every 4093 bytes, so a repeated or misplaced chunk does not compare
// equal. A different salt gives a different body of the same length.
std::string pattern(std::size_t n, char salt = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4093 + salt) & 0xff);
  return s;
}

// Returns the SHA-256 of data as lowercase hex and serves as the expected digest of a release
// archive. In HTTPS builds it is computed by OpenSSL, apart from the project's own Sha256.
std::string sha256_hex(std::string_view data) {
#if !MURLA_TEST_HTTPS
  // No OpenSSL here: the system's own digest, checked against known values in ModelFiles below.
  murla::models::Sha256 sha;
  sha.update(data);
  return sha.hex_digest();
#else
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fills md and sets len to the digest length, so the loop below emits exactly that
  // many bytes as two hex digits each.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
#endif
}

// An unreadable file becomes the text "<missing>", so comparisons fail instead of throwing.
std::string read(const fs::path& p) { return murla::read_file(p).value_or("<missing>"); }

// One HTTPS and one plain HTTP server for the whole suite (both plain where the build has no HTTPS
// test server, so everything but the transport is still tried):
//   /file/N      N bytes
//   /drop/N      announces N bytes, sends half, then drops the connection
//   /status/N    answers status N
//   /to-http/N   redirects to the plain server's /file/N
//   /release     whatever release_body holds
class Downloads : public ::testing::Test {
protected:
  // Runs once before the suite's tests. Every route is registered before either server is started.
  static void SetUpTestSuite() {
    plain_ = std::make_unique<LoopbackServer>();
#if MURLA_TEST_HTTPS
    // The certificate lives in its own temporary folder, which TearDownTestSuite removes only
    // after both servers are gone.
    certs_ = std::make_unique<TempDir>();
    cert_ = murla::testing::make_test_certificate(certs_->path());
    secure_ = std::make_unique<LoopbackServer>(cert_);
#else
    secure_ = std::make_unique<LoopbackServer>();
#endif
    // The /file, /drop and /status routes are the same on both servers.
    for (auto* s : {plain_.get(), secure_.get()}) {
      s->server().Get(R"(/file/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // The captured digits give N, and the body is pattern(N) with its length as
        // Content-Length.
        res.set_content(pattern(std::stoul(req.matches[1])), "application/octet-stream");
      });
      s->server().Get(R"(/drop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const std::size_t n = std::stoul(req.matches[1]);
        // The provider announces n bytes but writes only the first n/2 on its first call and
        // returns false on any later call, which ends the response early. For n = 885098 the
        // client gets 442549 bytes, matching the "442549 bytes remaining" text in the failure
        // test.
        res.set_content_provider(n, "application/octet-stream",
                                 [n](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;
                                   const std::string half = pattern(n / 2);
                                   return sink.write(half.data(), half.size());
                                 });
      });
      s->server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // Any status code can be requested, and it comes with a short text body.
        res.status = std::stoi(req.matches[1]);
        res.set_content("no such file", "text/plain");
      });
    }
    // Exists only on the secure server and points at the plain server's /file/N, so a redirect
    // that drops HTTPS can be observed.
    secure_->server().Get(R"(/to-http/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(plain_->url("/file/" + req.matches[1].str()), 302);
    });
    secure_->server().Get("/release", [](const httplib::Request&, httplib::Response& res) {
      // The handler reads release_body_ under the same mutex set_release takes, since the test
      // thread may change it between requests.
      std::lock_guard lock(release_mutex_);
      res.set_content(release_body_, "application/octet-stream");
    });
    plain_->start();
    secure_->start();
  }
  // The servers go first, then the certificate folder they were using.
  static void TearDownTestSuite() {
    secure_.reset();
    plain_.reset();
    certs_.reset();
  }

  // Stream options for every download in the suite; in HTTPS builds they add the generated test
  // certificate as a trusted CA.
  static murla::http::StreamOptions transport() {
    murla::http::StreamOptions o;
#if MURLA_TEST_HTTPS
    o.extra_ca_file = cert_.cert_file;
#endif
    return o;
  }
  // Addresses the secure server; tests that need the plain one call plain_ directly.
  static std::string url(std::string_view path) { return secure_->url(path); }
  static void set_release(std::string body) {
    std::lock_guard lock(release_mutex_);
    release_body_ = std::move(body);
  }

  // A fresh temporary folder for each test.
  TempDir dir;

  static inline std::unique_ptr<TempDir> certs_;
#if MURLA_TEST_HTTPS
  static inline murla::testing::TestCertificate cert_;
#endif
  static inline std::unique_ptr<LoopbackServer> plain_;
  static inline std::unique_ptr<LoopbackServer> secure_;
  static inline std::mutex release_mutex_;
  static inline std::string release_body_;
};

}  // namespace

// Progress is reported at each whole 4 MiB reached and once at the end. 9 MiB therefore gives 4, 8
// and 9 MiB, while 885098 bytes, below 4 MiB, gives only the final report.
TEST_F(Downloads, ACompleteFileTakesItsNameWithOneReportPer4MiBAndOneAtTheEnd) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> reports;
  };
  const Case cases[] = {
      {9 * MiB, {4 * MiB, 8 * MiB, 9 * MiB}},
      {885'098, {885'098}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string address = url("/file/" + std::to_string(c.size));
    const ModelInfo info{"ggml-silero-v5.1.2.bin", address, c.size};
    const fs::path target = model_path(info, dir.path());
    // An older file with the model's name is already in place and must be replaced by the
    // download.
    dir.file("ggml-silero-v5.1.2.bin", "an older copy");
    std::vector<std::uint64_t> reports;
    auto r = download_model(info, target, [&](std::uint64_t n) { reports.push_back(n); }, std::nullopt, transport());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(reports, c.reports);
    // EXPECT_TRUE on == keeps a failure from printing both multi-megabyte bodies.
    EXPECT_TRUE(read(target) == pattern(c.size));
    EXPECT_TRUE(is_installed(info, dir.path()));
    // The part file is named by replacing the model's extension with ".part".
    EXPECT_FALSE(fs::exists(dir / "ggml-silero-v5.1.2.part"));
  }
}

// In each case the existing file must survive untouched. The cases are a 404, a body shorter than
// the catalogue size, a body one byte longer, a redirect from HTTPS to plain HTTP, and a
// connection dropped halfway.
TEST_F(Downloads, AFailedDownloadLeavesTheOlderFileAndSaysWhy) {
  const auto plain_file = plain_->url("/file/100");
  struct Case {
    const char* path;
    std::string_view file_name;
    std::uint64_t size;
    std::string text;
    bool part_stays;
  };
  // /file/442549 serves half the expected 885098 bytes and /file/885099 one byte too many; both
  // give the same incomplete-download message.
  const Case cases[] = {
      {"/status/404", "ggml-nb-whisper-large-q5_0.bin", 1'081'140'203,
       "Serveren svarte 404 for ggml-nb-whisper-large-q5_0.bin", false},
      {"/file/442549", "ggml-silero-v5.1.2.bin", 885'098,
       "Nedlastingen av ggml-silero-v5.1.2.bin ble avbrutt før filen var komplett", false},
      {"/file/885099", "ggml-silero-v5.1.2.bin", 885'098,
       "Nedlastingen av ggml-silero-v5.1.2.bin ble avbrutt før filen var komplett", false},
      {"/to-http/100", "ggml-silero-v5.1.2.bin", 100,
       "Nettverksfeil: Redirect to a non-HTTPS address refused: " + plain_file, false},
      {"/drop/885098", "ggml-silero-v5.1.2.bin", 885'098,
       "Nettverksfeil: transfer closed with 442549 bytes remaining to read", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string address = url(c.path);
    const ModelInfo info{c.file_name, address, c.size};
    const fs::path target = model_path(info, dir.path());
    const fs::path part = part_path(target);
    // Clears any part file from an earlier case so part_stays reflects this case alone.
    fs::remove(part);
    dir.file(std::string(c.file_name), "an older copy");
    std::vector<std::uint64_t> reports;
    auto r = download_model(info, target, [&](std::uint64_t n) { reports.push_back(n); }, std::nullopt, transport());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // Only the dropped connection leaves its part file here; the other cases leave none.
    EXPECT_EQ(fs::exists(part), c.part_stays);
    EXPECT_EQ(read(target), "an older copy");
    // Every expected size here is under 4 MiB, so the only report would have been the final one,
    // and a failed download never reaches it.
    EXPECT_TRUE(reports.empty());
  }

  // The next attempt starts from byte 0 over the "part" file left behind.
  const std::string address = url("/file/885098");
  const ModelInfo vad{"ggml-silero-v5.1.2.bin", address, 885'098};
  // The part file left by the dropped-connection case.
  ASSERT_TRUE(fs::exists(dir / "ggml-silero-v5.1.2.part"));
  // Downloading over that leftover part file still yields the whole file.
  ASSERT_TRUE(download_model(vad, dir / "ggml-silero-v5.1.2.bin", [](std::uint64_t) {}, std::nullopt, transport()));
  EXPECT_FALSE(fs::exists(dir / "ggml-silero-v5.1.2.part"));
  EXPECT_TRUE(read(dir / "ggml-silero-v5.1.2.bin") == pattern(885'098));
}

// The target's folder does not exist, so creating the part file fails before anything is written.
TEST_F(Downloads, APartFileThatCannotBeWrittenIsAnIoError) {
  const std::string address = url("/file/100");
  const ModelInfo info{"model.bin", address, 100};
  auto r = download_model(info, dir / "missing-folder/model.bin", [](std::uint64_t) {}, std::nullopt, transport());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<DownloadError::Io>());
#ifdef _WIN32
  // The system's own text for a missing folder (ERROR_PATH_NOT_FOUND).
  const std::string missing = murla::os_error_text(std::error_code(3, std::system_category()));
#else
  const std::string missing = "No such file or directory (os error 2)";
#endif
  // The chain form gives the OS text twice: once in the Io error's own message and once from the
  // error it wraps, the same shape as the Io case in DownloadError's test.
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Kunne ikke skrive modellfilen: " + missing + ": " + missing);
}

// Checks three formats of each variant: display with "{}", the cause chain with "{:#}", and a
// debug form with "{:?}". Only Io wraps another error, so only its chain is longer than its
// display. Truncated with an empty file name leaves a double space in the text.
TEST(DownloadError, DisplayChainAndDebugForms) {
  struct Case {
    DownloadError error;
    std::string display, chain, debug;
  };
  const Case cases[] = {
      {DownloadError::Network{"Could not resolve host: huggingface.co"},
       "Nettverksfeil: Could not resolve host: huggingface.co", "Nettverksfeil: Could not resolve host: huggingface.co",
       R"(Network("Could not resolve host: huggingface.co"))"},
      {DownloadError::Status{404, "ggml-nb-whisper-large-q5_0.bin"},
       "Serveren svarte 404 for ggml-nb-whisper-large-q5_0.bin", "Serveren svarte 404 for ggml-nb-whisper-large-q5_0.bin",
       R"(Status(404, "ggml-nb-whisper-large-q5_0.bin"))"},
      {DownloadError::Truncated{""}, "Nedlastingen av  ble avbrutt før filen var komplett",
       "Nedlastingen av  ble avbrutt før filen var komplett", R"(Truncated(""))"},
      {DownloadError::Io{murla::Error("No space left on device (os error 28)")},
       "Kunne ikke skrive modellfilen: No space left on device (os error 28)",
       "Kunne ikke skrive modellfilen: No space left on device (os error 28): No space left on device (os error 28)",
       R"x(Io("No space left on device (os error 28)"))x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:#}", c.error), c.chain);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
}

// Each known digest is fed in pieces of 7, 63 and 65536 bytes, so 64-byte block boundaries fall
// inside pieces, one byte short of them, and inside one large piece. The empty input makes no
// update call at all.
TEST(Sha256, KnownDigestsFedInPiecesOfAnySize) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{7}, std::size_t{63}, std::size_t{65536}}) {
      SCOPED_TRACE(std::to_string(c.data.size()) + " bytes in pieces of " + std::to_string(piece));
      murla::models::Sha256 sha;
      for (std::size_t at = 0; at < c.data.size(); at += piece)
        sha.update(std::span(c.data).subspan(at, std::min(piece, c.data.size() - at)));
      EXPECT_EQ(sha.hex_digest(), c.digest);
    }
  }
}

// A download that stops making progress, at any stage, ends with the network error.
TEST_F(Downloads, AStalledDownloadEndsWithTheNetworkError) {
  using murla::testing::RawServer;
  // A raw server scripts the bytes exactly, which the loopback servers cannot do for a half-sent
  // response.
  struct Case {
    const char* name;
    std::string head;     // sent at once after the request
    std::string trickle;  // then every 100 ms until the client hangs up
    std::string text;
    bool part_stays;
  };
  // In the first case the body starts with 10 of 1000 bytes and then nothing comes, so the idle
  // limit fires and the started part file stays. In the second case header lines keep arriving
  // every 100 ms, so bytes still flow but no full response arrives within the limit, and no part
  // file is made.
  const Case cases[] = {
      {"the body stops", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", "",
       "Nettverksfeil: Operation timed out: nothing received for 500 milliseconds", true},
      {"header lines one at a time", "HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n",
       "Nettverksfeil: Operation timed out: no complete response within 500 milliseconds", false},
  };
  murla::http::StreamOptions options = transport();
  // 500 ms is far below the server's 10 s trickle, so the client always gives up first.
  options.step_limit = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawServer::Connection& connection) {
      connection.read_request();
      // send fails when the client is already gone; only then is the trickle skipped.
      if (connection.send(c.head)) connection.trickle(c.trickle, std::chrono::milliseconds(100), std::chrono::seconds(10));
    });
    const std::string address = server.url("/file");
    const ModelInfo info{"ggml-silero-v5.1.2.bin", address, 1000};
    const fs::path target = model_path(info, dir.path());
    fs::remove(part_path(target));
    auto r = download_model(info, target, [](std::uint64_t) {}, std::nullopt, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(fs::exists(part_path(target)), c.part_stays);
    EXPECT_FALSE(fs::exists(target));
  }
}

// A model counts as installed only when a regular file of exactly the catalogue size is at its
// path. A file one byte short does not count, and neither does a folder, or a link to one, of that
// name.
TEST(ModelFiles, InstalledOnlyAtTheExactSizeAndPartNamesReplaceTheExtension) {
  TempDir dir;
  const ModelInfo info{"ggml-silero-v5.1.2.bin", "https://127.0.0.1/unused", 10};
  EXPECT_EQ(model_path(info, dir.path()), dir / "ggml-silero-v5.1.2.bin");
  EXPECT_FALSE(is_installed(info, dir.path()));  // missing
  dir.file("ggml-silero-v5.1.2.bin", "123456789");
  EXPECT_FALSE(is_installed(info, dir.path()));  // one byte short
  dir.file("ggml-silero-v5.1.2.bin", "1234567890");
  EXPECT_TRUE(is_installed(info, dir.path()));
  fs::remove(dir / "ggml-silero-v5.1.2.bin");
#ifdef _WIN32
  fs::create_directory(dir / "ggml-silero-v5.1.2.bin");  // links need a privilege there
#else
  fs::create_directory_symlink(dir.path(), dir / "ggml-silero-v5.1.2.bin");
#endif
  EXPECT_FALSE(is_installed(info, dir.path()));  // a folder of that name

  const std::pair<const char*, const char*> names[] = {
      {"ggml-silero-v5.1.2.bin", "ggml-silero-v5.1.2.part"},
      {"Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "Qwen3-4B-Instruct-2507-Q4_K_M.part"},
      {"b10909.zip", "b10909.part"},
      {"b12110.tar.gz", "b12110.tar.part"},
  };
  // Only the last extension is replaced, so "b12110.tar.gz" becomes "b12110.tar.part".
  for (auto [name, part] : names) EXPECT_EQ(part_path(dir / name), dir / part) << name;
}

// Every catalogue URL is the configured hub base followed by its fixed path.
TEST(Catalogue, EveryFileHasItsNameAddressAndSize) {
  const std::string hub = MURLA_TEST_MODEL_HUB_URL;
  struct Case { const ModelInfo* model; const char* file_name; const char* path; std::uint64_t size; } cases[] = {
      {&WHISPER_LARGE, "ggml-nb-whisper-large-q5_0.bin", "/NbAiLab/nb-whisper-large/resolve/main/ggml-model-q5_0.bin",
       1'081'140'203},
      {&WHISPER_MEDIUM, "ggml-nb-whisper-medium-q5_0.bin",
       "/NbAiLab/nb-whisper-medium/resolve/main/ggml-model-q5_0.bin", 539'212'484},
      {&WHISPER_SMALL, "ggml-nb-whisper-small-q5_0.bin", "/NbAiLab/nb-whisper-small/resolve/main/ggml-model-q5_0.bin",
       175'209'680},
      {&VAD_MODEL, "ggml-silero-v5.1.2.bin", "/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin", 885'098},
      {&LANGUAGE_MODEL, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
       "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2'497'281'120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.model->file_name, c.file_name);
    EXPECT_EQ(c.model->url, hub + c.path) << c.file_name;
    EXPECT_EQ(c.model->size, c.size) << c.file_name;
  }
  // speech_model_info hands back the catalogue objects themselves, compared here by address.
  EXPECT_EQ(&speech_model_info(murla::SpeechModel::large), &WHISPER_LARGE);
  EXPECT_EQ(&speech_model_info(murla::SpeechModel::medium), &WHISPER_MEDIUM);
  EXPECT_EQ(&speech_model_info(murla::SpeechModel::small), &WHISPER_SMALL);
}

// Skipped when the build is configured for another release; otherwise the tag, archive, executable
// path, size and digest are fixed per platform.
TEST(Catalogue, TheReleaseIsThePinnedBuild) {
  if (!MURLA_TEST_LLAMA_RELEASE_IS_DEFAULT) GTEST_SKIP() << "the build names another llama.cpp release";
  const std::string page = MURLA_TEST_RELEASE_PAGE_URL;
#ifdef _WIN32
  EXPECT_EQ(LLAMA_RELEASE.tag, "b10909");
  EXPECT_EQ(LLAMA_RELEASE.archive_url,
            page + "/ggml-org/llama.cpp/releases/download/b10909/llama-b10909-bin-win-vulkan-x64.zip");
  EXPECT_EQ(LLAMA_RELEASE.archive_suffix, "zip");
  EXPECT_EQ(LLAMA_RELEASE.executable, "llama-server.exe");
  EXPECT_EQ(LLAMA_RELEASE.archive_size, 31'667'126u);
  EXPECT_EQ(LLAMA_RELEASE.archive_sha256, "96b2efab6e6b0498d5d4809a30b7981868be8a1ada9cd76b92f3b1f1fdba4772");
#else
  EXPECT_EQ(LLAMA_RELEASE.tag, "b12110");
  EXPECT_EQ(LLAMA_RELEASE.archive_url,
            page + "/ggml-org/llama.cpp/releases/download/b12110/llama-b12110-bin-ubuntu-vulkan-x64.tar.gz");
  EXPECT_EQ(LLAMA_RELEASE.archive_suffix, "tar.gz");
  EXPECT_EQ(LLAMA_RELEASE.executable, "llama-b12110/llama-server");
  EXPECT_EQ(LLAMA_RELEASE.archive_size, 35'858'360u);
  EXPECT_EQ(LLAMA_RELEASE.archive_sha256, "a5d741940956ec62e8783aee7e5a4c7c761af867d6f027c3277a51e1a3ac59b0");
#endif
}

// For each archive format, a real archive with the executable and a library is served from
// /release. Four installs follow: one with the wrong digest, one naming an executable the archive
// lacks, a good one, and a repeat with an unreachable address.
TEST_F(Downloads, TheReleaseIsInstalledOnlyFromAnArchiveWithItsDigest) {
  using murla::test::ArchiveEntry;
  using Type = ArchiveEntry::Type;
  struct Format {
    murla::test::ArchiveFormat format;
    std::string_view suffix;
    std::string_view executable;
  };
  const Format formats[] = {
      {murla::test::ArchiveFormat::tar_gz, "tar.gz", "llama-b1/llama-server"},
      {murla::test::ArchiveFormat::zip, "zip", "llama-server.exe"},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.suffix);
    TempDir data;
    const fs::path models = data / "models";
    const fs::path folder = data / "llama/b1";
    const fs::path archive_path = data / ("release." + std::string(f.suffix));
    const std::string exe(f.executable);
    murla::test::write_archive(archive_path, f.format,
                               {{Type::file, exe, "#!/bin/sh\n", 0755}, {Type::file, "libggml.so", "lib"}});
    const std::string archive = read(archive_path);
    set_release(archive);
    const std::string address = url("/release");
    const std::string digest = sha256_hex(archive);
    std::vector<std::pair<float, std::string>> reports;
    auto progress = [&](float fraction, std::string_view label) { reports.emplace_back(fraction, label); };

    // Same size, another digest: refused before anything is unpacked.
    const std::string other_digest = sha256_hex("something else");
    // Same size as the real archive, but another digest, so it is rejected after download and
    // before unpacking. The llama folder is left empty.
    LlamaRelease wrong{"b1", address, f.suffix, f.executable, archive.size(), other_digest};
    auto refused = install_llama_release(models, progress, wrong, transport());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Nedlastingen av llama.cpp ble avbrutt før filen var komplett");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(data / "llama"));

    // An archive without the server.
    LlamaRelease no_server{"b1", address, f.suffix, "bin/llama-server", archive.size(), digest};
    auto missing = install_llama_release(models, progress, no_server, transport());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "llama-server manglet i arkivet");
    // Clears the release folder before the good install.
    fs::remove_all(folder);

    reports.clear();
    LlamaRelease right{"b1", address, f.suffix, f.executable, archive.size(), digest};
    auto installed = install_llama_release(models, progress, right, transport());
    ASSERT_TRUE(installed) << installed.error().chain();
    EXPECT_EQ(*installed, folder / exe);
    EXPECT_EQ(read(folder / exe), "#!/bin/sh\n");
#ifndef _WIN32
    // The executable keeps its owner execute bit from the archive's 0755 mode.
    EXPECT_NE(fs::status(folder / exe).permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
    // The downloaded archive is not kept next to the unpacked release.
    EXPECT_FALSE(fs::exists(data / ("llama/b1." + std::string(f.suffix))));
    // The whole install sends exactly one progress report: 1.0 with the label "llama.cpp".
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (std::pair<float, std::string>{1.0f, "llama.cpp"}));

    // Installed: the server is used as it is, even with the rest of the release gone and the
    // release page unreachable.
    fs::remove(folder / "libggml.so");
    // Port 1 and a size of 1 would make any download fail, so success shows the existing
    // executable is returned without a request. Missing library files do not trigger a reinstall.
    LlamaRelease unreachable{"b1", "https://127.0.0.1:1/release", f.suffix, f.executable, 1, digest};
    reports.clear();
    auto again = install_llama_release(models, progress, unreachable, transport());
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(*again, folder / exe);
    EXPECT_TRUE(reports.empty());
  }
}

// Each case is an archive whose digest and size match, yet unpacking fails after the server's
// bytes were written or while they were being written. Neither the server nor the ".unpack" folder
// may remain.
TEST_F(Downloads, AnUnpackCutShortLeavesNoServerBehind) {
  using murla::test::ArchiveEntry;
  using murla::test::ArchiveFormat;
  using Type = ArchiveEntry::Type;
  // A 1 MiB server body with salt 7, large enough that a halved compressed stream ends inside it.
  const std::string server = pattern(1 << 20, 7);
  const std::string tar_exe = "llama-b1/llama-server";
  struct Case {
    const char* what;
    ArchiveFormat format;
    std::string_view suffix, executable;
    std::string archive;
  };
  std::vector<Case> cases;
  for (auto [format, suffix, exe] : {std::tuple{ArchiveFormat::zip, "zip", "llama-server.exe"},
                                     std::tuple{ArchiveFormat::tar_gz, "tar.gz", "llama-b1/llama-server"}}) {
    TempDir scratch;
    const fs::path p = scratch / ("a." + std::string(suffix));
    // The server is whole on disk before the unpack fails.
    murla::test::write_archive(p, format, {{Type::file, exe, server, 0755}, {Type::file, "../evil.txt", "evil"}});
    cases.push_back({"an entry refused after the server", format, suffix, exe, read(p)});
  }
  {
    // The compressed stream ends in the middle of the server, as a download cut short would.
    std::string whole = murla::test::archive_detail::tar_gz({{Type::file, tar_exe, server, 0755}});
    // Cut to half its compressed length; the digest below is taken of this truncated archive, so
    // only the unpack can fail.
    cases.push_back({"cut short in the server", ArchiveFormat::tar_gz, "tar.gz", tar_exe, whole.substr(0, whole.size() / 2)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " in " + std::string(c.suffix));
    TempDir data;
    const fs::path models = data / "models";
    const fs::path folder = data / "llama/b1";
    set_release(c.archive);
    auto progress = [](float, std::string_view) {};
    const std::string address = url("/release"), digest = sha256_hex(c.archive);
    const LlamaRelease release{"b1", address, c.suffix, c.executable, c.archive.size(), digest};

    auto failed = install_llama_release(models, progress, release, transport());
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(folder / c.executable));
    EXPECT_FALSE(fs::exists(data / "llama/b1.unpack"));
    // The next start does not take a server from the failed unpack.
    auto again = install_llama_release(models, progress, release, transport());
    // A second install with the same release must also fail; on success the returned path is
    // printed.
    EXPECT_FALSE(again) << again.value();
  }
}

// Leftovers of a killed unpack: a half-written server in "b1.unpack" and a "b1" folder holding
// only a stale file. A good install replaces "b1" as a whole and removes the ".unpack" folder.
TEST_F(Downloads, WhatAKilledUnpackLeftIsReplaced) {
  using murla::test::ArchiveEntry;
  using Type = ArchiveEntry::Type;
  TempDir data;
  const fs::path llama = data / "llama";
  // A server cut short in the folder a killed unpack was writing, and a release folder without
  // the server.
  fs::create_directories(llama / "b1.unpack");
  data.file("llama/b1.unpack/llama-server.exe", "MZ half");
  fs::create_directories(llama / "b1");
  data.file("llama/b1/stale.txt", "from an older unpack");

  const fs::path archive_path = data / "release.zip";
  murla::test::write_archive(archive_path, murla::test::ArchiveFormat::zip,
                             {{Type::file, "llama-server.exe", "MZ whole server", 0755}});
  const std::string archive = read(archive_path);
  set_release(archive);
  const std::string address = url("/release"), digest = sha256_hex(archive);
  const LlamaRelease release{"b1", address, "zip", "llama-server.exe", archive.size(), digest};
  auto installed = install_llama_release(data / "models", [](float, std::string_view) {}, release, transport());
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(read(llama / "b1/llama-server.exe"), "MZ whole server");
  EXPECT_FALSE(fs::exists(llama / "b1/stale.txt"));
  EXPECT_FALSE(fs::exists(llama / "b1.unpack"));
}
