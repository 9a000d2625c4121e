#pragma once
// The capture stream on the default microphone (miniaudio), created, held and dropped by the
// audio thread only.

#include <expected>
#include <memory>
#include <string_view>

#include "murla/core/audio/capture.hpp"
#include "murla/core/audio/capture_callbacks.hpp"

namespace murla::audio {

// A running capture device. Destroying it stops the capture and returns only after the
// library's capture thread has ended, so no data callback runs afterwards.
class InputStream;

struct InputStreamDeleter {
  void operator()(InputStream* stream) const noexcept;
};

struct ActiveCapture {
  std::unique_ptr<InputStream, InputStreamDeleter> stream;
  std::shared_ptr<RecordingBuffer> buffer;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Opens the default capture device in its own format and starts it.
std::expected<ActiveCapture, AudioError> open_input_stream(std::shared_ptr<InputLevel> level);

// Something went wrong while the stream runs: logged, nothing else.
void on_stream_error(std::string_view text);

}  // namespace murla::audio
