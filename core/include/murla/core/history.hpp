#pragma once
// The dictation history and its file, "history.json".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murla/core/error.hpp"
#include "murla/core/json.hpp"
#include "murla/core/time.hpp"
#include "murla/core/uuid.hpp"

namespace murla {

struct HistoryEntry {
  Uuid id;
  Timestamp date;                       // when the entry was made
  std::string raw;                      // the transcript as recognised
  std::string formatted;                // the text that was pasted or copied
  std::optional<std::string> app_name;  // where the text went, when known
  double audio_seconds = 0;
  std::uint64_t transcribe_ms = 0;
  std::uint64_t format_ms = 0;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// A new entry with a fresh random id, made now, for no known program.
HistoryEntry make_history_entry(std::string raw, std::string formatted, double audio_seconds,
                                std::uint64_t transcribe_ms, std::uint64_t format_ms);

inline constexpr std::size_t HISTORY_LIMIT = 200;

// The entries, newest first, and the file they are mirrored to. The caller holds the history
// lock around every operation below, file writes included.
struct HistoryStore {
  std::filesystem::path path;
  std::vector<HistoryEntry> entries;
};

// Never fails: a missing, unreadable or invalid file (one faulty entry included) gives an empty
// list; a file that is there but cannot be read is set aside first (see unreadable_file.hpp), so
// no later write replaces it. The limit is not applied here.
// `kept`, when given, is set when such a file could not be set aside either and stays where it
// is: nothing may be written over it then.
std::vector<HistoryEntry> read_history_file(const std::filesystem::path& path, bool* kept = nullptr);

// Puts the entry first and drops the oldest beyond HISTORY_LIMIT.
void add_history_entry(HistoryStore& store, HistoryEntry entry);

// Writes the whole list atomically; failures are logged under murla_core::history and
// returned (the error's text is the system's).
Result<void> write_history_file(const HistoryStore& store);

// Empties the list and writes "[]". When the file cannot be written the list stays as it was
// and the write's error is returned.
Result<void> clear_history(HistoryStore& store);

// One entry as the file and the user interface see it.
json::Value history_entry_to_value(const HistoryEntry& e);
json::Value history_to_value(const std::vector<HistoryEntry>& entries);

}  // namespace murla
