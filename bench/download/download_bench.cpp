// 1 GiB from a loopback server (plain HTTP and HTTPS) through download_model, side by side with
// the curl command line tool writing the same bytes to a file. download_model flushes its file to
// disk before the rename, so curl's time includes an fsync of its output too. The server runs in
// a child process, so our peak memory is the client's alone. Prints the ratios and memory last.

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback_server.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/models/download.hpp"
#include "murla/core/uuid.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::size_t kPiece = 1 << 20;

struct Setup {
  fs::path disk_dir;
  fs::path memory_dir;
  murla::testing::TestCertificate cert;
  pid_t server = -1;
  int http_port = 0;
  int https_port = 0;
};
Setup setup;

double max_rss_mib(const rusage& ru) { return static_cast<double>(ru.ru_maxrss) / 1024.0; }

// The servers live in a child process made before any thread exists.
void start_servers() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid > 0) {
    ::close(fds[1]);
    int ports[2] = {0, 0};
    if (::read(fds[0], ports, sizeof ports) != sizeof ports) std::abort();
    ::close(fds[0]);
    setup.server = pid;
    setup.http_port = ports[0];
    setup.https_port = ports[1];
    return;
  }
  ::close(fds[0]);
  static const std::string piece = [] {
    std::string s(kPiece, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
  }();
  auto serve = [](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSize, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t n = std::min<std::size_t>(length, kPiece - offset % kPiece);
                                 return sink.write(piece.data() + offset % kPiece, n);
                               });
    });
  };
  murla::testing::LoopbackServer plain;
  murla::testing::LoopbackServer secure(setup.cert);
  serve(plain.server());
  serve(secure.server());
  plain.start();
  secure.start();
  int ports[2] = {plain.port(), secure.port()};
  if (::write(fds[1], ports, sizeof ports) != sizeof ports) std::_Exit(1);
  ::close(fds[1]);
  ::pause();  // until the parent ends us
  std::_Exit(0);
}

std::string url(bool https) {
  return fmt::format("{}://127.0.0.1:{}/big", https ? "https" : "http", https ? setup.https_port : setup.http_port);
}

void fsync_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

enum class Place { memory, disk };

const fs::path& folder(Place place) { return place == Place::memory ? setup.memory_dir : setup.disk_dir; }

void BM_Ours(benchmark::State& state, bool https, Place place) {
  const std::string address = url(https);
  const murla::models::ModelInfo info{"bench.bin", address, kSize};
  murla::http::StreamOptions transport;
  transport.extra_ca_file = setup.cert.cert_file;
  const fs::path target = folder(place) / "ours.bin";
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto r = murla::models::download_model(info, target, [](std::uint64_t) {}, std::nullopt, transport);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_MiB"] = max_rss_mib(after);
  state.counters["rss_growth_MiB"] = max_rss_mib(after) - max_rss_mib(before);
}

// curl runs under /usr/bin/time, whose report of its child's peak memory is curl's own (a child
// spawned from here would inherit this process's peak). Its output is flushed to disk like ours.
void BM_Curl(benchmark::State& state, bool https, Place place) {
  const fs::path target = folder(place) / "curl.bin";
  const fs::path rss_file = setup.memory_dir / "curl-rss.txt";
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rss_file.string(),
                                   "curl", "-sS", "--fail", "-o", target.string()};
  if (https) {
    args.push_back("--cacert");
    args.push_back(setup.cert.cert_file.string());
  }
  args.push_back(url(https));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl could not be started");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    fsync_file(target);
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  if (auto kib = murla::read_file(rss_file)) state.counters["peak_rss_MiB"] = std::stod(*kib) / 1024.0;
}

// Keeps the median time and peak memory of each benchmark for the summary after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!single && !median) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/iterations"));
      seconds_[name] = r.GetAdjustedRealTime() / 1000.0;
      if (auto it = r.counters.find("peak_rss_MiB"); it != r.counters.end()) rss_[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nthroughput ours / curl (aim >= 0.90; median where repeated), peak RSS:\n");
    for (const char* place : {"memory", "disk"}) {
      for (const char* proto : {"http", "https"}) {
        const std::string key = std::string(proto) + "_" + place;
        const std::string ours = "BM_Ours/" + key, curl = "BM_Curl/" + key;
        if (!seconds_.contains(ours) || !seconds_.contains(curl)) continue;
        const double gib = static_cast<double>(kSize) / (1u << 30);
        std::printf("%-6s %-6s ours %6.0f MiB/s, curl %6.0f MiB/s, ratio %4.2f; peak RSS ours %5.1f MiB, curl %5.1f MiB\n",
                    proto, place, gib * 1024 / seconds_[ours], gib * 1024 / seconds_[curl],
                    seconds_[curl] / seconds_[ours], rss_[ours], rss_[curl]);
      }
    }
  }

private:
  std::map<std::string, double> seconds_, rss_;
};

}  // namespace

// In memory (a tmpfs folder when one has room) the clients are compared without the disk's
// write-back in the way; on disk the runs show what a real download costs, flush included. The
// repetitions run interleaved (see main), so a drift of the machine hits both clients alike.
BENCHMARK_CAPTURE(BM_Ours, http_memory, false, Place::memory)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Curl, http_memory, false, Place::memory)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, https_memory, true, Place::memory)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Curl, https_memory, true, Place::memory)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, https_disk, true, Place::disk)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Curl, https_disk, true, Place::disk)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const std::string name = "murla-bench-" + murla::new_uuid_v4().to_string();
  setup.disk_dir = fs::temp_directory_path() / name;
  fs::create_directories(setup.disk_dir);
  std::error_code ec;
  const auto shm = fs::space("/dev/shm", ec);
  setup.memory_dir = !ec && shm.available > 3 * kSize ? fs::path("/dev/shm") / name : setup.disk_dir;
  fs::create_directories(setup.memory_dir);
  setup.cert = murla::testing::make_test_certificate(setup.disk_dir);
  start_servers();

  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  int rc = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    rc = 1;
  } else {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  ::kill(setup.server, SIGTERM);
  ::waitpid(setup.server, nullptr, 0);
  fs::remove_all(setup.disk_dir, ec);
  fs::remove_all(setup.memory_dir, ec);
  return rc;
}
