// Sound cues on Windows: PlaySoundW straight from the WAV bytes in memory, without waiting.

#include <windows.h>

#include <mmsystem.h>

#include "sound/cue_playback.hpp"

namespace murla::platform {

void play_wav_async(std::span<const std::uint8_t> wav) {
  // A missing or busy sound device only means no sound.
  PlaySoundW(reinterpret_cast<LPCWSTR>(wav.data()), nullptr, SND_MEMORY | SND_NODEFAULT | SND_ASYNC);
}

}  // namespace murla::platform
