/*
 * Tests the history file. read_history_file turns a JSON list of entry records, or eight-item
 * arrays, into HistoryEntry values. It yields an empty list for a missing file or for any fault
 * anywhere in the file. write_history_file writes an exact pretty layout that reads back equal,
 * and add_history_entry puts the newest entry first and trims to HISTORY_LIMIT. Failed clears and
 * saves leave the list in memory as it was, and a failed save keeps the old file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "murla/core/fs.hpp"
#include "murla/core/history.hpp"
#include "murla/core/log.hpp"
#include "json_text.hpp"
#include "set_aside_copies.hpp"
#include "temp_dir.hpp"
#include "write_failures.hpp"

using namespace murla;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Most fixture dates are offsets from this midnight.
const Timestamp march_1 = sys_days{2026y / March / 1};

// Entry n has an id ending in n padded to twelve digits, a date n seconds after march_1, n / 4
// seconds of audio and 100 + n ms to transcribe. numbered(3), for example, ends in 000000000003
// with 0.75 s and 103 ms. Equal n gives equal entries, which the capping test relies on.
HistoryEntry numbered(int n) {
  return {*Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)), march_1 + seconds{n},
          fmt::format("rå {}", n), fmt::format("Ferdig {}.", n), std::nullopt, n / 4.0, 100u + n, 5u};
}

// Exercises escaping and precision: a doubled space, a newline and quotes in the text,
// milliseconds in the date, and no app name.
const HistoryEntry first{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                         march_1 + 23h + 30min + 5s + 123ms,
                         "hei  på deg",
                         "Hei på deg.\n\"sitat\"",
                         std::nullopt,
                         3.0,
                         812,
                         0};
// The other extremes: empty texts, a single nanosecond in the date, 0.1 + 0.2 (shortest exact form
// 0.30000000000000004), and the largest 64-bit count.
const HistoryEntry second{*Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"),
                          sys_days{2026y / February / 28} + 8h + 1ns,
                          "",
                          "",
                          "Notepad",
                          0.1 + 0.2,
                          UINT64_MAX,
                          7};

// The exact bytes written for {first, second}. It has a two-space indent, no trailing newline and
// 3.0 with its .0. A missing app name is null. Dates are in UTC with three fraction digits for
// milliseconds and nine for a nanosecond.
const char* const two_entries_text =
    "[\n"
    "  {\n"
    "    \"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
    "    \"date\": \"2026-03-01T23:30:05.123Z\",\n"
    "    \"raw\": \"hei  på deg\",\n"
    "    \"formatted\": \"Hei på deg.\\n\\\"sitat\\\"\",\n"
    "    \"app_name\": null,\n"
    "    \"audio_seconds\": 3.0,\n"
    "    \"transcribe_ms\": 812,\n"
    "    \"format_ms\": 0\n"
    "  },\n"
    "  {\n"
    "    \"id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\n"
    "    \"date\": \"2026-02-28T08:00:00.000000001Z\",\n"
    "    \"raw\": \"\",\n"
    "    \"formatted\": \"\",\n"
    "    \"app_name\": \"Notepad\",\n"
    "    \"audio_seconds\": 0.30000000000000004,\n"
    "    \"transcribe_ms\": 18446744073709551615,\n"
    "    \"format_ms\": 7\n"
    "  }\n"
    "]";

// One entry object with `extra` spliced in after the id; `drop` names a key to leave out.
std::string entry_text(const std::string& extra = "", const std::string& drop = "") {
  std::string out = "{\"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\"" + extra;
  // Keys follow the id in written order. Callers often put the dropped key back with insert(1,
  // ...) right after the brace, and those rows still read, so key order is not checked.
  for (auto [k, v] : {std::pair{"date", "\"2026-03-01T23:30:05.123Z\""}, {"raw", "\"hei  på deg\""},
                      {"formatted", "\"Hei på deg.\\n\\\"sitat\\\"\""}, {"app_name", "null"},
                      {"audio_seconds", "3.0"}, {"transcribe_ms", "812"}, {"format_ms", "0"}})
    if (drop != k) out += fmt::format(", \"{}\": {}", k, v);
  return out + "}";
}

// Nine copies of the good entry and then `last`, so one faulty entry at the end must still empty
// the whole list.
std::string ten_entries(const std::string& last) {
  std::string out = "[";
  for (int i = 0; i < 9; ++i) out += entry_text() + ",";
  return out + last + "]";
}

}  // namespace

TEST(History, FileReaderCases) {
  // Expected values for two accepted spellings: an offset of +02:00 moves 23:30:05 to 21:30:05
  // UTC, and an integral 3 reads as 3.0.
  HistoryEntry offset_date = first;
  offset_date.date = march_1 + 21h + 30min + 5s;
  HistoryEntry integral_seconds = first;
  integral_seconds.audio_seconds = 3;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<HistoryEntry> want;
  };
  // Unknown keys are skipped whatever they hold, even nested 100,000 deep or past the double
  // range, but any repeated key is a fault. The array form needs exactly eight items in field
  // order and takes an id with braces, capitals or no hyphens. Faults include a byte-order mark,
  // text after the list even past a NUL, a null or out-of-range number, a count of 2^64, a UTC
  // date before year 0000 (00:00 at +00:01 is one minute earlier), and broken UTF-8.
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"empty list", " [ ] ", {}},
      {"as written", two_entries_text, {first, second}},
      {"without app_name", entry_text("", "app_name").insert(0, "[") + "]", {first}},
      {"unknown key ignored", "[" + entry_text(R"(, "lang": {"x": [1]})") + "]", {first}},
      {"unknown key with a number beyond the float range", "[" + entry_text(R"(, "x": [1e400, -1e400])") + "]", {first}},
      {"unknown key nested 100,000 deep", "[" + entry_text(", \"x\": " + test::nested(100'000)) + "]", {first}},
      {"80,000 distinct unknown keys", "[" + entry_text(test::many_keys(80'000)) + "]", {first}},
      {"array form of exactly eight",
       R"([["{67E55044-10B1-426F-9247-BB680E5FE0C8}", "2026-03-01T23:30:05.123Z", "hei  på deg",
           "Hei på deg.\n\"sitat\"", null, 3.0, 812, 0]])",
       {first}},
      {"date with an offset", R"([["67e5504410b1426f9247bb680e5fe0c8", "2026-03-01T23:30:05+02:00", "hei  på deg",
                                   "Hei på deg.\n\"sitat\"", null, 3.0, 812, 0]])",
       {offset_date}},
      {"integral audio_seconds", "[" + entry_text("", "audio_seconds").insert(1, "\"audio_seconds\": 3, ") + "]",
       {integral_seconds}},
      // One fault anywhere: an empty list.
      {"one of ten lacks format_ms", ten_entries(entry_text("", "format_ms")), {}},
      {"one of ten lacks raw", ten_entries(entry_text("", "raw")), {}},
      {"array form of seven", R"([["67e55044-10b1-426f-9247-bb680e5fe0c8", "2026-03-01T23:30:05Z", "", "", null, 3.0, 812]])",
       {}},
      {"top level object", "{\"entries\": [" + entry_text() + "]}", {}},
      {"text after the array", "[" + entry_text() + "] []", {}},
      {"text after a NUL byte", "[" + entry_text() + "]" + std::string("\0[]", 3), {}},
      {"a repeat among 80,000 unknown keys", "[" + entry_text(test::many_keys(80'000, true)) + "]", {}},
      {"audio_seconds beyond the float range",
       "[" + entry_text("", "audio_seconds").insert(1, "\"audio_seconds\": 1e400, ") + "]", {}},
      {"byte-order mark", "\xEF\xBB\xBF[" + entry_text() + "]", {}},
      {"key given twice", "[" + entry_text(R"(, "raw": "x")") + "]", {}},
      {"unknown key given twice", "[" + entry_text(R"(, "x": 1, "x": 1)") + "]", {}},
      {"audio_seconds null", "[" + entry_text("", "audio_seconds").insert(1, "\"audio_seconds\": null, ") + "]", {}},
      {"negative count", "[" + entry_text("", "format_ms").insert(1, "\"format_ms\": -1, ") + "]", {}},
      {"fractional count", "[" + entry_text("", "format_ms").insert(1, "\"format_ms\": 1.0, ") + "]", {}},
      {"count too large", "[" + entry_text("", "format_ms").insert(1, "\"format_ms\": 18446744073709551616, ") + "]", {}},
      {"bad id", "[" + entry_text("", "id").insert(1, "\"id\": \"67e55044\", ") + "]", {}},
      {"bad date", "[" + entry_text("", "date").insert(1, "\"date\": \"2026-03-01 23:30\", ") + "]", {}},
      {"date before the year 0000 in UTC",
       "[" + entry_text("", "date").insert(1, "\"date\": \"0000-01-01T00:00:00+00:01\", ") + "]", {}},
      {"app_name a number", "[" + entry_text("", "app_name").insert(1, "\"app_name\": 1, ") + "]", {}},
      {"entry not a record", "[" + entry_text() + ", 1]", {}},
      {"invalid UTF-8", "[" + entry_text("", "raw").insert(1, "\"raw\": \"\xE2\x82\", ") + "]", {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Without text the file is never created, covering the missing-file path.
    fs::path path = c.text ? dir.file("history.json", *c.text) : dir / "history.json";
    EXPECT_EQ(read_history_file(path), c.want) << c.name;
    // A file that could not be read is set aside whole; one that was read stays where it is.
    if (c.text) {
      EXPECT_EQ(test::bytes_kept(path), *c.text) << c.name;
    } else {
      // A missing file reads as an empty list and leaves nothing behind, neither a file nor a
      // set-aside copy.
      EXPECT_FALSE(fs::exists(path)) << c.name;
      EXPECT_TRUE(test::set_aside_copies(path).empty()) << c.name;
    }
  }
}

TEST(History, WritesExactLayoutAndReadsBack) {
  test::TempDir dir;
  // The sub directory does not exist yet, so the write has to create it.
  HistoryStore store{dir / "sub" / "history.json", {first, second}};
  write_history_file(store);
  EXPECT_EQ(read_file(store.path).value(), two_entries_text);
  EXPECT_EQ(read_history_file(store.path), store.entries);

  // A non-finite length is written as null.
  HistoryEntry odd = first;
  odd.audio_seconds = std::nan("");
  // Checked on the encoded value, so no file write is involved.
  EXPECT_NE(json::pretty(history_entry_to_value(odd)).find("\"audio_seconds\": null,"), std::string::npos);

  clear_history(store);
  EXPECT_TRUE(store.entries.empty());
  // Clearing empties the list and writes an empty list compactly, without the pretty layout's line
  // breaks.
  EXPECT_EQ(read_file(store.path).value(), "[]");
}

// A signed 64-bit nanosecond count from 1970 spans roughly 1677 to 2262, so 2300 and 9999 lie past
// it and 1600 before it. Each date must survive a read and a write unchanged.
TEST(History, DatesAreWrittenBackExactly) {
  // Beyond what a 64-bit count of nanoseconds holds, and a leap second.
  for (const char* date : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00.000000001Z",
                           "2016-12-31T23:59:60.500Z"}) {
    test::TempDir dir;
    const std::string text = "[" + entry_text("", "date").insert(1, fmt::format("\"date\": \"{}\", ", date)) + "]";
    HistoryStore store{dir.file("history.json", text), {}};
    store.entries = read_history_file(store.path);
    ASSERT_EQ(store.entries.size(), 1u) << date;
    write_history_file(store);
    EXPECT_NE(read_file(store.path).value().find(fmt::format("\"date\": \"{}\",", date)), std::string::npos)
        << date << " became " << read_file(store.path).value();
  }
}

TEST(History, NewEntryIsFirstAndTheListIsCappedAtTheLimit) {
  struct Case { int before; int after; bool oldest_dropped; } cases[] = {{0, 1, false}, {199, 200, false}, {200, 200, true},
                                                                        {250, 200, true}};
  for (const auto& c : cases) {
    HistoryStore store;
    for (int i = c.before; i >= 1; --i) store.entries.push_back(numbered(i));  // newest first
    add_history_entry(store, numbered(1000));
    ASSERT_EQ(store.entries.size(), static_cast<std::size_t>(c.after)) << c.before;
    EXPECT_EQ(store.entries.front(), numbered(1000));
    // Older entries run from c.before down to 1, so when one must go the kept ones are the newest
    // 199. From 200 the last kept is numbered(2), from 250 it is numbered(52), both c.before -
    // 198. With nothing dropped the last is numbered(1), and an empty list holds only the new
    // entry.
    int oldest = c.before == 0 ? 1000 : c.oldest_dropped ? c.before - 198 : 1;
    EXPECT_EQ(store.entries.back(), numbered(oldest)) << c.before;
  }

  // The limit is not applied on load, only at the next insertion.
  test::TempDir dir;
  // 250 entries, beyond the 200 that the cases above end at.
  HistoryStore big{dir / "history.json", {}};
  for (int i = 250; i >= 1; --i) big.entries.push_back(numbered(i));
  write_history_file(big);
  HistoryStore loaded{big.path, read_history_file(big.path)};
  EXPECT_EQ(loaded.entries, big.entries);
  add_history_entry(loaded, numbered(1000));
  // The trimmed list is saved and read back, so the file itself now holds only the limit.
  write_history_file(loaded);
  EXPECT_EQ(read_history_file(big.path).size(), HISTORY_LIMIT);
}

TEST(History, MadeEntryIsNewAndForNoKnownProgram) {
  Timestamp before = now();
  HistoryEntry a = make_history_entry("rå", "Ferdig.", 1.5, 10, 2);
  HistoryEntry b = make_history_entry("rå", "Ferdig.", 1.5, 10, 2);
  EXPECT_NE(a.id, b.id);
  // Index 14 of the canonical text is the UUID version digit, so each new id is a version-4 UUID.
  EXPECT_EQ(a.id.to_string()[14], '4');
  EXPECT_GE(a.date, before);
  // Dates from successive calls never go backwards.
  EXPECT_LE(a.date, b.date);
  EXPECT_EQ(a.app_name, std::nullopt);
  EXPECT_EQ(a.formatted, "Ferdig.");
}

// For each way a write can fail, clear_history must return that failure's message and leave the
// entries in memory untouched.
TEST(History, ClearingThatCannotBeWrittenKeepsTheListAndSaysWhy) {
  for (const auto& f : test::write_failures) {
    test::TempDir dir;
    const std::string old = "x";  // shorter than "[]", for the full disk
    HistoryStore store{test::blocked_target(dir, f.blocker, old), {first, second}};
    Result<void> cleared;
    test::write_blocked(f.blocker, old, [&] { cleared = clear_history(store); });
    ASSERT_FALSE(cleared) << f.name;
    EXPECT_EQ(cleared.error().message(), f.error_text) << f.name;
    EXPECT_EQ(store.entries, (std::vector<HistoryEntry>{first, second})) << f.name;
  }
}

// Unlike clear_history, a failed save is reported only as a warning on the history logger, and the
// entries stay in memory.
TEST(History, FailedWriteIsLoggedAndKeepsOldFile) {
  const std::string old = "[]";
  for (const auto& f : test::write_failures) {
    test::TempDir dir;
    HistoryStore store{test::blocked_target(dir, f.blocker, old), {first, second}};
    log::Capture cap;
    test::write_blocked(f.blocker, old, [&] { write_history_file(store); });
    EXPECT_TRUE(cap.contains(spdlog::level::warn, "murla_core::history",
                             fmt::format("could not save history: {}", f.error_text)))
        << f.name;
    EXPECT_EQ(store.entries.size(), 2u);
    if (f.blocker == test::Blocker::disk_full) {
      EXPECT_EQ(read_file(store.path).value(), old);
      // With the disk full only the old file is left in the directory, so no partial or temporary
      // file remains.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
  // Text that would not read back is not written.
  test::TempDir dir;
  HistoryStore store{dir.file("history.json", two_entries_text), {first}};
  // An incomplete UTF-8 sequence makes the entry unencodable, so nothing is written and the file
  // keeps its earlier two entries, not the one in memory.
  store.entries[0].raw = "\xE2\x82";
  log::Capture cap;
  write_history_file(store);
  EXPECT_TRUE(cap.contains(spdlog::level::warn, "murla_core::history",
                           "could not encode history: string is not valid UTF-8"));
  EXPECT_EQ(read_file(store.path).value(), two_entries_text);
}
