/*
 * Checks the stats store: read_stats_file on fixed texts, the exact layout written by
 * write_stats_file, and record_dictation, which adds to the totals and to one entry per local
 * calendar day. Counts stop at the largest 64-bit value instead of wrapping. The 60-day limit is
 * applied when a dictation is recorded, not when a file is loaded. A failed write is logged as a
 * warning and leaves the old file. A TimeZone object is set up in each test that records a
 * dictation, so the day a timestamp falls on is fixed by the case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "murla/core/fs.hpp"
#include "murla/core/log.hpp"
#include "murla/core/stats.hpp"
#include "json_text.hpp"
#include "set_aside_copies.hpp"
#include "temp_dir.hpp"
#include "time_zone.hpp"
#include "write_failures.hpp"

using namespace murla;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using test::TimeZone;

// Midday UTC on date `d`, twelve hours from either edge, so under UTC0 it falls on `d` itself.
Timestamp noon(CivilDate d) {
  return sys_days{year{d.year} / month{d.month} / day{d.day}} + 12h;
}

// nth_day(0) is 1 January 2026. nth_day(59) is 1 March 2026, since January has 31 days and
// February 28.
CivilDate nth_day(int n) {  // day n counted from 1 January 2026
  auto ymd = year_month_day{sys_days{2026y / January / 1} + days{n}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// One dictation on each of `count` days; built directly, as a file from elsewhere may hold more
// days than the limit.
Stats with_days(int count) {
  // Stats fields in order are dictations, words, audio_seconds and days. For example, with_days(3)
  // gives totals 3, 3 and 3.0, and 1 to 3 January 2026 at {1, 1, 1.0} each.
  Stats s{static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(count), count * 1.0, {}};
  for (int i = 0; i < count; ++i) s.days[nth_day(i)] = {1, 1, 1.0};
  return s;
}

// The result expected whenever a file is rejected.
const Stats zeros;

}  // namespace

TEST(Stats, FileReaderCases) {
  auto stats = [](std::uint64_t dictations, std::uint64_t words, double seconds,
                  std::map<CivilDate, DayStats> days = {}) { return Stats{dictations, words, seconds, days}; };
  struct Case {
    const char* name;
    std::optional<std::string> text;
    Stats want;
  };
  // Missing keys read as zero and integral seconds are accepted. A date given twice keeps the
  // later entry, yet a key given twice inside an object is a fault. The array forms are
  // [dictations, words, audio_seconds, days] and, per day, [dictations, words, audio_seconds]; a
  // short array leaves the rest at zero, and five values are too many.
  const Case cases[] = {
      {"no file", std::nullopt, zeros},
      {"only words", R"({"words": 100})", stats(0, 100, 0.0)},
      {"all keys, integral seconds, unknown keys ignored",
       R"({"x": [1], "dictations": 2, "words": 9, "audio_seconds": 4, "days": {"2026-03-02": {"words": 9, "y": {}}}})",
       stats(2, 9, 4.0, {{{2026, 3, 2}, {0, 9, 0.0}}})},
      {"same date twice: the later wins",
       R"({"days": {"2026-03-02": {"dictations": 1}, "2026-03-01": {}, "2026-03-02": {"dictations": 5}}})",
       stats(0, 0, 0.0, {{{2026, 3, 1}, {}}, {{2026, 3, 2}, {5, 0, 0.0}}})},
      {"array forms", R"([3, 30, 1.5, {"2024-02-29": [3, 30, 1.5]}])",
       stats(3, 30, 1.5, {{{2024, 2, 29}, {3, 30, 1.5}}})},
      {"short array", R"([3])", stats(3, 0, 0.0)},
      {"unknown keys with numbers beyond the float range", R"({"x": 1e400, "words": 2, "days": {"2026-03-02": {"y": -1e400}}})",
       stats(0, 2, 0.0, {{{2026, 3, 2}, {}}})},
      {"unknown key nested 100,000 deep", "{\"x\": " + test::nested(100'000, true) + ", \"words\": 2}", stats(0, 2, 0.0)},
      {"80,000 distinct unknown keys", "{\"words\": 2" + test::many_keys(80'000) + "}", stats(0, 2, 0.0)},
      {"80,000 distinct unknown keys in a day",
       "{\"days\": {\"2026-03-02\": {\"words\": 2" + test::many_keys(80'000) + "}}}",
       stats(0, 0, 0.0, {{{2026, 3, 2}, {0, 2, 0.0}}})},
      // Any fault: zeros.
      {"negative count", R"({"dictations": 4, "words": -1})", zeros},
      {"fractional count", R"({"dictations": 1.0})", zeros},
      {"count as string", R"({"dictations": "1"})", zeros},
      {"seconds null", R"({"dictations": 4, "audio_seconds": null})", zeros},
      {"month 13", R"({"dictations": 4, "days": {"2026-13-01": {}}})", zeros},
      {"day 30 February", R"({"dictations": 4, "days": {"2026-02-30": {}}})", zeros},
      {"date without padding", R"({"dictations": 4, "days": {"2026-3-01": {}}})", zeros},
      {"days as array", R"({"dictations": 4, "days": []})", zeros},
      {"negative count in a day", R"({"dictations": 4, "days": {"2026-03-01": {"words": -3}}})", zeros},
      {"key given twice", R"({"dictations": 4, "words": 1, "words": 1})", zeros},
      {"key given twice in a day", R"({"dictations": 4, "days": {"2026-03-01": {"words": 1, "words": 1}}})", zeros},
      {"five values", R"([1, 2, 3.0, {}, 5])", zeros},
      {"top level string", R"("stats")", zeros},
      {"text after the object", R"({"dictations": 4} 0)", zeros},
      {"text after a NUL byte", std::string("{\"dictations\": 4}\0 0", 20), zeros},
      {"a repeat among 80,000 unknown keys", "{\"words\": 2" + test::many_keys(80'000, true) + "}", zeros},
      {"audio_seconds beyond the float range", R"({"dictations": 4, "audio_seconds": 1e400})", zeros},
      {"byte-order mark", "\xEF\xBB\xBF{\"dictations\": 4}", zeros},
      {"invalid UTF-8", "{\"dictations\": 4, \"x\": \"\xC0\xAF\"}", zeros},
  };
  // Same layout as the settings reader test: a file that was read, or set aside, keeps every byte,
  // and a missing one stays missing.
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path path = c.text ? dir.file("stats.json", *c.text) : dir / "stats.json";
    EXPECT_EQ(read_stats_file(path), c.want) << c.name;
    // A file that could not be read is set aside whole; one that was read stays where it is.
    if (c.text) {
      EXPECT_EQ(test::bytes_kept(path), *c.text) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.name;
      EXPECT_TRUE(test::set_aside_copies(path).empty()) << c.name;
    }
  }
}

TEST(Stats, OneDictationWritesExactFileAndReadsBack) {
  TimeZone utc("UTC0");
  test::TempDir dir;
  fs::path path = dir / "sub" / "stats.json";
  // Writing what a missing file reads as gives the all-zero layout, creates the sub folder, and
  // writes the seconds as 0.0 even though the value is integral.
  write_stats_file(path, read_stats_file(path));
  EXPECT_EQ(read_file(path).value(),
            "{\n  \"dictations\": 0,\n  \"words\": 0,\n  \"audio_seconds\": 0.0,\n  \"days\": {}\n}");

  Stats s = read_stats_file(path);
  // Arguments are word count, audio seconds and the moment of the dictation; the day key comes
  // from that moment in local time.
  record_dictation(s, 12, 3.5, noon({2026, 3, 1}));
  write_stats_file(path, s);
  EXPECT_EQ(read_file(path).value(),
            "{\n"
            "  \"dictations\": 1,\n"
            "  \"words\": 12,\n"
            "  \"audio_seconds\": 3.5,\n"
            "  \"days\": {\n"
            "    \"2026-03-01\": {\n"
            "      \"dictations\": 1,\n"
            "      \"words\": 12,\n"
            "      \"audio_seconds\": 3.5\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_stats_file(path), s);

  // Days come out in date order whatever order they were made in; totals add up.
  record_dictation(s, 3, 0.25, noon({2025, 12, 31}));
  record_dictation(s, 5, 2.0, noon({2026, 3, 1}));
  write_stats_file(path, s);
  std::string text = read_file(path).value();
  EXPECT_LT(text.find("2025-12-31"), text.find("2026-03-01"));
  // Totals: 1+1+1 = 3 dictations, 12+3+5 = 20 words, 3.5+0.25+2.0 = 5.75 seconds. The 1 March
  // entry gets 2, 12+5 = 17 and 5.5.
  EXPECT_EQ(s.dictations, 3u);
  EXPECT_EQ(s.words, 20u);
  EXPECT_EQ(s.audio_seconds, 5.75);
  EXPECT_EQ(s.days.at({2026, 3, 1}), (DayStats{2, 17, 5.5}));
  EXPECT_EQ(read_stats_file(path), s);
}

// "just reaching the top" lands exactly on the maximum: max-1 plus one dictation, and max-5 plus 5
// words. The day entry stops at the same value, while the seconds still add up to 1.0+2.0 = 3.0.
TEST(Stats, CountsStopAtTheLargestValueInsteadOfWrapping) {
  TimeZone utc("UTC0");
  constexpr auto max = UINT64_MAX;
  struct Case { const char* name; std::uint64_t dictations, words, added_words, want_dictations, want_words; } cases[] = {
      {"both at the top", max, max, 5, max, max},
      {"words would pass the top", 7, max - 2, 5, 8, max},
      {"a dictation of the largest word count", 0, 1, max, 1, max},
      {"just reaching the top", max - 1, max - 5, 5, max, max},
  };
  for (const auto& c : cases) {
    Stats s{c.dictations, c.words, 1.0, {{{2026, 3, 1}, {c.dictations, c.words, 1.0}}}};
    record_dictation(s, c.added_words, 2.0, noon({2026, 3, 1}));
    EXPECT_EQ(s.dictations, c.want_dictations) << c.name;
    EXPECT_EQ(s.words, c.want_words) << c.name;
    EXPECT_EQ(s.days.at({2026, 3, 1}), (DayStats{c.want_dictations, c.want_words, 3.0})) << c.name;
    EXPECT_EQ(s.audio_seconds, 3.0) << c.name;
  }
}

TEST(Stats, DayLimitAppliesAtTheNextDictation) {
  TimeZone utc("UTC0");
  // In the last case, 75 days plus day 75 make 76, and cutting to the latest 60 keeps nth_day(16)
  // through nth_day(75).
  struct Case { int days_before; CivilDate dictated; std::size_t days_after; CivilDate earliest_after; } cases[] = {
      {59, nth_day(59), 60, nth_day(0)},   // a 60th day: nothing dropped
      {60, nth_day(60), 60, nth_day(1)},   // a new later day drops the earliest
      {60, nth_day(30), 60, nth_day(0)},   // one of the 60 days: nothing dropped
      {75, nth_day(75), 60, nth_day(16)},  // an oversized file is cut to the 60 latest
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    write_stats_file(dir / "stats.json", with_days(c.days_before));
    Stats s = read_stats_file(dir / "stats.json");
    // Loading keeps every day, even beyond the limit; only record_dictation cuts.
    ASSERT_EQ(s.days.size(), static_cast<std::size_t>(c.days_before));  // not cut on load
    record_dictation(s, 2, 1.0, noon(c.dictated));
    EXPECT_EQ(s.days.size(), c.days_after) << c.days_before;
    EXPECT_EQ(s.days.begin()->first, c.earliest_after) << c.days_before;
    // The latest day is whichever is later: the dictated day or the last day already there.
    EXPECT_EQ(s.days.rbegin()->first, std::max(c.dictated, nth_day(c.days_before - 1)));
    // Dropping days never lowers the totals.
    EXPECT_EQ(s.dictations, static_cast<std::uint64_t>(c.days_before) + 1);  // totals keep everything
  }
}

TEST(Stats, DayIsTheLocalCalendarDay) {
  // CET-1 is one hour ahead, so 23:30 UTC is 00:30 on 2 March. EST5 is five hours behind, so 03:00
  // UTC is 22:00 on 1 March. In the summer-time case, CEST is two hours ahead, so 22:30 UTC on 1
  // July is 00:30 on 2 July.
  struct Case { const char* tz; Timestamp at; CivilDate want; } cases[] = {
      {"CET-1", sys_days{2026y / March / 1} + 23h + 30min, {2026, 3, 2}},  // ahead of UTC
      {"EST5", sys_days{2026y / March / 2} + 3h, {2026, 3, 1}},            // behind UTC
      {"UTC0", sys_days{2026y / March / 1} + 23h + 30min, {2026, 3, 1}},
#ifndef _WIN32
      // The Windows C library's TZ knows no summer-time rules of this form (Windows programs
      // follow the system's time zone settings instead).
      {"CET-1CEST,M3.5.0,M10.5.0/3", sys_days{2026y / July / 1} + 22h + 30min, {2026, 7, 2}},  // summer time
#endif
  };
  for (const auto& c : cases) {
    TimeZone tz(c.tz);
    Stats s;
    record_dictation(s, 1, 1.0, c.at);
    ASSERT_EQ(s.days.size(), 1u);
    EXPECT_EQ(s.days.begin()->first, c.want) << c.tz;
  }
}

// write_stats_file returns nothing to check, so each failure must show as a warning under the
// stats logger carrying that entry's system text.
TEST(Stats, FailedWriteIsLoggedAndKeepsOldFile) {
  const std::string old = "{}";
  for (const auto& f : test::write_failures) {
    test::TempDir dir;
    fs::path path = test::blocked_target(dir, f.blocker, old);
    log::Capture cap;
    test::write_blocked(f.blocker, old, [&] { write_stats_file(path, with_days(3)); });
    EXPECT_TRUE(cap.contains(spdlog::level::warn, "murla_core::stats", fmt::format("could not save stats: {}", f.error_text)))
        << f.name;
    // With a full disk, the old file keeps its bytes and the directory holds a single entry.
    if (f.blocker == test::Blocker::disk_full) {
      EXPECT_EQ(read_file(path).value(), old);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
}
