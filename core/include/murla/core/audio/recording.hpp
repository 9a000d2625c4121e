#pragma once
// One stopped capture: interleaved frames exactly as the capture device delivered them.

#include <cstdint>
#include <vector>

namespace murla::audio {

struct Recording {
  std::vector<float> samples;     // `channels` values per frame, nominal range -1..1
  std::uint32_t sample_rate = 0;  // frames per second of the device's capture format
  std::uint16_t channels = 0;

  // The empty recording: nothing was recording, or the audio thread did not answer.
  bool empty() const noexcept { return samples.empty() && sample_rate == 0 && channels == 0; }
};

}  // namespace murla::audio
