/*
 * Defines the models the program can download and the server release it installs, each built from
 * build settings that the build must pass in (compilation stops if any is missing). Each ModelInfo
 * pairs a local file name with a download URL and the exact byte count a download must reach
 * before it is accepted. speech_model_info maps the speech model choice to its entry, and
 * LLAMA_RELEASE derives the release's URL and archive kind from the same settings.
 */
#include "murla/core/models/catalogue.hpp"

// Build settings, passed in by core/CMakeLists.txt.
#if !defined(MURLA_MODEL_HUB_URL) || !defined(MURLA_RELEASE_PAGE_URL) || !defined(MURLA_LLAMA_RELEASE_TAG) || \
    !defined(MURLA_LLAMA_RELEASE_ARCHIVE) || !defined(MURLA_LLAMA_RELEASE_SIZE) ||                         \
    !defined(MURLA_LLAMA_RELEASE_SHA256) || !defined(MURLA_LLAMA_RELEASE_EXECUTABLE)
#error "the model catalogue's build settings are missing"
#endif

namespace murla::models {

const ModelInfo WHISPER_LARGE{"ggml-nb-whisper-large-q5_0.bin",
                              MURLA_MODEL_HUB_URL "/NbAiLab/nb-whisper-large/resolve/main/ggml-model-q5_0.bin",
                              1'081'140'203};
const ModelInfo WHISPER_MEDIUM{"ggml-nb-whisper-medium-q5_0.bin",
                               MURLA_MODEL_HUB_URL "/NbAiLab/nb-whisper-medium/resolve/main/ggml-model-q5_0.bin",
                               539'212'484};
const ModelInfo WHISPER_SMALL{"ggml-nb-whisper-small-q5_0.bin",
                              MURLA_MODEL_HUB_URL "/NbAiLab/nb-whisper-small/resolve/main/ggml-model-q5_0.bin",
                              175'209'680};
const ModelInfo VAD_MODEL{"ggml-silero-v5.1.2.bin",
                          MURLA_MODEL_HUB_URL "/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin", 885'098};
const ModelInfo LANGUAGE_MODEL{
    "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
    MURLA_MODEL_HUB_URL "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
    2'497'281'120};

// Large is the fallback: the large case and any value outside the enum's cases reach the final
// return.
const ModelInfo& speech_model_info(SpeechModel model) {
  switch (model) {
    case SpeechModel::medium: return WHISPER_MEDIUM;
    case SpeechModel::small: return WHISPER_SMALL;
    case SpeechModel::large: break;
  }
  return WHISPER_LARGE;
}

namespace {
constexpr std::string_view kArchive = MURLA_LLAMA_RELEASE_ARCHIVE;
}  // namespace

// The archive suffix decides which unpacker runs later: "<tag>.zip" has the extension ".zip" and
// is read as ZIP, while "<tag>.tar.gz" has the extension ".gz" and goes the tar route.
const LlamaRelease LLAMA_RELEASE{
    MURLA_LLAMA_RELEASE_TAG,
    MURLA_RELEASE_PAGE_URL "/ggml-org/llama.cpp/releases/download/" MURLA_LLAMA_RELEASE_TAG
                           "/" MURLA_LLAMA_RELEASE_ARCHIVE,
    kArchive.ends_with(".zip") ? "zip" : "tar.gz",
    MURLA_LLAMA_RELEASE_EXECUTABLE,
    MURLA_LLAMA_RELEASE_SIZE,
    MURLA_LLAMA_RELEASE_SHA256,
};

}  // namespace murla::models
