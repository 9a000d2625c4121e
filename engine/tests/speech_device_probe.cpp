// Loads a speech model as the program does, transcribes a WAV file and writes where the model
// ran and what it heard. The Vulkan backend is loaded once per process, so the tests run this
// in a process of its own for each Vulkan environment.
//
// usage: speech_device_probe MODEL WAV USE_GPU(0|1) [load]   (load: load only, no transcription)

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "murla/core/log.hpp"
#include "murla/engine/whisper_transcriber.hpp"
#include "pcm_wav.hpp"

int main(int argc, char** argv) {
  using namespace murla;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: speech_device_probe MODEL WAV USE_GPU\n");
    return 2;
  }
  log::Capture capture;
  auto transcriber = speech::WhisperTranscriber::create(argv[1], std::string(argv[3]) == "1", std::nullopt);
  for (const auto& line : capture.lines()) {
    if (line.target == "murla_engine::whisper" && line.level == spdlog::level::info)
      std::printf("log: %s\n", line.message.c_str());
  }
  if (!transcriber) {
    std::printf("error: %s\n", fmt::format("{:#}", transcriber.error()).c_str());
    return 1;
  }
  const auto& device = (*transcriber)->device();
  std::printf("device: %s\n", device.on_gpu() ? device.name.c_str() : "processor");
  if (device.fallback) std::printf("fallback: %s\n", device.fallback->c_str());
  if (argc == 5) return 0;
  const auto samples = test_support::read_pcm16_wav(argv[2]);
  auto heard = (*transcriber)->transcribe(samples, Language::no, {});
  if (!heard) {
    std::printf("error: %s\n", fmt::format("{:#}", heard.error()).c_str());
    return 1;
  }
  std::printf("text: %s\n", heard->text.c_str());
  return 0;
}
