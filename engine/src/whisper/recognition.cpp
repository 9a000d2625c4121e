/*
 * Fixes how whisper is run. Short audio is padded to the minimum length, the thread count comes
 * from the processors this process may use, and the model and recognition parameters set up
 * deterministic-first beam search in a fixed language. It also maps whisper's return codes to
 * errors.
 */
#include "whisper/recognition.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#ifdef _WIN32
#define NOMINMAX  // std::min, not the macro
#include <windows.h>
#else
#include <sched.h>
#endif

#include <fmt/format.h>

#include "murla/engine/whisper_transcriber.hpp"

namespace murla::speech {

std::vector<float> pad_samples(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(std::max(samples.size(), MIN_TRANSCRIBE_SAMPLES));
  out.assign(samples.begin(), samples.end());
  // Short input is padded at the end with zeros, which is silence, and longer input is copied
  // unchanged.
  if (out.size() < MIN_TRANSCRIBE_SAMPLES) out.resize(MIN_TRANSCRIBE_SAMPLES, 0.0f);
  return out;
}

namespace {

// The logical processors this process may run on (its affinity), 0 when unknown.
unsigned usable_processors() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    // The set bits of the affinity mask are counted, so a mask of 0b1011 gives 3.
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // This is the fallback when affinity is unknown, and it may itself return 0.
  return std::thread::hardware_concurrency();
}

}  // namespace

int decoding_threads() {
  const unsigned n = usable_processors();
  // If the count is unknown, 4 threads are used; otherwise it is capped at 8, so 12 usable
  // processors give 8 and 2 give 2.
  if (n == 0) return 4;
  return static_cast<int>(std::min(n, 8u));
}

whisper_context_params model_params(bool use_gpu) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = std::size_t{128} * 1024 * 1024;
  return params;
}

whisper_full_params recognition_params(const char* prompt, const char* language) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.strategy = WHISPER_SAMPLING_BEAM_SEARCH;
  p.beam_search.beam_size = 5;
  p.beam_search.patience = -1.0f;
  p.n_threads = decoding_threads();
  p.translate = false;
  // With no_context, each call starts without earlier output, and only the initial prompt carries
  // context.
  p.no_context = true;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.initial_prompt = prompt;
  p.language = language;
  p.detect_language = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  // Decoding starts at temperature 0, and whisper retries at higher temperatures in steps of 0.2
  // when the entropy or log-probability thresholds below fail.
  p.temperature = 0.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  // Detection runs before the recogniser is called (whisper_full_with_state would ignore it).
  p.vad = false;
  return p;
}

Error whisper_error(int code) {
  switch (code) {
    // Only codes -1, 7 and 8 get their own message; any other code gets the generic text with its
    // number.
    case -1: return Error("Failed to calculate the spectrogram for some reason.");
    case 7: return Error("Failed to run the encoder.");
    case 8: return Error("Failed to run the decoder.");
    default: break;
  }
  return Error(fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code));
}

}  // namespace murla::speech
