#pragma once
// Microphone capture. One thread, "murla-audio", owns the capture stream; the rest of the program
// talks to it through an `AudioHandle`: start and stop commands, each with its reply channel.

#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "murla/core/audio/recording.hpp"
#include "murla/core/channel.hpp"

namespace murla::audio {

// Why a capture could not start. Its display text is the message shown to the user.
class AudioError {
public:
  enum class Kind { NoDevice, Open, ThreadGone };

  static AudioError no_device() { return AudioError(Kind::NoDevice, {}); }
  // `text`: the audio library's description, or why the device's format is refused.
  static AudioError open(std::string text) { return AudioError(Kind::Open, std::move(text)); }
  static AudioError thread_gone() { return AudioError(Kind::ThreadGone, {}); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string message() const;

  bool operator==(const AudioError&) const = default;

private:
  AudioError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The live input level: the root mean square of the latest block, as the bits of a 32-bit float.
// No ordering is needed: a reader may see a value one block old.
class InputLevel {
public:
  float load() const noexcept { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void store(float value) noexcept { bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed); }

private:
  std::atomic<std::uint32_t> bits_{0};  // 0.0f
};

using StartReply = std::expected<void, AudioError>;

// A message to the audio thread, with the sending end of the channel its reply goes to.
struct AudioCommand {
  enum class Kind { Start, Stop };
  Kind kind = Kind::Stop;
  Sender<StartReply> start_reply;  // Start: success or the error
  Sender<Recording> stop_reply;    // Stop: what was recorded

  static AudioCommand start(Sender<StartReply> reply) { return {Kind::Start, std::move(reply), {}}; }
  static AudioCommand stop(Sender<Recording> reply) { return {Kind::Stop, {}, std::move(reply)}; }
};

struct AudioHandle {
  Sender<AudioCommand> commands;
  std::shared_ptr<InputLevel> level;

  // Starts a capture of the default microphone; blocks until the audio thread answers.
  StartReply start() const;
  // Stops the capture and returns everything it recorded; the empty recording when nothing was
  // recording or the audio thread is gone. Never fails.
  Recording stop() const;
};

// Starts the "murla-audio" thread (detached). A thread that cannot be started is fatal.
AudioHandle spawn_audio_thread();

// The audio thread's body; returns once every sender of `commands` is gone.
void run_audio_thread(Receiver<AudioCommand> commands, std::shared_ptr<InputLevel> level);

}  // namespace murla::audio

template <>
struct fmt::formatter<murla::audio::AudioError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const murla::audio::AudioError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
