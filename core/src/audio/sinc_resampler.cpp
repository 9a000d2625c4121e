#include "murla/core/audio/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include <fmt/format.h>

#include "audio/dot_product.hpp"

namespace murla::audio {

namespace {

constexpr std::size_t TAPS = SincResampler::SINC_LEN;
constexpr std::size_t PHASES = SincResampler::OVERSAMPLING;
constexpr std::size_t POINTS = TAPS * PHASES;
// Output j stands for input position j / ratio - HALF: the filter looks HALF frames back.
constexpr double HALF = TAPS / 2;
// Input frames kept from earlier blocks: the widest window reaches 127 frames behind the newest.
constexpr std::size_t HISTORY = 2 * TAPS;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Four-term Blackman-Harris over `n` points, squared.
double blackman_harris_squared(std::size_t i, std::size_t n) {
  const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
  const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t);
  return w * w;
}

// The kernel tabulated at POINTS positions, centred on POINTS / 2, one input frame every
// PHASES points. Row s, tap p holds the point for the distance (TAPS/2 - 1 - p) + s / PHASES
// between the wanted position and input frame p of the window, so a window starting at frame
// n - 63 reads row s for the position n + s / PHASES.
std::vector<float> make_kernel_table(float cutoff) {
  std::vector<double> y(POINTS);
  double sum = 0.0;
  for (std::size_t i = 0; i < POINTS; ++i) {
    const double x = (static_cast<double>(i) - static_cast<double>(POINTS / 2)) / static_cast<double>(PHASES);
    y[i] = blackman_harris_squared(i, POINTS) * sinc(x * static_cast<double>(cutoff));
    sum += y[i];
  }
  const double gain = sum / static_cast<double>(PHASES);  // unit gain at zero frequency
  std::vector<float> table(PHASES * TAPS);
  const std::size_t last = POINTS - PHASES;  // the point of distance TAPS/2 - 1 at phase 0
  for (std::size_t s = 0; s < PHASES; ++s)
    for (std::size_t p = 0; p < TAPS; ++p) table[s * TAPS + p] = static_cast<float>(y[last - PHASES * p + s] / gain);
  return table;
}

// The table depends only on the cutoff; a program resamples from one device rate, so each
// dictation reuses the one it made first.
std::shared_ptr<const std::vector<float>> kernel_table(float cutoff) {
  static std::mutex mutex;
  static std::map<float, std::shared_ptr<const std::vector<float>>> tables;
  std::lock_guard lock(mutex);
  auto& table = tables[cutoff];
  if (!table) table = std::make_shared<const std::vector<float>>(make_kernel_table(cutoff));
  return table;
}

}  // namespace

struct SincResampler::State {
  double ratio = 0.0;
  double step = 0.0;  // input frames per output sample
  float cutoff = 0.0f;
  std::shared_ptr<const std::vector<float>> table;
  detail::DotProducts dot{};
  // HISTORY frames of earlier input, then the current block.
  std::vector<float> window;
  std::int64_t window_start = -static_cast<std::int64_t>(HISTORY);  // input index of window[0]
  std::int64_t next_output = 0;
};

Result<SincResampler> SincResampler::create(double ratio, DotKernel kernel) {
  if (!(ratio > 0.0) || !std::isfinite(ratio))
    return std::unexpected(Error(fmt::format("ratio {} is not a positive finite number", ratio)));
  auto kernels = available_dot_kernels();
  if (std::find(kernels.begin(), kernels.end(), kernel) == kernels.end())
    return std::unexpected(Error(fmt::format("the {} inner product does not run on this processor",
                                             dot_kernel_name(kernel))));
  auto state = std::make_unique<State>();
  state->ratio = ratio;
  state->step = 1.0 / ratio;
  // Downsampling moves the cutoff to 0.95 of the output Nyquist frequency.
  state->cutoff = ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
  state->table = kernel_table(state->cutoff);
  state->dot = detail::dot_products(kernel);
  state->window.assign(HISTORY, 0.0f);
  state->window.reserve(HISTORY + BLOCK_FRAMES);
  return SincResampler(std::move(state));
}

SincResampler::SincResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

std::size_t SincResampler::output_delay() const noexcept {
  return static_cast<std::size_t>(static_cast<double>(TAPS) * state_->ratio / 2.0);
}

double SincResampler::ratio() const noexcept { return state_->ratio; }
float SincResampler::cutoff() const noexcept { return state_->cutoff; }

void SincResampler::process_block(std::span<const float, BLOCK_FRAMES> block, std::vector<float>& out) {
  State& s = *state_;
  s.window.insert(s.window.end(), block.begin(), block.end());
  const std::int64_t window_end = s.window_start + static_cast<std::int64_t>(s.window.size());
  const float* base = s.window.data();
  const float* table = s.table->data();
  out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(BLOCK_FRAMES) * s.ratio) + 2);

  for (;;) {
    // Position in 1/PHASES frames; computed from the output index so no error accumulates.
    const double pos = (static_cast<double>(s.next_output) * s.step - HALF) * static_cast<double>(PHASES);
    const double floor_pos = std::floor(pos);
    const auto index = static_cast<std::int64_t>(floor_pos);
    const float frac = static_cast<float>(pos - floor_pos);
    const std::int64_t frame = index >= 0 ? index / static_cast<std::int64_t>(PHASES)
                                          : -((-index + static_cast<std::int64_t>(PHASES) - 1) /
                                              static_cast<std::int64_t>(PHASES));
    const auto phase = static_cast<std::size_t>(index - frame * static_cast<std::int64_t>(PHASES));
    // The window covers frames frame - 63 .. frame + 64, one more for the next phase.
    const std::int64_t first = frame - static_cast<std::int64_t>(TAPS / 2 - 1);
    if (first + static_cast<std::int64_t>(TAPS) + 1 > window_end) break;
    const float* x = base + (first - s.window_start);
    const float* k = table + phase * TAPS;
    float value;
    if (frac == 0.0f) {
      value = s.dot.dot(x, k, TAPS);
    } else {
      float a, b;
      // The phase after the last one is phase 0 of the next frame.
      if (phase + 1 < PHASES)
        s.dot.dot2(x, k, x, k + TAPS, TAPS, &a, &b);
      else
        s.dot.dot2(x, k, x + 1, table, TAPS, &a, &b);
      value = (1.0f - frac) * a + frac * b;
    }
    out.push_back(value);
    ++s.next_output;
  }

  // Keep the last HISTORY frames for the next block.
  const std::size_t drop = s.window.size() - HISTORY;
  s.window.erase(s.window.begin(), s.window.begin() + static_cast<std::ptrdiff_t>(drop));
  s.window_start += static_cast<std::int64_t>(drop);
}

}  // namespace murla::audio
