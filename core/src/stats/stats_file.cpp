/*
 * Reads, updates and saves usage statistics: running totals plus per-day counts keyed by date.
 * read_stats_file parses the JSON, and stats_from_value fills each field by its index in
 * stats_fields, reading the days map through day_from_value. Any failure sets the file aside and
 * gives zeros. record_dictation adds one dictation to the totals and to its day, then trims days
 * beyond STATS_DAY_LIMIT. stats_to_value and write_stats_file turn the result back into JSON and
 * replace the file atomically.
 */
#include <cstdint>

#include <fmt/format.h>

#include "murla/core/error.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/log.hpp"
#include "murla/core/stats.hpp"
#include "murla/core/unreadable_file.hpp"

namespace murla {

namespace {

// The switch in stats_from_value depends on this order: indices 0 to 2 are the totals and 3 is
// days.
constexpr std::string_view stats_fields[] = {"dictations", "words", "audio_seconds", "days"};
constexpr std::string_view day_fields[] = {"dictations", "words", "audio_seconds"};

template <class T>
std::expected<void, std::string> assign(T& out, std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

std::expected<DayStats, std::string> day_from_value(const json::Value& v) {
  static constexpr json::RecordShape shape{"struct DayStats", day_fields, 0, false};
  DayStats d;
  auto r = json::read_record(v, shape, [&](std::size_t f, const json::Value& x) {
    switch (f) {
      case 0: return assign(d.dictations, json::read_u64(x));
      case 1: return assign(d.words, json::read_u64(x));
      // Index 2, the only one left, is audio_seconds, read as a double.
      default: return assign(d.audio_seconds, json::read_f64(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return d;
}

std::expected<void, std::string> read_days(std::map<CivilDate, DayStats>& days, const json::Value& v) {
  // Each key must parse as a date and each value as a day; the first failure fails the whole stats
  // value.
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", json::type_name(v)));
  // A date given twice: the later value wins.
  for (const auto& [key, value] : v.items()) {
    auto date = parse_date(key);
    if (!date) return std::unexpected(fmt::format("invalid date `{}`", key));
    auto day = day_from_value(value);
    if (!day) return std::unexpected(day.error());
    days[*date] = *day;
  }
  return {};
}

std::expected<Stats, std::string> stats_from_value(const json::Value& v) {
  static constexpr json::RecordShape shape{"struct Stats", stats_fields, 0, false};
  Stats s;
  auto r = json::read_record(v, shape, [&](std::size_t f, const json::Value& x) {
    switch (f) {
      case 0: return assign(s.dictations, json::read_u64(x));
      case 1: return assign(s.words, json::read_u64(x));
      case 2: return assign(s.audio_seconds, json::read_f64(x));
      default: return read_days(s.days, x);
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

json::Value counts_to_value(std::uint64_t dictations, std::uint64_t words, double audio_seconds) {
  json::Value v = json::Value::object();
  v["dictations"] = dictations;
  v["words"] = words;
  v["audio_seconds"] = audio_seconds;
  return v;
}

}  // namespace

Stats read_stats_file(const std::filesystem::path& path, bool* kept) {
  // A file that cannot be read gives zeros; it is set aside so that the next dictation does not
  // replace what it held.
  auto unreadable = [&](std::string_view reason, std::error_code read_error = {}) {
    // `kept` is set only when the file was actually set aside and the caller passed a pointer.
    if (set_aside_after_failed_read(path, reason, "murla_core::stats", read_error) && kept) *kept = true;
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
  auto s = stats_from_value(*doc);
  if (!s) {
    unreadable(s.error());
    return {};
  }
  // Moves the map of days out instead of copying it.
  return std::move(*s);
}

namespace {

// A count that reached the top stays there: wrapping round to a small number would be a lie.
void add_saturating(std::uint64_t& count, std::uint64_t n) {
  // Compares `n` with the room left instead of adding first, so the sum never wraps: UINT64_MAX -
  // 2 plus 5 gives UINT64_MAX.
  count = n > UINT64_MAX - count ? UINT64_MAX : count + n;
}

}  // namespace

void record_dictation(Stats& stats, std::uint64_t words, double audio_seconds, std::optional<Timestamp> at) {
  add_saturating(stats.dictations, 1);
  add_saturating(stats.words, words);
  // Seconds are a double and are simply added, with no cap.
  stats.audio_seconds += audio_seconds;
  Timestamp t = at.value_or(now());
  // The dictation is counted even when the local day cannot be told.
  CivilDate day = local_date(t).value_or(utc_date(t));
  // operator[] creates a zeroed day the first time a date is seen. The loop below then drops days
  // from the front of the map until at most STATS_DAY_LIMIT remain, which can drop this very day.
  DayStats& d = stats.days[day];
  add_saturating(d.dictations, 1);
  add_saturating(d.words, words);
  d.audio_seconds += audio_seconds;
  while (stats.days.size() > STATS_DAY_LIMIT) stats.days.erase(stats.days.begin());
}

json::Value stats_to_value(const Stats& stats) {
  json::Value v = counts_to_value(stats.dictations, stats.words, stats.audio_seconds);
  json::Value days = json::Value::object();
  // Day keys go through format_date, the form that read_days parses back with parse_date.
  for (const auto& [date, d] : stats.days) days[format_date(date)] = counts_to_value(d.dictations, d.words, d.audio_seconds);
  v["days"] = std::move(days);
  return v;
}

// Failures are only logged; the caller gets no result and its Stats are left as they were.
void write_stats_file(const std::filesystem::path& path, const Stats& stats) {
  auto log = log::get("murla_core::stats");
  // A folder that cannot be made shows up as the write's own error below.
  (void)create_parent_dirs(path);
  // The stats are serialised only after the folder step, whose failure is ignored here.
  auto text = json::pretty_checked(stats_to_value(stats));
  if (!text) {
    log->warn("could not serialise stats: {}", text.error());
    return;
  }
  if (auto r = write_file_atomically(path, *text); !r) log->warn("could not save stats: {}", os_error_text(r.error()));
}

}  // namespace murla
