#pragma once
// One dictation: recognition, tidying, paste, history and statistics.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "murla/core/audio/recording.hpp"

namespace murla::app {

struct AppState;

// Body of "murla-pipeline". `handed` is the stamp of the `recording` status the dictation starts
// from: the pipeline moves the status on only while it is still its own, so the statuses of an
// engine start-up or a pause set meanwhile stay.
void run_pipeline(audio::Recording recording, std::shared_ptr<AppState> state, std::uint64_t handed);

// The vocabulary's terms: split at "," and line feeds, trimmed, empty ones dropped.
std::vector<std::string> vocabulary_terms(std::string_view vocabulary);

// Maximal runs of characters that are not Unicode whitespace.
std::uint64_t count_words(std::string_view text);

// Frames over rate, in seconds; 0 for the empty recording.
double recording_seconds(const audio::Recording& recording);

}  // namespace murla::app
