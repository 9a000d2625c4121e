/*
 * Runs one dictation on its own thread. It copies the transcriber and the settings, resamples the
 * recording to 16 kHz and transcribes it with the vocabulary terms. It then formats the text with
 * the language model or the rules formatter, pastes or copies the result, and records history and
 * statistics. Each status change goes through set_status_after, keyed on the last stamp this run
 * stored. Once another thread stores a status, the run stops showing progress and sends its
 * failures only to the log.
 */
#include "state/pipeline.hpp"

#include <fmt/format.h>

#include "murla/core/audio/resample.hpp"
#include "murla/core/log.hpp"
#include "murla/core/text/format_step.hpp"
#include "murla/core/text/rules_formatter.hpp"
#include "murla/core/text/unicode.hpp"
#include "murla/platform/paste.hpp"
#include "state/app_state.hpp"

namespace murla::app {

std::vector<std::string> vocabulary_terms(std::string_view vocabulary) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  // The loop also runs when start equals the size, so a trailing separator yields one last empty
  // piece, which is dropped. For example, "a, b,\n" gives the pieces "a", " b", "" and "", and the
  // terms {"a", "b"}; an empty vocabulary gives no terms.
  while (start <= vocabulary.size()) {
    std::size_t end = vocabulary.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = vocabulary.size();
    std::string_view piece = text::trim(vocabulary.substr(start, end - start));
    if (!piece.empty()) terms.emplace_back(piece);
    start = end + 1;
  }
  return terms;
}

std::uint64_t count_words(std::string_view text) { return text::split_whitespace(text).size(); }

double recording_seconds(const audio::Recording& recording) {
  // Example: 32000 interleaved samples with 2 channels at 16000 Hz are 16000 frames, which is 1.0
  // s.
  if (recording.sample_rate == 0 || recording.channels == 0) return 0.0;
  double frames = static_cast<double>(recording.samples.size()) / static_cast<double>(recording.channels);
  return frames / static_cast<double>(recording.sample_rate);
}

void run_pipeline(audio::Recording recording, std::shared_ptr<AppState> state, StatusStamp handed) {
  // The status this dictation set last; none once another thread has set one.
  std::optional<StatusStamp> mine = handed;
  // Once a store is refused, mine becomes nullopt, so every later step is skipped.
  auto step = [&](const Status& next) {
    if (mine) mine = set_status_after(*state, *mine, next);
  };
  // The error is shown as the status only while this run still owns it; otherwise it is only
  // logged.
  auto fail = [&](const std::string& message) {
    if (mine) {
      report_error(*state, message, *mine);
    } else {
      log::get("murla_lib::state")->warn("{}", message);
    }
  };

  // Holding a copy of the shared pointer keeps the transcriber alive for the whole run, even if
  // another thread replaces the field.
  std::shared_ptr<speech::Transcriber> transcriber;
  {
    std::shared_lock lock(state->transcriber_lock);
    transcriber = state->transcriber;
  }
  if (!transcriber) {
    fail("Talemodellen er ikke lastet enda.");
    return;
  }

  Language language;
  std::string vocabulary;
  bool paste_enabled;
  bool restore_clipboard;
  {
    // All four settings are read under one shared lock, so the run works from one consistent set.
    std::shared_lock lock(state->settings_lock);
    language = state->settings.language;
    vocabulary = state->settings.vocabulary;
    paste_enabled = state->settings.paste_enabled;
    restore_clipboard = state->settings.restore_clipboard;
  }
  std::vector<std::string> terms = vocabulary_terms(vocabulary);

  step(Status::transcribing());
  std::vector<float> samples = audio::resample_to_16k(recording);
  auto transcript = transcriber->transcribe(samples, language, terms);
  if (!transcript) {
    fail(fmt::format("Transkripsjonen feilet. {:#}", transcript.error()));
    return;
  }
  // An empty transcript ends the run with no formatting, paste, history entry or statistics.
  if (transcript->text.empty()) {
    step(Status::idle());
    return;
  }

  step(Status::formatting());
  std::shared_ptr<text::TextFormatter> llm;
  {
    std::shared_lock lock(state->llm_lock);
    llm = state->llm;
  }
  text::RulesFormatter rules;
  // Without a loaded language model, the rules formatter is used; it lives in this stack frame, so
  // the reference is valid only within this function.
  const text::TextFormatter& formatter = llm ? *llm : static_cast<const text::TextFormatter&>(rules);
  text::FormatContext context{terms, std::nullopt, language};
  text::Formatted formatted = text::format_text(formatter, transcript->text, context);

  step(Status::pasting());
  // A failed paste or copy is only logged; the dictation still goes to history and statistics.
  auto delivered = paste_enabled ? platform::paste_text(formatted.text, restore_clipboard)
                                 : platform::copy_text(formatted.text);
  if (!delivered) log::get("murla_lib::state")->warn("paste failed: {}", delivered.error().message());

  std::uint64_t words = count_words(formatted.text);
  double seconds = recording_seconds(recording);
  // What the user is told about files that stay as they are, once each.
  std::string kept;
  // Adds a message only when first_miss returns true, and joins several messages with a space.
  auto missed = [&](KeptFile& file, const char* message) {
    if (!file.first_miss()) return;
    if (!kept.empty()) kept += ' ';
    kept += message;
  };
  {
    std::lock_guard lock(state->history_lock);
    add_history_entry(state->history,
                      make_history_entry(transcript->text, formatted.text, seconds, transcript->transcribe_ms,
                                         formatted.format_ms));
    // A file flagged as kept when it was read is left unwritten; the entry is still added in
    // memory.
    if (state->history_file.kept) {
      missed(state->history_file, HISTORY_KEPT_MESSAGE);
    } else {
      (void)write_history_file(state->history);  // logged; the list in memory stays authoritative
    }
  }
  (void)state->app.emit("history", "null");
  {
    std::lock_guard lock(state->stats_lock);
    record_dictation(state->stats, words, recording_seconds(recording));
    if (state->stats_file.kept) {
      missed(state->stats_file, STATS_KEPT_MESSAGE);
    } else {
      write_stats_file(state->stats_path, state->stats);
    }
  }
  (void)state->app.emit("stats", "null");
  // A notice about kept files goes through fail, so the run ends on an error status instead of
  // idle.
  if (!kept.empty()) {
    fail(kept);
    return;
  }
  step(Status::idle());
}

}  // namespace murla::app
