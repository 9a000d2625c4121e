// A cue played through the sound server arrives at its sink: recorded from the monitor of the
// test server's default sink ("speaker") with parec.

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "murla/platform/sound_cues.hpp"

namespace murla::platform {
namespace {

constexpr int RATE = 44100;

class Recorder {
public:
  Recorder() {
    pipe_ = popen("exec parec --device=speaker.monitor --raw --format=s16le --channels=1 --rate=44100 "
                  "--latency-msec=10 2>/dev/null",
                  "r");
    if (pipe_) reader_ = std::thread([this] { read(); });
  }
  ~Recorder() {
    stop_ = true;
    if (pipe_) {
      // pclose waits for parec; closing our end makes parec stop at its next write.
      reader_.join();
      pclose(pipe_);
    }
  }
  bool ok() const { return pipe_ != nullptr; }
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // Waits (with a hang guard) until `pred(samples)` holds.
  template <class Pred>
  bool wait_for(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred(samples())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  void read() {
    std::int16_t buf[512];
    while (!stop_) {
      const std::size_t n = fread(buf, sizeof buf[0], 512, pipe_);
      if (n == 0) break;
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), buf, buf + n);
    }
  }
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::int16_t> samples_;
};

double energy(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i) e += double(s[i]) * s[i];
  return e;
}

TEST(CuePlayback, ArrivesWholeAtTheSoundServer) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server (run under scripts/test.sh)";
  signal(SIGPIPE, SIG_IGN);
  Recorder recorder;
  ASSERT_TRUE(recorder.ok());
  // The sink plays silence all the time; wait until the recording runs.
  ASSERT_TRUE(recorder.wait_for([](const auto& s) { return s.size() >= RATE / 10; }));
  const std::size_t start = recorder.samples().size();

  play_start_cue();

  // The cue's last audible sample, then a quarter second of silence after it.
  auto played_out = [&](const std::vector<std::int16_t>& s) {
    std::size_t last = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
      if (s[i] != 0) last = i;
    }
    return last != 0 && s.size() > last + RATE / 4;
  };
  ASSERT_TRUE(recorder.wait_for(played_out)) << "no sound arrived";

  const auto recorded = recorder.samples();
  const auto& cue = start_cue();
  std::vector<std::int16_t> sent(CUE_SAMPLES);
  for (std::size_t i = 0; i < CUE_SAMPLES; ++i) {
    sent[i] = static_cast<std::int16_t>(cue[44 + 2 * i] | cue[45 + 2 * i] << 8);
  }
  // The sound server rewinds the sink to mix a new stream in, and its monitor then misses up to
  // the sink's latency (20 ms here) of the stream's start; paplay's too. So the recording is
  // lined up with the cue by their best match from 25 ms on, and compared from there.
  const std::size_t from = RATE * 25 / 1000;
  const std::size_t to = CUE_SAMPLES * 3 / 4;  // past it the cue has faded to a step or two
  const double sent_energy = energy(sent, from, to);
  std::vector<double> prefix(recorded.size() + 1, 0.0);  // running energy of the recording
  for (std::size_t i = 0; i < recorded.size(); ++i) prefix[i + 1] = prefix[i] + double(recorded[i]) * recorded[i];
  std::size_t best = 0;
  double best_match = 0;  // normalised cross-correlation, 1 for an exact copy
  for (std::size_t at = start; at + to <= recorded.size(); ++at) {
    const double window = prefix[at + to] - prefix[at + from];
    if (window <= 0) continue;
    double dot = 0;
    for (std::size_t i = from; i < to; ++i) dot += double(recorded[at + i]) * sent[i];
    const double match = dot / std::sqrt(window * sent_energy);
    if (match > best_match) {
      best_match = match;
      best = at;
    }
  }
  ASSERT_GT(best_match, 0.95) << "the cue is not in the recording";
  const double tail_ratio = (prefix[best + to] - prefix[best + from]) / sent_energy;
  EXPECT_GT(tail_ratio, 0.85);
  EXPECT_LT(tail_ratio, 1.15);
  // Played once and at the cue's own loudness: never more than the whole cue.
  int peak = 0;
  for (std::size_t i = start; i < recorded.size(); ++i) peak = std::max(peak, std::abs(int{recorded[i]}));
  EXPECT_LE(peak, 600);
  EXPECT_LT(energy(recorded, start, recorded.size()), 1.15 * energy(sent, 0, sent.size()));
}

}  // namespace
}  // namespace murla::platform
