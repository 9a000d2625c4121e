/*
 * Reads, edits and writes the dictation history, a JSON array of entry objects. read_history_file
 * parses the whole file, and on any failure it sets the file aside and gives an empty list.
 * entry_from_value maps each object through field_names, whose positions are the case numbers of
 * read_field. New entries go to the front of a capped list, and writing turns the store back into
 * the same field layout before saving it.
 */
#include <fmt/format.h>

#include "murla/core/error.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/history.hpp"
#include "murla/core/log.hpp"
#include "murla/core/unreadable_file.hpp"

namespace murla {

namespace {

// The position of each name is the case number read_field uses for it.
constexpr std::string_view field_names[] = {"id",      "date",          "raw",           "formatted",
                                            "app_name", "audio_seconds", "transcribe_ms", "format_ms"};
// The only field an entry may omit.
constexpr std::size_t app_name_field = 4;

// Leaves out untouched when r holds an error.
template <class T>
std::expected<void, std::string> assign(T& out, std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

std::expected<void, std::string> read_field(HistoryEntry& e, std::size_t field, const json::Value& v) {
  switch (field) {
    case 0: {
      auto text = json::read_string(v);
      if (!text) return std::unexpected(text.error());
      auto id = Uuid::parse(*text);
      if (!id) return std::unexpected(fmt::format("invalid UUID `{}`", *text));
      e.id = *id;
      return {};
    }
    case 1: {
      auto text = json::read_string(v);
      if (!text) return std::unexpected(text.error());
      auto date = parse_rfc3339(*text);
      if (!date) return std::unexpected(fmt::format("invalid date-time `{}`", *text));
      e.date = *date;
      return {};
    }
    case 2: return assign(e.raw, json::read_string(v));
    case 3: return assign(e.formatted, json::read_string(v));
    case 4:
      // A null app_name clears it; any other value must be a string.
      if (v.is_null()) {
        e.app_name.reset();
        return {};
      }
      return assign(e.app_name.emplace(), json::read_string(v));
    case 5: return assign(e.audio_seconds, json::read_f64(v));
    case 6: return assign(e.transcribe_ms, json::read_u64(v));
    // Case 7, format_ms, the last name in field_names.
    default: return assign(e.format_ms, json::read_u64(v));
  }
}

std::expected<HistoryEntry, std::string> entry_from_value(const json::Value& v) {
  static constexpr json::RecordShape shape{"struct HistoryEntry", field_names, std::size(field_names), false};
  HistoryEntry e;
  // present records which fields appeared, indexed like field_names.
  auto present = json::read_record(v, shape, [&](std::size_t f, const json::Value& x) { return read_field(e, f, x); });
  if (!present) return std::unexpected(present.error());
  // Every field but app_name is required, so a missing one rejects the entry.
  for (std::size_t f = 0; f < std::size(field_names); ++f)
    if (!(*present)[f] && f != app_name_field) return std::unexpected(fmt::format("missing field `{}`", field_names[f]));
  return e;
}

}  // namespace

HistoryEntry make_history_entry(std::string raw, std::string formatted, double audio_seconds,
                                std::uint64_t transcribe_ms, std::uint64_t format_ms) {
  // A fresh random ID and the current time; the app name starts empty.
  return HistoryEntry{new_uuid_v4(), now(), std::move(raw), std::move(formatted), std::nullopt,
                      audio_seconds, transcribe_ms, format_ms};
}

std::vector<HistoryEntry> read_history_file(const std::filesystem::path& path, bool* kept) {
  // A file that cannot be read gives an empty list; it is set aside so that the next dictation
  // does not replace what it held.
  auto unreadable = [&](std::string_view reason, std::error_code read_error = {}) {
    // kept may be null, and it is set only when the file was really set aside.
    if (set_aside_after_failed_read(path, reason, "murla_core::history", read_error) && kept) *kept = true;
  };
  auto bytes = read_file(path);
  if (!bytes) {
    unreadable(os_error_text(bytes.error()), bytes.error());
    return {};
  }
  auto doc = json::parse_keeping_repeats(*bytes);
  if (!doc) {
    unreadable(doc.error());
    return {};
  }
  if (!doc->is_array()) {
    unreadable(fmt::format("invalid type: {}, expected a sequence", json::type_name(*doc)));
    return {};
  }
  std::vector<HistoryEntry> entries;
  entries.reserve(doc->size());
  // One bad entry makes the whole file unreadable rather than loading the others; the message
  // counts entries from 1.
  for (std::size_t i = 0; i < doc->size(); ++i) {
    auto e = entry_from_value((*doc)[i]);
    if (!e) {
      unreadable(fmt::format("entry {}: {}", i + 1, e.error()));
      return {};
    }
    entries.push_back(std::move(*e));
  }
  return entries;
}

void add_history_entry(HistoryStore& store, HistoryEntry entry) {
  // Newest first; past HISTORY_LIMIT the oldest entries at the end are dropped.
  store.entries.insert(store.entries.begin(), std::move(entry));
  if (store.entries.size() > HISTORY_LIMIT) store.entries.resize(HISTORY_LIMIT);
}

json::Value history_entry_to_value(const HistoryEntry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id.to_string();
  v["date"] = format_rfc3339(e.date);
  v["raw"] = e.raw;
  v["formatted"] = e.formatted;
  // An absent app_name is written as null, which read_field reads back as absent.
  v["app_name"] = e.app_name ? json::Value(*e.app_name) : json::Value(nullptr);
  v["audio_seconds"] = e.audio_seconds;
  v["transcribe_ms"] = e.transcribe_ms;
  v["format_ms"] = e.format_ms;
  return v;
}

json::Value history_to_value(const std::vector<HistoryEntry>& entries) {
  json::Value v = json::Value::array();
  for (const auto& e : entries) v.push_back(history_entry_to_value(e));
  return v;
}

Result<void> write_history_file(const HistoryStore& store) {
  auto log = log::get("murla_core::history");
  // A folder that cannot be made shows up as the write's own error below.
  (void)create_parent_dirs(store.path);
  // Encoding is checked before the file is written, so an encoding failure leaves the old file as
  // it was.
  auto text = json::pretty_checked(history_to_value(store.entries));
  if (!text) {
    log->warn("could not encode history: {}", text.error());
    return std::unexpected(Error(text.error()));
  }
  // Errors are logged here and returned as an I/O error.
  if (auto r = write_file_atomically(store.path, *text); !r) {
    log->warn("could not save history: {}", os_error_text(r.error()));
    return std::unexpected(io_error(r.error()));
  }
  return {};
}

Result<void> clear_history(HistoryStore& store) {
  // Moved out, so the write below saves an empty list.
  std::vector<HistoryEntry> kept = std::move(store.entries);
  store.entries.clear();
  auto written = write_history_file(store);
  // Cleared only when the file says so too: otherwise the entries would come back at the next
  // start while the page shows none.
  if (!written) store.entries = std::move(kept);
  return written;
}

}  // namespace murla
