// The keyboard hook's work per key event (the desktop waits for it on every keystroke), the
// one-time rendering of a sound cue, and handing a text to the clipboard owner (needs DISPLAY).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "hotkey/hook_state.hpp"
#include "murla/platform/paste.hpp"
#include "murla/platform/sound_cues.hpp"

namespace {

using namespace murla;
using namespace murla::platform;

// A press and a release of the watched key: two edges sent.
void BM_HookWatchedKeyEdges(benchmark::State& state) {
  auto [tx, rx] = channel<HotkeyEvent>();
  HookState hook(std::move(tx), Hotkey::right_control);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hook.on_key(WatchedKey::RightControl, true, false));
    benchmark::DoNotOptimize(hook.on_key(WatchedKey::RightControl, false, false));
    rx.try_recv();
    rx.try_recv();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HookWatchedKeyEdges);

// Any other key: passed on after the hotkey check.
void BM_HookOtherKey(benchmark::State& state) {
  auto [tx, rx] = channel<HotkeyEvent>();
  HookState hook(std::move(tx), Hotkey::right_control);
  for (auto _ : state) benchmark::DoNotOptimize(hook.on_key(WatchedKey::Other, true, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookOtherKey);

void BM_RenderCueWav(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(render_cue_wav(660.0f, 440.0f));
}
BENCHMARK(BM_RenderCueWav)->Unit(benchmark::kMicrosecond);

// copy_text: a round trip to the clipboard owner's thread and two to the X server.
void BM_CopyText(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (DISPLAY)");
    return;
  }
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!copy_text(text)) {
      state.SkipWithError("copy_text failed");
      break;
    }
  }
}
BENCHMARK(BM_CopyText)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
