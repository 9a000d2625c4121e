#pragma once
// Brings the speech model and, when chosen, the local language model into service on the
// "murla-setup" thread: downloads what is missing, loads, stops what is no longer wanted, and
// reports every step through the status.

#include "murla/core/http.hpp"
#include "murla/core/models/catalogue.hpp"

namespace murla::app {

struct AppState;

inline constexpr std::uint64_t LANGUAGE_MODEL_BYTES = 2'497'281'120;
inline constexpr int LLM_ERROR_PAUSE_SECS = 4;

// Where the engine start-up fetches from. The program uses the compiled-in catalogue; tests
// point these at a server of their own.
struct ModelSources {
  models::ModelInfo vad = models::VAD_MODEL;
  models::ModelInfo large = models::WHISPER_LARGE;
  models::ModelInfo medium = models::WHISPER_MEDIUM;
  models::ModelInfo small = models::WHISPER_SMALL;
  models::ModelInfo language_model = models::LANGUAGE_MODEL;
  models::LlamaRelease release = models::LLAMA_RELEASE;
  http::StreamOptions transport;
  const models::ModelInfo& speech(SpeechModel model) const;
};

// Requests a run. A request while one runs is remembered (one at most) and run when the current
// run ends. Never blocks.
void start_setup(const std::shared_ptr<AppState>& state);

// The run itself (the body of "murla-setup", once per request).
void load_engines(AppState& state);

}  // namespace murla::app
