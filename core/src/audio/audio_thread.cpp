#include <utility>

#include "audio/input_stream.hpp"
#include "murla/core/audio/capture.hpp"
#include "murla/core/thread.hpp"

namespace murla::audio {

std::string AudioError::message() const {
  switch (kind_) {
    case Kind::NoDevice: return "Fant ingen mikrofon.";
    case Kind::Open: return fmt::format("Mikrofonen kunne ikke åpnes: {}", text_);
    case Kind::ThreadGone: return "Lydtråden svarer ikke.";
  }
  return {};
}

StartReply AudioHandle::start() const {
  auto [reply, answer] = channel<StartReply>();
  if (!commands.send(AudioCommand::start(std::move(reply))))
    return std::unexpected(AudioError::thread_gone());
  auto got = answer.recv();
  if (!got) return std::unexpected(AudioError::thread_gone());
  return std::move(*got);
}

Recording AudioHandle::stop() const {
  auto [reply, answer] = channel<Recording>();
  if (!commands.send(AudioCommand::stop(std::move(reply)))) return {};
  auto got = answer.recv();
  return got ? std::move(*got) : Recording{};
}

namespace {

struct Thread {
  std::shared_ptr<InputLevel> level;
  ActiveCapture active;  // held while `active.stream` is set

  void start(const Sender<StartReply>& reply) {
    auto opened = open_input_stream(level);
    reply.send(opened ? StartReply{} : StartReply(std::unexpected(opened.error())));
    // The capture held until now (if any) goes here, also when the new one failed: for a
    // moment both run.
    active = ActiveCapture{};
    if (opened) active = std::move(*opened);
  }

  void stop(const Sender<Recording>& reply) {
    Recording recording;
    ActiveCapture capture = std::exchange(active, ActiveCapture{});
    if (capture.stream) {
      // Stopping the stream first waits for the capture thread, so every block is in the buffer;
      // its chunks are joined here, off the capture thread.
      capture.stream.reset();
      {
        std::lock_guard lock(capture.buffer->mutex);
        recording.samples = capture.buffer->take();
      }
      recording.sample_rate = capture.sample_rate;
      recording.channels = capture.channels;
    }
    level->store(0.0f);
    reply.send(std::move(recording));
  }
};

}  // namespace

void run_audio_thread(Receiver<AudioCommand> commands, std::shared_ptr<InputLevel> level) {
  Thread thread{std::move(level), {}};
  while (auto command = commands.recv()) {
    if (command->kind == AudioCommand::Kind::Start)
      thread.start(command->start_reply);
    else
      thread.stop(command->stop_reply);
  }
  thread.active = ActiveCapture{};
}

AudioHandle spawn_audio_thread() {
  auto [commands, receiver] = channel<AudioCommand>();
  auto level = std::make_shared<InputLevel>();
  spawn_detached("murla-audio", "audio thread", [receiver = std::move(receiver), level]() mutable {
    run_audio_thread(std::move(receiver), std::move(level));
  });
  return AudioHandle{std::move(commands), std::move(level)};
}

}  // namespace murla::audio
