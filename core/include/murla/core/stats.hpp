#pragma once
// Usage statistics and their file, "stats.json".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "murla/core/json.hpp"
#include "murla/core/time.hpp"

namespace murla {

struct DayStats {
  std::uint64_t dictations = 0;
  std::uint64_t words = 0;
  double audio_seconds = 0;

  friend bool operator==(const DayStats&, const DayStats&) = default;
};

struct Stats {
  std::uint64_t dictations = 0;
  std::uint64_t words = 0;
  double audio_seconds = 0;
  std::map<CivilDate, DayStats> days;  // local calendar days with a dictation, ascending

  friend bool operator==(const Stats&, const Stats&) = default;
};

inline constexpr std::size_t STATS_DAY_LIMIT = 60;

// Never fails: a missing, unreadable or invalid file gives zeros and no days; a file that is
// there but cannot be read is set aside first (see unreadable_file.hpp). The day limit is not
// applied here.
// `kept`, when given, is set when such a file could not be set aside either and stays where it
// is: nothing may be written over it then.
Stats read_stats_file(const std::filesystem::path& path, bool* kept = nullptr);

// Counts one dictation in the totals and in the local calendar day of `at` (now by default; the
// UTC day when the local one cannot be told), then keeps the latest STATS_DAY_LIMIT days.
void record_dictation(Stats& stats, std::uint64_t words, double audio_seconds,
                      std::optional<Timestamp> at = std::nullopt);

// Writes the file atomically; failures are logged under murla_core::stats.
void write_stats_file(const std::filesystem::path& path, const Stats& stats);

// The record as the file and the user interface see it.
json::Value stats_to_value(const Stats& stats);

}  // namespace murla
