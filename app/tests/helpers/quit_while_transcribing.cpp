// The program, asked to quit while a transcription runs beside it: the whisper test model
// recognises a recording of speech over and over on a thread of its own, and once the program's
// event loop runs, the desktop asks the program to quit (SIGTERM, which ends the loop as the
// tray's quit item does). The process then ends however the program ends it after its loop.
//
//   quit_while_transcribing <model> <voice-activity model> <16 kHz mono 16-bit WAV> <delay ms>
//
// Exit status: the program's, or 2 when the transcriber could not start.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/run.hpp"
#include "murla/core/log.hpp"
#include "murla/engine/whisper_transcriber.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  // Before the first logger: the status lines tell that the program's loop runs.
  ::setenv("MURLA_LOG", "info,murla_lib::state=debug", 1);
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
  std::thread([&] {
    for (;;) (void)(*transcriber)->transcribe(samples, murla::Language::no, {});
  }).detach();

  const int delay_ms = std::atoi(argv[4]);
  auto capture = std::make_shared<murla::log::Capture>();
  std::thread([capture, delay_ms] {
    // The first status comes from the engine start-up, which the setup step starts on the loop.
    for (;;) {
      bool running = false;
      for (const auto& line : capture->lines()) running = running || line.message.starts_with("status ");
      if (running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(::getpid(), SIGTERM);
  }).detach();

  murla::app::run();
}
