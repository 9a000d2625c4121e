// The history and statistics files are rewritten after every dictation while their locks are
// held; these measure that cost at the full limits.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "murla/core/fs.hpp"
#include "murla/core/history.hpp"
#include "murla/core/stats.hpp"
#include "murla/core/uuid.hpp"

using namespace murla;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The directory is made once per run under a fresh v4 UUID name, so two runs never share files;
// every benchmark here writes into it, and main removes it after all have run.
fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("murla-bench-" + new_uuid_v4().to_string());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Fills the store to HISTORY_LIMIT entries whose texts differ by index, so encoding and writing
// work on a history at its full size.
HistoryStore full_history() {
  HistoryStore store{bench_dir() / "history.json", {}};
  for (std::size_t i = 0; i < HISTORY_LIMIT; ++i)
    store.entries.push_back(make_history_entry(
        fmt::format("dette er diktat nummer {} om møtet i morgen klokka ni", i),
        fmt::format("Dette er diktat nummer {} om møtet i morgen klokka ni.", i), 4.25 + i, 900 + i, 40));
  return store;
}

// Records one dictation on each of STATS_DAY_LIMIT consecutive days, so the statistics start at
// the full day limit.
Stats full_stats() {
  Stats s;
  for (int d = 0; d < static_cast<int>(STATS_DAY_LIMIT); ++d)
    record_dictation(s, 12, 3.5, sys_days{2026y / January / 1} + days{d} + 12h);
  return s;
}

void BM_EncodeHistory(benchmark::State& state) {
  HistoryStore store = full_history();
  for (auto _ : state) benchmark::DoNotOptimize(json::pretty_checked(history_to_value(store.entries)));
}
BENCHMARK(BM_EncodeHistory);

void BM_WriteHistoryFile(benchmark::State& state) {
  HistoryStore store = full_history();
  for (auto _ : state) write_history_file(store);
}
BENCHMARK(BM_WriteHistoryFile)->Unit(benchmark::kMillisecond);

void BM_ReadHistoryFile(benchmark::State& state) {
  HistoryStore store = full_history();
  // Written once before timing, so every timed read parses the same full file.
  write_history_file(store);
  for (auto _ : state) benchmark::DoNotOptimize(read_history_file(store.path));
}
BENCHMARK(BM_ReadHistoryFile);

void BM_RecordAndWriteStats(benchmark::State& state) {
  Stats s = full_stats();
  fs::path path = bench_dir() / "stats.json";
  for (auto _ : state) {
    // Each iteration adds one dictation and rewrites the whole file, the cost paid after every
    // dictation; the day is the same in every iteration.
    record_dictation(s, 12, 3.5, sys_days{2026y / March / 1} + 12h);
    write_stats_file(path, s);
  }
}
BENCHMARK(BM_RecordAndWriteStats)->Unit(benchmark::kMillisecond);

// Files written elsewhere: one record with `n` distinct unknown keys, which the readers must
// check for repeats in time linear in `n`.
std::string unknown_keys(std::int64_t n) {
  std::string out;
  // The leading comma lets the text follow an existing member: n = 2 gives `, "k0": 0, "k1": 0`.
  for (std::int64_t i = 0; i < n; ++i) out += fmt::format(", \"k{}\": 0", i);
  return out;
}

void BM_ReadHistoryWithUnknownKeys(benchmark::State& state) {
  fs::path path = bench_dir() / "unknown-history.json";
  HistoryEntry e = make_history_entry("rå", "Ferdig.", 1.5, 10, 2);
  std::string entry = json::compact(history_entry_to_value(e));
  // The last character of the compact object is its closing brace, so the unknown keys land inside
  // it: `{"a":1}` becomes `{"a":1, "k0": 0}`.
  entry.insert(entry.size() - 1, unknown_keys(state.range(0)));
  if (!write_file_atomically(path, "[" + entry + "]")) state.SkipWithError("could not write the file");
  for (auto _ : state) {
    auto entries = read_history_file(path);
    // Marks the run as failed if the single entry is lost among the unknown keys; the loop itself
    // goes on.
    if (entries.size() != 1) state.SkipWithError("the entry was not read");
  }
  state.SetComplexityN(state.range(0));
}
// Complexity() fits the measured times against the n given to SetComplexityN, which shows whether
// reading grows linearly in the key count.
BENCHMARK(BM_ReadHistoryWithUnknownKeys)->RangeMultiplier(4)->Range(1250, 80'000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_ReadStatsWithUnknownKeys(benchmark::State& state) {
  fs::path path = bench_dir() / "unknown-stats.json";
  if (!write_file_atomically(path, "{\"words\": 2" + unknown_keys(state.range(0)) + "}"))
    state.SkipWithError("could not write the file");
  for (auto _ : state) {
    if (read_stats_file(path).words != 2) state.SkipWithError("the file was not read");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadStatsWithUnknownKeys)->RangeMultiplier(4)->Range(1250, 80'000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The error_code overload keeps a failed cleanup from throwing out of main.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
