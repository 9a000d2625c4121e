// The program's three files when one cannot be read: the defaults are used, and the file is set
// aside before anything is written in its place, so nothing it held is lost.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "murla/core/fs.hpp"
#include "murla/core/history.hpp"
#include "murla/core/log.hpp"
#include "murla/core/settings.hpp"
#include "murla/core/stats.hpp"
#include "murla/core/unreadable_file.hpp"
#include "set_aside_copies.hpp"
#include "temp_dir.hpp"

namespace murla {
namespace {

namespace fs = std::filesystem;

std::string history_text(int good, const std::string& odd_entry = {}) {
  std::vector<HistoryEntry> entries;
  // Good entries with unique raw text, all with the same answer and numbers.
  for (int i = 0; i < good; ++i) entries.push_back(make_history_entry(fmt::format("rå {}", i), "Ferdig.", 1.5, 10, 2));
  std::string text = json::pretty(history_to_value(entries));
  // The odd entry is spliced in two characters before the end of the text, after the last good
  // entry.
  if (!odd_entry.empty()) text.insert(text.size() - 2, ",\n" + odd_entry);
  return text;
}

// "<file>.unreadable-YYYYMMDDTHHMMSSZ"
bool stamped_copy_of(const std::string& file, const std::string& name) {
  const std::string prefix = file + ".unreadable-";
  // The stamp is 16 characters: eight digits, T, six digits, Z.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
  const std::string stamp = name.substr(prefix.size());
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // Index 8 must be T and index 15 must be Z; every other position must be a digit.
    const char want = i == 8 ? 'T' : i == 15 ? 'Z' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != want) return false;
  }
  return true;
}

struct Case {
  const char* name;
  const char* file;
  std::string text;
  // The log target whose warning must name the set-aside copy.
  const char* target;  // whose log line tells where the file went
  // Reads the file as the setup step does and checks what the program goes on with; then writes
  // as the program next would.
  std::function<void(const fs::path&)> read_then_write;
};

TEST(UnreadableFiles, AreSetAsideBeforeAnythingIsWrittenInTheirPlace) {
  const std::string odd_id = R"({"id": "my-own-id", "date": "2026-03-01T10:00:00Z", "raw": "x", "formatted": "x",
    "app_name": null, "audio_seconds": 1.0, "transcribe_ms": 1, "format_ms": 1})";
  const std::string full = history_text(200);
  Stats many;
  for (int i = 0; i < 300; ++i) record_dictation(many, 3, 1.0);
  std::string odd_day = json::pretty(stats_to_value(many));
  // Inserts a day key with month 13 right after the opening of "days", whose text `"days": {` is 9
  // characters long.
  odd_day.insert(odd_day.find("\"days\": {") + 9, "\n    \"2026-13-01\": {\"dictations\": 1},");

  auto dictation = [](const fs::path& path) {
    // The store starts from what read_history_file returned, which must be nothing for an
    // unreadable file, and then writes over the path.
    HistoryStore store{path, read_history_file(path)};
    EXPECT_TRUE(store.entries.empty());
    add_history_entry(store, make_history_entry("ny", "Ny.", 1.0, 1, 1));
    (void)write_history_file(store);
  };
  const Case cases[] = {
      {"199 good entries and one hand-edited id", "history.json", history_text(199, odd_id), "murla_core::history",
       dictation},
      {"history cut short by one byte", "history.json", full.substr(0, full.size() - 1), "murla_core::history",
       dictation},
      {"statistics with one odd day", "stats.json", odd_day, "murla_core::stats",
       [](const fs::path& path) {
         Stats s = read_stats_file(path);
         EXPECT_EQ(s, Stats{});
         record_dictation(s, 2, 1.0);
         write_stats_file(path, s);
       }},
      {"settings with a switch given as text", "settings.json",
       R"({"onboarded": true, "vocabulary": "Oslo, Bergen", "use_gpu": "true"})", "murla_core::settings",
       [](const fs::path& path) {
         Settings s = read_settings_file(path);
         EXPECT_EQ(s, Settings{});
         EXPECT_TRUE(write_settings_file(path, s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The file holds the unreadable text before the step reads it.
    const fs::path path = dir.file(c.file, c.text);
    // Captures log lines only while the step runs in this case.
    log::Capture logs;
    c.read_then_write(path);

    auto copies = test::set_aside_copies(path);
    // Exactly one copy, holding the original text byte for byte under a stamped name.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]).value(), c.text);
    EXPECT_TRUE(stamped_copy_of(c.file, copies[0].filename().string())) << copies[0];
    // The new file is the one written afterwards.
    EXPECT_NE(read_file(path).value_or(""), c.text);
    bool told = false;
    for (const auto& line : logs.lines()) {
      // The warning must come from the case's target at warn level and contain the copy's full
      // path.
      told |= line.level == spdlog::level::warn && line.target == c.target &&
              line.message.find(copies[0].string()) != std::string::npos;
    }
    EXPECT_TRUE(told) << "no warning names " << copies[0];
  }
}

TEST(UnreadableFiles, AMissingOrGoodFileIsNotSetAside) {
  test::TempDir dir;
  // Missing files give the defaults.
  EXPECT_EQ(read_settings_file(dir / "settings.json"), Settings{});
  EXPECT_TRUE(read_history_file(dir / "history.json").empty());
  EXPECT_EQ(read_stats_file(dir / "stats.json"), Stats{});
  const fs::path good = dir.file("stats.json", R"({"words": 100})");
  // A good file is read as it is and stays where it was, and none of the three names gets a copy.
  EXPECT_EQ(read_stats_file(good).words, 100u);
  EXPECT_TRUE(fs::exists(good));
  for (const char* name : {"settings.json", "history.json", "stats.json"}) {
    EXPECT_TRUE(test::set_aside_copies(dir / name).empty()) << name;
  }
}

TEST(UnreadableFiles, OnlyTheNewestFewCopiesAreKept) {
  test::TempDir dir;
  const fs::path path = dir / "history.json";
  // Each round writes a new broken history "[n", so every read sets one more copy aside.
  for (std::size_t round = 1; round <= UNREADABLE_COPIES_KEPT + 2; ++round) {
    (void)dir.file("history.json", fmt::format("[{}", round));
    EXPECT_TRUE(read_history_file(path).empty());
  }
  auto copies = test::set_aside_copies(path);
  ASSERT_EQ(copies.size(), UNREADABLE_COPIES_KEPT);
  std::vector<std::string> kept;
  for (const auto& copy : copies) kept.push_back(read_file(copy).value());
  // Sorted so the check does not depend on the order the copies are listed in; only the last
  // rounds, 3 to 5, may remain.
  std::sort(kept.begin(), kept.end());
  EXPECT_THAT(kept, ::testing::ElementsAre("[3", "[4", "[5"));
}

}  // namespace
}  // namespace murla
