/*
 * Opens the default capture device through miniaudio in the device's own format, rate and channel
 * count, and feeds each captured block into a RecordingBuffer and an InputLevel. open sets up the
 * library log, then a context limited to real system backends, then the device, and marks each
 * success with a ready flag so the destructor tears down only what exists, in reverse order. The
 * data callback runs on the library's capture thread and reads format_, channels_, buffer_ and
 * level_, which open fills before it starts the device. running_ separates errors and stops during
 * capture from those caused by our own shutdown.
 */
#include "audio/input_stream.hpp"

#include <atomic>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <miniaudio.h>

#include "murla/core/log.hpp"

namespace murla::audio {

namespace {

constexpr const char* TARGET = "murla_core::audio";

// Only the real system backends: miniaudio's null backend would "record" silence from no
// device at all, hiding a missing sound server.
#if defined(_WIN32)
constexpr ma_backend BACKENDS[] = {ma_backend_wasapi};
#else
// The context tries these in order, so PulseAudio is preferred over ALSA when both work.
constexpr ma_backend BACKENDS[] = {ma_backend_pulseaudio, ma_backend_alsa};
#endif

// Formats without a SampleFormat give nullopt, which open turns into an unsupported-format error.
std::optional<SampleFormat> sample_format_of(ma_format format) {
  switch (format) {
    case ma_format_u8: return SampleFormat::U8;
    case ma_format_s16: return SampleFormat::I16;
    case ma_format_s24: return SampleFormat::I24;
    case ma_format_s32: return SampleFormat::I32;
    case ma_format_f32: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

// A null message becomes an empty string; only trailing newlines, carriage returns and spaces are
// removed.
std::string trimmed(const char* text) {
  std::string s(text ? text : "");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

class InputStream {
public:
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Clearing running_ first silences the stop notification raised while the device is torn down;
  // the device goes before the context and the context before the log, the reverse of the order
  // open made them in.
  ~InputStream() {
    running_.store(false);  // our own stop is no stream error
    if (device_ready_) ma_device_uninit(&device_);
    if (context_ready_) ma_context_uninit(&context_);
    if (log_ready_) ma_log_uninit(&log_);
  }

  std::expected<void, AudioError> open(std::shared_ptr<InputLevel> level) {
    const auto opening = std::chrono::steady_clock::now();
    // A log that fails to start is not fatal: the context then gets no log, and library messages
    // are not seen.
    if (ma_log_init(nullptr, &log_) == MA_SUCCESS) {
      log_ready_ = true;
      ma_log_register_callback(&log_, ma_log_callback_init(&InputStream::on_library_log, this));
    }
    ma_context_config context_config = ma_context_config_init();
    context_config.pLog = log_ready_ ? &log_ : nullptr;
    context_config.pulse.pApplicationName = "Murla";
    ma_result r = ma_context_init(BACKENDS, std::size(BACKENDS), &context_config, &context_);
    if (r != MA_SUCCESS) {
      log::get(TARGET)->debug("no audio backend: {}", ma_result_description(r));
      return std::unexpected(AudioError::no_device());
    }
    context_ready_ = true;

    ma_device_info info;
    // Asks for the default capture device first, so a missing microphone is reported as no device
    // rather than as an open error; its name is kept for the log line.
    r = ma_context_get_device_info(&context_, ma_device_type_capture, nullptr, &info);
    if (r != MA_SUCCESS) {
      log::get(TARGET)->debug("no default capture device ({}): {}", ma_get_backend_name(context_.backend),
                              ma_result_description(r));
      return std::unexpected(AudioError::no_device());
    }

    // Format, channels and rate left open: the device's own, with no conversion on the way.
    ma_device_config config = ma_device_config_init(ma_device_type_capture);
    // A null ID selects the default capture device.
    config.capture.pDeviceID = nullptr;
    config.capture.format = ma_format_unknown;
    config.capture.channels = 0;
    config.sampleRate = 0;
    config.dataCallback = &InputStream::on_data;
    config.notificationCallback = &InputStream::on_notification;
    config.pUserData = this;
    // Blocks arrive every 10 ms, but the stream keeps half a second for a capture thread that
    // falls behind on a busy machine: the library's default of three blocks loses sound there.
    config.periodSizeInMilliseconds = 10;
    config.periods = 50;
    config.performanceProfile = ma_performance_profile_conservative;
    r = ma_device_init(&context_, &config, &device_);
    if (r != MA_SUCCESS) return std::unexpected(AudioError::open(ma_result_description(r)));
    device_ready_ = true;

    // Read back after init, because only the initialised device holds the format it actually
    // chose.
    auto format = sample_format_of(device_.capture.format);
    if (!format) return std::unexpected(AudioError::open(ma_result_description(MA_FORMAT_NOT_SUPPORTED)));
    // U8 and I24 devices are refused here even though sample_format_of names them.
    switch (*format) {
      case SampleFormat::F32:
      case SampleFormat::I16:
      case SampleFormat::I32:
      case SampleFormat::U16: break;
      default:
        return std::unexpected(AudioError::open(fmt::format("lydformatet {} støttes ikke", sample_format_name(*format))));
    }
    format_ = *format;
    channels_ = static_cast<std::uint16_t>(device_.capture.channels);
    sample_rate_ = device_.sampleRate;
    level_ = std::move(level);
    // 30 s of one channel, made before the stream runs.
    buffer_ = std::make_shared<RecordingBuffer>(30 * static_cast<std::size_t>(sample_rate_));

    // Set before start so a stop notification from the starting device is already reported;
    // cleared again when start fails, so the destructor's teardown stays silent.
    running_.store(true);
    r = ma_device_start(&device_);
    if (r != MA_SUCCESS) {
      running_.store(false);
      return std::unexpected(AudioError::open(ma_result_description(r)));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opening);
    log::get(TARGET)->debug("capturing from {} ({}): {} {} Hz, {} channels, opened in {} ms", info.name,
                            ma_get_backend_name(context_.backend), sample_format_name(format_), sample_rate_, channels_,
                            took.count());
    return {};
  }

  const std::shared_ptr<RecordingBuffer>& buffer() const { return buffer_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }

private:
  // Runs on the library's capture thread. The input is interleaved, so 480 frames of stereo hand
  // 960 samples to the handler for the device's format.
  static void on_data(ma_device* device, void*, const void* input, ma_uint32 frames) {
    auto& self = *static_cast<InputStream*>(device->pUserData);
    if (input == nullptr) return;
    const std::size_t n = static_cast<std::size_t>(frames) * self.channels_;
    switch (self.format_) {
      case SampleFormat::F32: on_input_f32(*self.buffer_, *self.level_, {static_cast<const float*>(input), n}); break;
      case SampleFormat::I16: on_input_i16(*self.buffer_, *self.level_, {static_cast<const std::int16_t*>(input), n}); break;
      case SampleFormat::I32: on_input_i32(*self.buffer_, *self.level_, {static_cast<const std::int32_t*>(input), n}); break;
      case SampleFormat::U16: on_input_u16(*self.buffer_, *self.level_, {static_cast<const std::uint16_t*>(input), n}); break;
      default: break;
    }
  }

  static void on_notification(const ma_device_notification* notification) {
    auto& self = *static_cast<InputStream*>(notification->pDevice->pUserData);
    // Ignored before the stream runs and once shutdown has begun.
    if (!self.running_.load()) return;
    switch (notification->type) {
      case ma_device_notification_type_stopped: on_stream_error("the capture device stopped"); break;
      case ma_device_notification_type_interruption_began: on_stream_error("capture was interrupted"); break;
      default: break;
    }
  }

  // The library's own log: its errors while the stream runs are stream errors; the rest is
  // kept for debugging.
  static void on_library_log(void* user, ma_uint32 level, const char* message) {
    auto& self = *static_cast<InputStream*>(user);
    // miniaudio gives more severe levels lower numbers, so this drops info and debug messages and
    // keeps errors and warnings.
    if (level > MA_LOG_LEVEL_WARNING) return;
    std::string text = trimmed(message);
    // Only errors during capture count as stream errors; warnings, and errors while opening or
    // closing, go to the debug log.
    if (level == MA_LOG_LEVEL_ERROR && self.running_.load())
      on_stream_error(text);
    else
      log::get(TARGET)->debug("miniaudio: {}", text);
  }

  ma_log log_{};
  ma_context context_{};
  ma_device device_{};
  bool log_ready_ = false;
  bool context_ready_ = false;
  bool device_ready_ = false;
  // Atomic because the library's own threads read it in the callbacks.
  std::atomic<bool> running_{false};
  SampleFormat format_ = SampleFormat::F32;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::shared_ptr<InputLevel> level_;
  std::shared_ptr<RecordingBuffer> buffer_;
};

// Defined here, where InputStream is a complete type, so holders of ActiveCapture need not see the
// class.
void InputStreamDeleter::operator()(InputStream* stream) const noexcept { delete stream; }

std::expected<ActiveCapture, AudioError> open_input_stream(std::shared_ptr<InputLevel> level) {
  // Owned before open runs, so a failing open still runs the destructor, which releases whatever
  // open had set up.
  std::unique_ptr<InputStream, InputStreamDeleter> stream(new InputStream());
  if (auto opened = stream->open(std::move(level)); !opened) return std::unexpected(opened.error());
  ActiveCapture capture;
  capture.buffer = stream->buffer();
  capture.sample_rate = stream->sample_rate();
  capture.channels = stream->channels();
  // Moved last, after the accessors have been read through it.
  capture.stream = std::move(stream);
  return capture;
}

void on_stream_error(std::string_view text) { log::get(TARGET)->warn("audio stream error: {}", text); }

}  // namespace murla::audio
