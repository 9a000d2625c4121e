// Ends the process the way the program ends after its event loop, while a transcription runs on
// another thread: the whisper test model recognising a recording of speech over and over.
//
//   quit_while_transcribing <model> <voice-activity model> <16 kHz mono 16-bit WAV> <delay ms>
//
// Exit status: the code the program ends with (0), or 2 when the transcriber could not start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "murla/core/thread.hpp"
#include "murla/engine/whisper_transcriber.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::ifstream in(argv[3], std::ios::binary);
  std::string wav{std::istreambuf_iterator<char>(in), {}};
  if (wav.size() <= 44) return 2;
  std::vector<float> samples((wav.size() - 44) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  auto transcriber = murla::speech::WhisperTranscriber::create(argv[1], false, std::filesystem::path(argv[2]));
  if (!transcriber) {
    std::fprintf(stderr, "%s\n", transcriber.error().chain().c_str());
    return 2;
  }
  std::atomic<bool> started{false};
  std::thread([&] {
    for (;;) {
      started = true;
      (void)(*transcriber)->transcribe(samples, murla::Language::no, {});
    }
  }).detach();
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
  murla::end_process(0);
}
