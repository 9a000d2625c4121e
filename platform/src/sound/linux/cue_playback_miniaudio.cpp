// Cue playback through miniaudio: one playback device, opened on the first cue and kept; a
// worker thread starts it for a cue and stops it again once the cue has played out, so no
// stream runs between dictations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <miniaudio.h>

#include "murla/core/log.hpp"
#include "sound/cue_playback.hpp"
#include "thread_name.hpp"

namespace murla::platform {
namespace {

// How long the device keeps running after a cue's last frame, so what the sound server still
// holds in its buffer is heard before the stream is corked.
constexpr auto PLAY_OUT_TAIL = std::chrono::milliseconds(300);

class CuePlayer {
public:
  void request(std::span<const std::uint8_t> wav) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(wav);
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        if (running_ && finished_.load()) {
          // Let the tail play out; a new cue meanwhile wakes the wait early.
          if (!wake_.wait_for(lock, PLAY_OUT_TAIL, [&] { return !pending_.empty(); })) {
            lock.unlock();
            ma_device_stop(&device_);
            lock.lock();
            running_ = false;
          }
          continue;
        }
        if (running_) {
          wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !pending_.empty(); });
        } else {
          wake_.wait(lock, [&] { return !pending_.empty(); });
        }
        continue;
      }
      // Only the newest request matters: each one cuts the one before.
      auto wav = pending_.back();
      pending_.clear();
      lock.unlock();
      start(wav);
      lock.lock();
    }
  }

private:
  bool open_device() {
    if (device_ready_) return true;
    if (!context_ready_) {
      // Never the Null backend: it would "play" into nothing and hide a missing sound server.
      const ma_backend backends[] = {ma_backend_pulseaudio, ma_backend_alsa, ma_backend_jack};
      if (ma_context_init(backends, 3, nullptr, &context_) != MA_SUCCESS) return false;
      context_ready_ = true;
    }
    ma_device_config config = ma_device_config_init(ma_device_type_playback);
    config.playback.format = ma_format_f32;
    config.dataCallback = &CuePlayer::on_data;
    config.pUserData = this;
    if (ma_device_init(&context_, &config, &device_) != MA_SUCCESS) return false;
    device_ready_ = true;
    return true;
  }

  void start(std::span<const std::uint8_t> wav) {
    auto log = murla::log::get("murla_platform::sound");
    if (!open_device()) {
      log->debug("no playback device; cue not played");
      return;
    }
    auto decoder = std::make_unique<ma_decoder>();
    ma_decoder_config config =
        ma_decoder_config_init(device_.playback.format, device_.playback.channels, device_.sampleRate);
    if (ma_decoder_init_memory(wav.data(), wav.size(), &config, decoder.get()) != MA_SUCCESS) {
      log->debug("cue could not be decoded");
      return;
    }
    std::unique_ptr<ma_decoder> old;
    {
      std::lock_guard lock(playing_mutex_);
      old = std::move(playing_);
      playing_ = std::move(decoder);
      finished_ = false;
    }
    if (old) ma_decoder_uninit(old.get());
    bool was_running;
    {
      std::lock_guard lock(mutex_);
      was_running = running_;
      running_ = true;
    }
    if (!was_running && ma_device_start(&device_) != MA_SUCCESS) {
      // The device may have gone with its sound server: open a new one for the next cue.
      log->debug("playback device could not be started");
      {
        std::lock_guard lock(mutex_);
        running_ = false;
      }
      ma_device_uninit(&device_);
      device_ready_ = false;
    }
  }

  static void on_data(ma_device* device, void* out, const void*, ma_uint32 frames) {
    auto* self = static_cast<CuePlayer*>(device->pUserData);
    // Never wait in the audio callback: while a cue is being swapped, this period stays silent.
    std::unique_lock lock(self->playing_mutex_, std::try_to_lock);
    if (!lock || !self->playing_) return;
    ma_uint64 read = 0;
    ma_decoder_read_pcm_frames(self->playing_.get(), out, frames, &read);
    if (read < frames) self->finished_ = true;
  }

  std::mutex mutex_;  // pending_, running_
  std::condition_variable wake_;
  std::deque<std::span<const std::uint8_t>> pending_;
  bool running_ = false;

  std::mutex playing_mutex_;  // playing_, shared with the audio callback
  std::unique_ptr<ma_decoder> playing_;
  std::atomic<bool> finished_ = false;

  ma_context context_{};
  ma_device device_{};
  bool context_ready_ = false;
  bool device_ready_ = false;
};

CuePlayer* player() {
  // Lives for the whole process, like its thread.
  static CuePlayer* p = [] {
    auto* created = new CuePlayer;
    try {
      std::thread([created] {
        name_this_thread("murla-cues");
        created->run();
      }).detach();
    } catch (const std::system_error&) {
      delete created;
      return static_cast<CuePlayer*>(nullptr);
    }
    return created;
  }();
  return p;
}

}  // namespace

void play_wav_async(std::span<const std::uint8_t> wav) {
  if (auto* p = player()) p->request(wav);
}

}  // namespace murla::platform
