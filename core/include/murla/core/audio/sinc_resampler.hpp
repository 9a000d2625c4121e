#pragma once
// An asynchronous windowed-sinc resampler over fixed blocks of 1,024 mono input frames.
// The kernel is 128 taps long, tabulated at 128 sub-sample phases (linear interpolation
// between the two nearest), with a squared four-term Blackman-Harris window and unit DC gain.
// Output sample j stands for input position j / ratio - 64, so the output lags the input by
// 64 input frames (`output_delay` output samples, rounded down).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "murla/core/error.hpp"

namespace murla::audio {

// The inner product of the filter: 256-bit with FMA, 128-bit, or plain scalar code.
enum class DotKernel { Scalar, Sse, Avx2Fma };

const char* dot_kernel_name(DotKernel kernel);

// The kernels this processor can run, scalar first.
std::vector<DotKernel> available_dot_kernels();

// The widest kernel this processor can run.
DotKernel best_dot_kernel();

class SincResampler {
public:
  static constexpr std::size_t BLOCK_FRAMES = 1024;
  static constexpr std::size_t SINC_LEN = 128;
  static constexpr std::size_t OVERSAMPLING = 128;

  // `ratio` is output rate / input rate; it must be finite and above 0.
  static Result<SincResampler> create(double ratio, DotKernel kernel);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  // Feeds one block of exactly BLOCK_FRAMES frames and appends every output sample whose
  // filter window it completes.
  void process_block(std::span<const float, BLOCK_FRAMES> block, std::vector<float>& out);

  // trunc(SINC_LEN * ratio / 2): the filter delay in output samples.
  std::size_t output_delay() const noexcept;

  double ratio() const noexcept;
  float cutoff() const noexcept;

private:
  struct State;
  explicit SincResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace murla::audio
