/*
 * Carries out one engine start-up run, which start_setup schedules on a detached thread.
 * load_engines drops the transcriber, downloads the missing voice-activity and speech model files,
 * and loads a new transcriber. It then removes the formatter, stops any language-model server and,
 * for the local formatter, installs the server release, downloads the model, starts the server and
 * publishes a warmed-up formatter. StartupStatus reports each step and keeps the stamp of the
 * latest, so the closing idle replaces only a status this run set itself. setup_lock keeps at most
 * one run going plus one pending rerun.
 */
#include "engines/engine_startup.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "murla/core/fs.hpp"
#include "murla/core/log.hpp"
#include "murla/core/models/download.hpp"
#include "murla/core/thread.hpp"
#include "murla/engine/llama/llama_formatter.hpp"
#include "murla/engine/whisper_transcriber.hpp"
#include "murla/platform/data_folder.hpp"
#include "state/app_state.hpp"

namespace murla::app {

namespace fs = std::filesystem;

// Values outside the three cases fall back to the large model.
const models::ModelInfo& ModelSources::speech(SpeechModel model) const {
  switch (model) {
    case SpeechModel::large: return large;
    case SpeechModel::medium: return medium;
    case SpeechModel::small: return small;
  }
  return large;
}

namespace {

// The statuses one start-up run shows, and the stamp of its latest: its closing `idle` gives way
// to a status another thread set since (a dictation, a pause).
struct StartupStatus {
  AppState& state;
  StatusStamp last{};
  // Keeps the stamp of the latest status set, for set_status_after to compare against.
  void show(const Status& status) { last = set_status(state, status); }
};

// A failure to create the folder is wrapped as a DownloadError Io, so callers treat it like a
// failed download.
std::optional<models::DownloadError> make_models_dir(const fs::path& dir) {
  if (auto made = create_private_folder(dir, "murla_lib::state"); !made)
    return models::DownloadError(models::DownloadError::Io{io_error(made.error())});
  return std::nullopt;
}

void speech_failure(StartupStatus& shown, const models::DownloadError& error) {
  shown.show(Status::error(fmt::format("Kunne ikke laste ned modellen. {}", error.message())));
}

// The language-model stage; its errors go to the caller's fall-back to the rules.
Result<void> start_language_model(AppState& state, StartupStatus& shown, bool use_gpu) {
  const ModelSources& src = *state.model_sources;
  // The installer's progress fraction and label are shown as they come.
  auto exe = models::install_llama_release(
      state.models_dir,
      [&](float fraction, std::string_view label) { shown.show(Status::downloading(fraction, std::string(label))); },
      src.release, src.transport);
  if (!exe) return std::unexpected(exe.error());

  if (auto e = make_models_dir(state.models_dir)) return std::unexpected(e->to_error());
  if (!models::is_installed(src.language_model, state.models_dir)) {
    std::string file(src.language_model.file_name);
    auto done = models::download_model(
        src.language_model, models::model_path(src.language_model, state.models_dir),
        [&](std::uint64_t n) {
          // The fraction is measured against the fixed LANGUAGE_MODEL_BYTES; for example,
          // 1,248,640,560 bytes received shows 0.5.
          shown.show(Status::downloading(static_cast<float>(static_cast<double>(n) /
                                                                   static_cast<double>(LANGUAGE_MODEL_BYTES)),
                                                file));
        },
        std::nullopt, src.transport);
    if (!done) return std::unexpected(done.error().to_error());
  }

  shown.show(Status::loading());
  // The socket folder is derived from the parent of models_dir.
  auto server = engine::start_llama_server(*exe, state.models_dir / src.language_model.file_name, use_gpu,
                                           platform::socket_folder(state.models_dir.parent_path()));
  if (!server) return std::unexpected(server.error());

  auto formatter = std::make_shared<engine::LlamaFormatter>(server->endpoint());
  // Warm-up runs on this setup thread, before the formatter is published.
  formatter->warm_up();
  {
    std::unique_lock lock(state.llm_lock);
    state.llm = std::move(formatter);
  }
  {
    std::lock_guard lock(state.llama_server_lock);
    state.llama_server.emplace(std::move(*server));
  }
  return {};
}

}  // namespace

void load_engines(AppState& state) {
  StartupStatus shown{state};
  {
    // The old transcriber is cleared first, so none is present until the new one has loaded, or at
    // all if this run fails.
    std::unique_lock lock(state.transcriber_lock);
    state.transcriber.reset();
  }
  SpeechModel model;
  bool use_gpu;
  {
    // Read once per run; settings saved later reach the engines through the pending rerun in
    // start_setup.
    std::shared_lock lock(state.settings_lock);
    model = state.settings.model;
    use_gpu = state.settings.use_gpu;
  }
  shown.show(Status::loading());

  const ModelSources& src = *state.model_sources;
  if (auto e = make_models_dir(state.models_dir)) return speech_failure(shown, *e);

  std::vector<const models::ModelInfo*> missing;
  // Only the voice-activity model and the chosen speech model are checked; files already installed
  // are neither counted nor downloaded.
  for (const models::ModelInfo* info : {&src.vad, &src.speech(model)}) {
    if (!models::is_installed(*info, state.models_dir)) missing.push_back(info);
  }
  std::uint64_t total = 0;
  for (auto* info : missing) total += info->size;
  std::uint64_t finished = 0;
  for (auto* info : missing) {
    std::string file(info->file_name);
    auto done = models::download_model(
        *info, models::model_path(*info, state.models_dir),
        [&](std::uint64_t n) {
          // Progress covers all the missing files together. With sizes of 100 and 300 bytes, total
          // is 400, and 150 bytes into the second file shows (100+150)/400 = 0.625.
          shown.show(Status::downloading(static_cast<float>(static_cast<double>(finished + n) /
                                                                   static_cast<double>(total)),
                                                file));
        },
        std::nullopt, src.transport);
    // The first failed download ends the run, and the transcriber stays empty.
    if (!done) return speech_failure(shown, done.error());
    finished += info->size;
  }
  shown.show(Status::loading());

  const auto load_started = std::chrono::steady_clock::now();
  auto transcriber = speech::WhisperTranscriber::create(
      models::model_path(src.speech(model), state.models_dir), use_gpu, models::model_path(src.vad, state.models_dir));
  if (!transcriber) {
    shown.show(Status::error(fmt::format("Kunne ikke laste talemodellen. {:#}", transcriber.error())));
    return;
  }
  log::get("murla_lib::state")
      ->debug("speech model loaded in {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - load_started)
                  .count());
  // Records whether the loaded transcriber's device reports a fallback, which get_status returns
  // as gpu_fallback.
  state.gpu_fallback = (*transcriber)->device().fallback.has_value();
  {
    std::unique_lock lock(state.transcriber_lock);
    state.transcriber = std::move(*transcriber);
  }

  FormatterKind formatter;
  {
    std::shared_lock lock(state.settings_lock);
    formatter = state.settings.formatter;
  }
  {
    // The formatter and the server are dropped on every run, even when the local formatter is
    // still chosen, so a running server always matches this run's settings.
    std::unique_lock lock(state.llm_lock);
    state.llm.reset();
  }
  stop_llama_server(state);

  if (formatter == FormatterKind::local) {
    // On failure the formatter stays empty, and the error status stays visible for
    // LLM_ERROR_PAUSE_SECS before the idle.
    if (auto started = start_language_model(state, shown, use_gpu); !started) {
      log::get("murla_lib::state")->warn("language model unavailable, using rules: {:#}", started.error());
      shown.show(Status::error(fmt::format("Språkmodellen er ikke tilgjengelig, bruker regler. {:#}", started.error())));
      std::this_thread::sleep_for(std::chrono::seconds(LLM_ERROR_PAUSE_SECS));
      // Only its own message gives way: a status set during the pause stays.
      (void)set_status_after(state, shown.last, Status::idle());
      return;
    }
  }
  (void)set_status_after(state, shown.last, Status::idle());
}

// Only the bookkeeping under setup_lock happens on the caller's thread; the runs themselves happen
// on the detached thread.
void start_setup(const std::shared_ptr<AppState>& state) {
  {
    std::lock_guard lock(state->setup_lock);
    if (state->setup_running) {
      // Run once more when the current run ends, so a setting saved meanwhile reaches the
      // engines; further requests until then join this one.
      state->setup_pending = true;
      return;
    }
    state->setup_running = true;
  }
  spawn_detached("murla-setup", "setup thread", [state] {
    for (;;) {
      load_engines(*state);
      // running is cleared under the same lock that the pending check uses, so a request arriving
      // at that moment either sets pending for this loop or starts a new thread.
      std::lock_guard lock(state->setup_lock);
      if (!state->setup_pending) {
        state->setup_running = false;
        return;
      }
      state->setup_pending = false;
    }
  });
}

}  // namespace murla::app
