#pragma once
// The compiled-in catalogue of everything the program downloads: the speech models, the
// voice-activity model, the language model and the llama.cpp release archive. The base addresses
// and the release figures are build settings (see core/CMakeLists.txt).

#include <cstdint>
#include <string_view>

#include "murla/core/settings.hpp"

namespace murla::models {

// One downloadable file.
struct ModelInfo {
  std::string_view file_name;  // its name in the models folder, shown in progress and errors
  std::string_view url;        // the full download address
  std::uint64_t size = 0;      // the exact length in bytes; any other length is refused
};

extern const ModelInfo WHISPER_LARGE;
extern const ModelInfo WHISPER_MEDIUM;
extern const ModelInfo WHISPER_SMALL;
extern const ModelInfo VAD_MODEL;
extern const ModelInfo LANGUAGE_MODEL;

const ModelInfo& speech_model_info(SpeechModel model);

// The llama.cpp release that provides llama-server.
struct LlamaRelease {
  std::string_view tag;             // names the release folder and its archive
  std::string_view archive_url;
  std::string_view archive_suffix;  // "zip" or "tar.gz": how the archive is named and unpacked
  std::string_view executable;      // the server's path inside the release folder
  std::uint64_t archive_size = 0;
  std::string_view archive_sha256;  // lower-case hex; the archive is accepted only with it
};

extern const LlamaRelease LLAMA_RELEASE;

// The label of the release's progress reports and the name its errors carry.
inline constexpr std::string_view RELEASE_LABEL = "llama.cpp";

inline constexpr std::uint64_t DOWNLOAD_CHUNK_BYTES = 1'048'576;  // the largest single read
inline constexpr std::uint64_t PROGRESS_STEP_BYTES = 4'194'304;   // bytes between two reports
inline constexpr std::uint64_t DOWNLOAD_TIMEOUT_SECS = 60;        // per step, not per transfer

}  // namespace murla::models
