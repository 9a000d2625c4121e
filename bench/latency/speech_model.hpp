#pragma once
// Speech models with the catalogue's real dimensions and random weights, quantised to q5_0 with
// ggml's own functions, so whisper.cpp does the work of a real model of that size. The files are
// made at bench time and cached outside the repository.
//
// Random weights would decode to the library's token limit (and then through every fallback
// temperature), which no real model does on clear speech. So the decoder's positional embedding
// is not random at the positions where the recogniser writes: each of them points at the token a
// real model would write there, the spoken text with its timestamps and then end of text. The
// decoder still computes every layer in full; only where its answer ends is fixed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace murla::bench {

// One catalogue model as its hub file declares it: the audio and the text side have the same
// width, heads and layers; 1,500 audio and 448 text positions.
struct ModelShape {
  std::string size;  // "small", "medium", "large"
  int n_vocab;
  int n_state;
  int n_head;
  int n_layer;
  int n_mels;
};

const std::vector<ModelShape>& catalogue_shapes();

// What the model is to write: the initial prompt it is given (as the transcriber gives it), the
// spoken sentence, and how often it is spoken, once every `unit_seconds`.
struct Dictation {
  std::string prompt;
  std::string sentence;
  int units;
  int unit_seconds;
};

struct MadeModel {
  std::filesystem::path file;
  bool cached = false;         // found in the cache, not made now
  double seconds = 0;          // time spent making it
  std::uint64_t vocabulary_trim = 0;  // trailing vocabulary words dropped to reach the size
  int tokens_per_unit = 0;     // text tokens of one sentence
};

// The smallest file size for `shape` with the whole vocabulary of `vocabulary_model`: a size for
// a model of a shape of one's own (speech_model needs an exact one).
std::uint64_t natural_size(const ModelShape& shape, const std::filesystem::path& vocabulary_model);

// The model file for `shape` at exactly `size` bytes (the catalogue's), from the cache or made
// now. `vocabulary_model` is a whisper.cpp model file whose vocabulary the new file takes.
MadeModel speech_model(const ModelShape& shape, std::uint64_t size, const Dictation& dictation,
                       const std::filesystem::path& vocabulary_model, const std::filesystem::path& cache_dir);

// Mel filters as whisper's own (librosa's Slaney scale and norm) for 16 kHz and a 400-point FFT.
std::vector<float> mel_filters(int n_mels);

}  // namespace murla::bench
