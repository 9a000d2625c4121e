#pragma once
// The recogniser's input, its model and decoding parameters, and its result codes.

#include <span>
#include <vector>

#include <whisper.h>

#include "murla/core/error.hpp"

namespace murla::speech {

// A copy of `samples`, padded with zeros up to MIN_TRANSCRIBE_SAMPLES when shorter.
std::vector<float> pad_samples(std::span<const float> samples);

// min(logical processors this process may run on, 8); 4 when their number is unknown.
int decoding_threads();

// How the model is loaded: on the GPU when allowed, flash attention on, no token timestamps.
whisper_context_params model_params(bool use_gpu);

// Beam search with our settings. `prompt` and `language` must outlive the parameters.
whisper_full_params recognition_params(const char* prompt, const char* language);

// The library error behind a non-zero result of whisper_full_with_state.
Error whisper_error(int code);

}  // namespace murla::speech
