// The format step with the rules formatter on Norwegian dictations of growing length, with
// filler words, spoken commands and acronym numbers mixed in.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "murla/core/text/format_step.hpp"
#include "murla/core/text/rules_formatter.hpp"
#include "murla/core/text/unicode.hpp"

namespace {

using namespace murla::text;

std::string dictation(std::size_t words) {
  static constexpr std::array<std::string_view, 40> pool = {
      "jeg",  "tror",   "at",      "det",    "går",      "bra",    "med",   "prosjektet,",
      "vi",   "må",     "få",      "til",    "møtet",    "i",      "morgen", "før",
      "åtte", "eh,",    "hm",      "ehm.",   "øh",       "slash",  "commit", "ny",
      "linje", "nytt",  "avsnitt", "GPT",    "fem",      "MP",     "fire",  "bindestrek",
      "post", "«sitat»", "hvorfor?", "skjønt", "kanskje", "ærlig",  "talt",  ",,"};
  std::uint32_t state = 12345;
  std::string text;
  for (std::size_t i = 0; i < words; ++i) {
    state = state * 1664525u + 1013904223u;
    if (!text.empty()) text.push_back(' ');
    text.append(pool[(state >> 16) % pool.size()]);
  }
  return text;
}

void BM_FormatTextRules(benchmark::State& state) {
  const std::string raw = dictation(static_cast<std::size_t>(state.range(0)));
  const RulesFormatter rules;
  const FormatContext context{};
  for (auto _ : state) benchmark::DoNotOptimize(format_text(rules, raw, context));
  const auto chars = static_cast<double>(char_count(raw));
  state.counters["chars"] = chars;
  // Shown in seconds with an SI prefix: "20n" is 20 ns per character.
  state.counters["per_char"] = benchmark::Counter(
      chars, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FormatTextRules)->Arg(100)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
