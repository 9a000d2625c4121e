/*
 * Unit tests for the core support code: error context chains, channels, UUIDs, RFC 3339 and
 * civil-date time, strict JSON parsing and writing, typed JSON readers, atomic file writes,
 * private folders and per-target log filters. The file-system tests work in fresh temporary
 * folders, and the POSIX and Windows sections check how each platform keeps modes, attributes and
 * links. The log tests change global state: the umask, which they restore, and the log filter,
 * which is set back to "info" at the end.
 */
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "murla/core/channel.hpp"
#include "murla/core/error.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/json.hpp"
#include "murla/core/log.hpp"
#include "murla/core/time.hpp"
#include "murla/core/uuid.hpp"
#include "json_text.hpp"
#include "support/atomic_write.hpp"
#include "temp_dir.hpp"
#include "time_zone.hpp"

using namespace murla;
namespace fs = std::filesystem;

// Plain formatting shows only the outermost context. The `#` form joins the chain from the outside
// in with ": ", and `os_error_text` appends the numeric code, 2 for `ENOENT`.
TEST(Error, DisplayShowsOutermostAndAlternateShowsChain) {
  Error e = Error("innermost").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: innermost");
  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::generic_category())),
            "No such file or directory (os error 2)");
}

// Each copy of a sender counts on its own: dropping `tx` does not end the channel, because `tx2`
// and then the thread's `tx3` still hold it. Values come out in the order they were sent, since
// each send finishes before the next begins.
TEST(Channel, EndsKnowWhenTheOtherSideIsGone) {
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_TRUE(tx2.send(2));
  std::thread t([tx3 = std::move(tx2)]() mutable { tx3.send(3); });
  t.join();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone, queue empty

  // An empty channel whose sender is alive times out instead of ending. Once the receiver is
  // dropped, sends fail and the sender can tell.
  auto [tx4, rx4] = channel<int>();
  EXPECT_EQ(rx4.recv_for(std::chrono::milliseconds(10)).first, RecvStatus::Timeout);
  rx4.reset();
  EXPECT_FALSE(tx4.send(5));
  EXPECT_FALSE(tx4.receiver_alive());
}

// Version 4 puts '4' at index 14 and one of 8, 9, a or b at index 19. Parsing accepts upper case,
// the form without hyphens, the urn prefix and braces, and refuses empty, short, wrongly separated
// and non-hex text.
TEST(Uuid, Version4AndTextForms) {
  Uuid a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  std::string s = a.to_string();
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(s), a);
  auto want = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(want);
  for (const char* form : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"})
    EXPECT_EQ(Uuid::parse(form), want) << form;
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Time, Rfc3339WritesUtcWithShortestFraction) {
  using namespace std::chrono;
  Timestamp base = sys_days{2026y / March / 1} + 23h + 30min + 5s;
  // The fraction is written with the fewest of 0, 3, 6 or 9 digits that keep it exact: 500 ms
  // gives ".500", 123456 µs gives ".123456" and 1 ns needs all nine.
  struct Case { nanoseconds frac; const char* text; } cases[] = {
      {0ns, "2026-03-01T23:30:05Z"},
      {500ms, "2026-03-01T23:30:05.500Z"},
      {123456us, "2026-03-01T23:30:05.123456Z"},
      {1ns, "2026-03-01T23:30:05.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.frac), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), base + c.frac) << c.text;
  }
  // Offsets are converted to UTC: 01:30:05+02:00 on 2 March is 23:30:05Z on 1 March.
  EXPECT_EQ(parse_rfc3339("2026-03-02T01:30:05+02:00"), base);
  EXPECT_EQ(parse_rfc3339("2026-03-01T22:30:05.5-01:00"), base + 500ms);
  // These are refused: a date alone, month 13, 30 February, a missing offset, trailing text, hour
  // 24 and a fraction with no digits.
  for (const char* bad : {"2026-03-01", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-01T00:00:00",
                          "2026-03-01T00:00:00Zx", "2026-03-01T24:00:00Z", "2026-03-01T00:00:00.Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Time, Rfc3339KeepsEveryDateItCanWrite) {
  // Far outside what a 64-bit count of nanoseconds holds (1677-09-21 to 2262-04-11), and leap
  // seconds: each reads and writes back exactly.
  for (const char* text : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "1600-01-01T00:00:00Z",
                           "0000-01-01T00:00:00Z", "1677-09-21T00:12:43.145224191Z",
                           "2262-04-11T23:47:16.854775808Z", "2016-12-31T23:59:60.500Z", "1900-06-30T23:59:60Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339(*t), text);
  }
  // Offsets still apply at the edge of year 0000: 00:30-01:00 becomes 01:30Z.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("0000-01-01T00:30:00-01:00")), "0000-01-01T01:30:00Z");
  // An offset that crosses back into another year is applied, and the fraction .25 is written as
  // ".250".
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2300-01-01T01:00:00.25+01:00")), "2300-01-01T00:00:00.250Z");
  // A leap second comes after the second before it and before the next minute.
  auto leap = *parse_rfc3339("2016-12-31T23:59:60.5Z");
  // Leap-second times order correctly between their neighbours, so they are not folded onto
  // 23:59:59 or 00:00.
  EXPECT_LT(*parse_rfc3339("2016-12-31T23:59:59.999999999Z"), leap);
  EXPECT_LT(leap, *parse_rfc3339("2017-01-01T00:00:00Z"));
  // In UTC before the year 0000 or after 9999: no RFC 3339 text for it, so refused.
  for (const char* bad : {"0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// Dates must be exactly YYYY-MM-DD with zero padding and a real day: 2024-02-29 is accepted and
// 2023-02-29 is not.
TEST(Time, DatesAndLocalDay) {
  EXPECT_EQ(format_date({2026, 3, 2}), "2026-03-02");
  EXPECT_EQ(parse_date("2024-02-29"), (CivilDate{2024, 2, 29}));
  for (const char* bad : {"2026-13-01", "2023-02-29", "2026-3-01", "2026-03-01x", "20260301"})
    EXPECT_FALSE(parse_date(bad)) << bad;

  using namespace std::chrono;
  // POSIX zone "CET-1" is one hour ahead of UTC, so 23:30 UTC on 1 March falls on 2 March locally
  // but stays on 1 March in UTC.
  test::TimeZone tz("CET-1");
  Timestamp t = sys_days{2026y / March / 1} + 23h + 30min;
  EXPECT_EQ(local_date(t), (CivilDate{2026, 3, 2}));
  EXPECT_EQ(utc_date(t), (CivilDate{2026, 3, 1}));
}

TEST(Json, StrictParseRefusesDuplicatesBomAndTrailingText) {
  EXPECT_TRUE(json::parse_strict(" \t\r\n{\"a\": [1, 2.5, \"x\", null]} \n"));
  // These are refused: a duplicate key, a leading UTF-8 BOM, trailing text, empty input, an
  // unclosed object, a trailing comma and an invalid UTF-8 byte inside a string.
  for (const char* bad : {"{\"a\":1,\"a\":2}", "\xEF\xBB\xBF{}", "{} x", "", "{", "[1,]", "\"\xff\""})
    EXPECT_FALSE(json::parse_strict(bad)) << bad;
  // The whole length is read: a NUL byte ends nothing.
  for (std::string bad : {std::string("{}\0", 3), std::string("{}\0x", 4), std::string("[1\0]", 4),
                          std::string("\"a\0\"", 4)})
    EXPECT_FALSE(json::parse_strict(bad)) << bad;
  // An escaped NUL is allowed and becomes a real zero byte in the decoded string.
  EXPECT_EQ(json::parse_strict("\"a\\u0000b\"").value(), std::string("a\0b", 3));
  // Any depth, and many keys.
  EXPECT_TRUE(json::parse_strict(test::nested(100'000)));
  EXPECT_TRUE(json::parse_strict("{\"x\": " + test::nested(100'000, true) + test::many_keys(80'000) + "}"));
  // The same key-building helper with its flag set has to make the whole text fail.
  EXPECT_FALSE(json::parse_strict("{\"x\": 0" + test::many_keys(80'000, true) + "}"));
  // Duplicates are checked per object, so the same inner key "b" in two sibling objects is
  // allowed.
  auto nested = json::parse_strict("{\"a\":{\"b\":1},\"c\":{\"b\":2}}");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)["c"]["b"], 2);
}

TEST(Json, WritesShortestNumbersAndEscapes) {
  // Whole numbers keep ".0". Exponent form is used where it is shorter: 1e16 rather than 17
  // digits, while 1234567890123456.0 stays plain. 0.00001 stays plain but 0.000001 becomes "1e-6".
  // The sign of -0.0 is kept, and infinity and NaN become null.
  struct Case { double v; const char* text; } cases[] = {
      {3.5, "3.5"}, {3.0, "3.0"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1.5e300, "1.5e300"}, {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::number(c.v), c.text) << c.text;
  // A float is written with the shortest digits for a float, "0.1", not the longer text its
  // widened double would need.
  EXPECT_EQ(json::number(0.1f), "0.1");
  EXPECT_EQ(json::quote("a\"b\\c\n\r\t\b\f\x01\x1f/ø"), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/ø\"");
  // Objects keep insertion order (b, a, c). Pretty output indents by two spaces and writes empty
  // containers as {} and [].
  json::Value v = json::Value::object();
  v["b"] = json::Value::array({1, 2});
  v["a"] = json::Value::object();
  v["c"] = json::Value::array();
  EXPECT_EQ(json::pretty(v), "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {},\n  \"c\": []\n}");
  EXPECT_EQ(json::compact(v), "{\"b\":[1,2],\"a\":{},\"c\":[]}");
}

// An enum is read either from a string that matches a name exactly, case included, or from an
// object with one name key whose value is null. The result is the index into `names`.
TEST(Json, EnumAsStringOrSingleKeyObjectWithNull) {
  static constexpr std::string_view names[] = {"rules", "local"};
  auto read = [](const char* text) { return json::read_enum(*json::parse_strict(text), names, "FormatterKind"); };
  EXPECT_EQ(read("\"local\""), 1u);
  EXPECT_EQ(read("{\"rules\":null}"), 0u);
  for (const char* bad : {"\"Local\"", "1", "{\"rules\":1}", "{}", "{\"rules\":null,\"local\":null}", "null"})
    EXPECT_FALSE(read(bad)) << bad;
}

// Repeated keys are kept in their order at every level, but BOM and trailing-text checks still
// apply.
TEST(Json, RepeatsKeptWhenAsked) {
  auto v = json::parse_keeping_repeats(R"({"a": 1, "b": {"c": 1, "c": 2}, "a": 3})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, e] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ((*v)["b"].size(), 2u);
  EXPECT_FALSE(json::parse_keeping_repeats("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(json::parse_keeping_repeats("{} 1"));
}

TEST(Json, ExactTypeReaders) {
  auto v = [](const char* text) { return json::Value::parse(text); };
  // Only integer literals from 0 to 2^64-1 are read. Negative numbers, "1.0", "1e2", strings and
  // null are refused even where the value would fit.
  struct U64 { const char* text; std::optional<std::uint64_t> want; } counts[] = {
      {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"-1", std::nullopt}, {"1.0", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"\"1\"", std::nullopt}, {"null", std::nullopt}, {"1e2", std::nullopt},
  };
  for (const auto& c : counts) {
    auto r = json::read_u64(v(c.text));
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.want) << c.text;
  }
  EXPECT_EQ(json::read_f64(v("3")).value(), 3.0);
  EXPECT_EQ(json::read_f64(v("-2")).value(), -2.0);
  EXPECT_EQ(json::read_f64(v("2.5e-1")).value(), 0.25);
  EXPECT_FALSE(json::read_f64(v("null")));
  // Beyond the float range is valid JSON, but no number to read.
  for (const char* text : {"1e400", "-1e400", "1.8e308", "[1e400]"}) EXPECT_TRUE(json::parse_strict(text)) << text;
  // 1e400 is valid JSON but exceeds the double range, so reading it fails with that message, while
  // 1e-400 underflows to 0.0 and the largest double reads back exactly.
  EXPECT_EQ(json::read_f64(*json::parse_strict("1e400")), std::unexpected(std::string("number out of range")));
  EXPECT_FALSE(json::read_f64(*json::parse_strict("-1e400")));
  EXPECT_EQ(json::read_f64(*json::parse_strict("1e-400")).value(), 0.0);
  EXPECT_EQ(json::read_f64(*json::parse_strict("1.7976931348623157e308")).value(), 1.7976931348623157e308);
  EXPECT_FALSE(json::read_bool(v("0")));
  EXPECT_FALSE(json::read_string(v("null")));

  EXPECT_TRUE(json::is_valid_utf8("a\xC3\xB8\xF0\x9F\x98\x80"));
  // These are refused: a truncated two-byte sequence, an overlong encoding of NUL, a UTF-16
  // surrogate, a code point above U+10FFFF, the byte FF and a truncated three-byte sequence.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\xE2\x82"})
    EXPECT_FALSE(json::is_valid_utf8(bad)) << bad;
  // `pretty_checked` fails if any string in the tree is not valid UTF-8.
  EXPECT_FALSE(json::pretty_checked(json::Value::array({"ok", "\xC3"})));
  EXPECT_EQ(json::pretty_checked(json::Value::array({"ø"})).value(), "[\n  \"ø\"\n]");
}

TEST(Json, RecordInObjectOrArrayForm) {
  // The shape is named "struct R", has fields a and b, and needs at least 1 field in array form,
  // so arrays may hold 1 or 2 elements. The callback sees each known field's index and value in
  // text order, and its error is prefixed with the field name.
  static constexpr std::string_view fields[] = {"a", "b"};
  auto read = [](const char* text, bool unknown_repeats) {
    json::RecordShape shape{"struct R", fields, 1, unknown_repeats};
    std::vector<std::string> seen;
    auto r = json::read_record(*json::parse_keeping_repeats(text), shape,
                               [&](std::size_t i, const json::Value& v) -> std::expected<void, std::string> {
                                 if (!v.is_number()) return std::unexpected(std::string("not a number"));
                                 seen.push_back(fmt::format("{}={}", fields[i], v.dump()));
                                 return {};
                               });
    return r ? fmt::format("{}", fmt::join(seen, ",")) : "error: " + r.error();
  };
  // Unknown fields such as "x" are skipped, and known ones are reported in the order they appear,
  // not in `fields` order.
  EXPECT_EQ(read(R"({"b": 2, "x": [], "a": 1})", false), "b=2,a=1");
  EXPECT_EQ(read(R"([1])", false), "a=1");
  // A repeated unknown key passes only when `unknown_repeats` is set; a repeated known key is
  // always an error.
  EXPECT_EQ(read(R"({"x": 1, "x": 2})", true), "");
  EXPECT_EQ(read(R"({"x": 1, "x": 2})", false), "error: duplicate field `x`");
  EXPECT_EQ(read(R"({"a": 1, "a": 2})", true), "error: duplicate field `a`");
  EXPECT_EQ(read(R"({"a": "1"})", false), "error: field `a`: not a number");
  EXPECT_EQ(read(R"([])", false), "error: invalid length 0, expected struct R with at least 1 elements");
  EXPECT_EQ(read(R"([1, 2, 3])", false), "error: invalid length 3, expected struct R with at most 2 elements");
  // A value that is neither object nor array is rejected with its JSON type named.
  EXPECT_EQ(read(R"(7)", false), "error: invalid type: integer, expected struct R");
}

TEST(Fs, AtomicWriteReplacesWholeOrLeavesOldFile) {
  fs::path dir = fs::temp_directory_path() / ("murla-fs-" + new_uuid_v4().to_string());
  fs::create_directories(dir);
  fs::path file = dir / "a.json";
  // The second write replaces the first in full.
  ASSERT_TRUE(write_file_atomically(file, "first"));
  ASSERT_TRUE(write_file_atomically(file, "second"));
  EXPECT_EQ(read_file(file).value(), "second");
  // A target that is a folder cannot be replaced: the error comes back and nothing is left over.
  fs::create_directories(dir / "taken");
  auto r = write_file_atomically(dir / "taken", "x");
  EXPECT_FALSE(r);
  // Only a.json and the folder "taken" remain, so the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  // A missing file comes back as an error code, not as an empty string.
  EXPECT_EQ(read_file(dir / "missing").error().value(), ENOENT);
  fs::remove_all(dir);
}

TEST(Fs, AtomicWriteRemovesOnlyStaleTemporariesOfItsOwn) {
  test::TempDir dir;
  const fs::path file = dir.file("a.json", "old");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // A temporary is removed only when it is old (two hours here) and named exactly <target>.<ten
  // characters from 0-9 and a-z>.tmp.
  struct Case { const char* name; bool old; bool removed; } cases[] = {
      {"a.json.0123456789.tmp", true, true},
      {"a.json.zzzzzzzzzz.tmp", true, true},
      {"a.json.abcdefghij.tmp", false, false},  // just made: perhaps a write going on right now
      {"a.json.abcdefghi.tmp", true, false},    // not a name of ours
      {"a.json.abcdefghijk.tmp", true, false},
      {"a.json.KLMNOPQRST.tmp", true, false},  // ours are lower case
      {"a.json.backup.tmp", true, false},
      {"b.json.0123456789.tmp", true, false},   // another file's
      {"xa.json.0123456789.tmp", true, false},
      {"a.json.0123456789.tmpx", true, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.file(c.name, "x");
    if (c.old) fs::last_write_time(p, long_ago);
  }
  ASSERT_TRUE(write_file_atomically(file, "new"));
  EXPECT_EQ(read_file(file).value(), "new");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

TEST(Fs, AtomicWriteTakesAnotherTemporaryNameWhenOneIsTaken) {
  test::TempDir dir;
  const fs::path file = dir.file("a.json", "old");
  dir.file("a.json.aaaaaaaaaa.tmp", "another write's");
  const std::vector<std::string> names = {"aaaaaaaaaa", "bbbbbbbbbb"};
  std::size_t asked = 0;
  // The name source is injected: the first name is already taken, so a second is asked for, and
  // the other write's temporary is left as it was.
  ASSERT_TRUE(detail::write_file_atomically(file, "new", [&] { return names.at(asked++); }));
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(read_file(file).value(), "new");
  EXPECT_EQ(read_file(dir / "a.json.aaaaaaaaaa.tmp").value(), "another write's");
  // The temporary that was written under the second name no longer exists once the write has
  // replaced the target.
  EXPECT_FALSE(fs::exists(dir / "a.json.bbbbbbbbbb.tmp"));
  // Every name taken: after a few tries the write fails and changes nothing.
  asked = 0;
  // With every name taken, the write gives up after 16 tries with the platform's "exists" code and
  // leaves the target unchanged.
  auto taken = detail::write_file_atomically(file, "newer", [&] { ++asked; return std::string("aaaaaaaaaa"); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(asked, 16u);
#ifdef _WIN32
  EXPECT_EQ(taken.error().value(), ERROR_FILE_EXISTS);
#else
  EXPECT_EQ(taken.error().value(), EEXIST);
#endif
  EXPECT_EQ(read_file(file).value(), "new");
}

#ifndef _WIN32
TEST(Fs, AtomicWriteKeepsTheModeAndWritesThroughLinks) {
  test::TempDir dir;
  using P = fs::perms;
  // The existing mode is carried over, including an unusual one such as 0604 where others may read
  // but the group may not.
  for (P mode : {P(0600), P(0640), P(0755), P(0604)}) {
    const fs::path f = dir.file("m.json", "old");
    fs::permissions(f, mode);
    ASSERT_TRUE(write_file_atomically(f, "new"));
    EXPECT_EQ(fs::status(f).permissions(), mode) << std::oct << static_cast<int>(mode);
  }
  // A new file is its owner's alone, whatever the umask lets others have.
  for (const mode_t umask : {mode_t(022), mode_t(0)}) {
    // The umask is restored before the checks, so a failing expectation cannot leave it changed
    // for later tests.
    const mode_t mask = ::umask(umask);
    ASSERT_TRUE(write_file_atomically(dir / "fresh.json", "x"));
    ::umask(mask);
    // Both the first write and a later rewrite give 0600, under umask 022 and under 0.
    EXPECT_EQ(fs::status(dir / "fresh.json").permissions(), P(0600)) << std::oct << umask;
    ASSERT_TRUE(write_file_atomically(dir / "fresh.json", "y"));
    EXPECT_EQ(fs::status(dir / "fresh.json").permissions(), P(0600)) << std::oct << umask;
    fs::remove(dir / "fresh.json");
  }

  // A chain of links, one absolute, one relative: the links stay, their file is replaced.
  fs::create_directories(dir / "real");
  // The temporary goes next to the real file, so "real" holds only settings.json afterwards.
  const fs::path real = dir.file("real/settings.json", "old");
  fs::permissions(real, P(0600));
  fs::create_symlink("real/settings.json", dir / "middle.json");
  fs::create_symlink(dir / "middle.json", dir / "settings.json");
  ASSERT_TRUE(write_file_atomically(dir / "settings.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "middle.json"));
  EXPECT_EQ(read_file(real).value(), "new");
  EXPECT_EQ(fs::status(real).permissions(), P(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);

  // A link to nothing makes its file, as a plain write would; a loop of links fails as it does.
  fs::create_symlink("made.json", dir / "dangling.json");
  // A dangling link is followed: the file is made where it points, relative to the link's folder,
  // and the link stays.
  ASSERT_TRUE(write_file_atomically(dir / "dangling.json", "x"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(read_file(dir / "made.json").value(), "x");
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  // A loop of links fails with `ELOOP` and leaves the link in place.
  auto loop = write_file_atomically(dir / "loop1", "x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().value(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(dir / "loop1"));
}

TEST(Fs, PrivateFoldersAreMadeForTheOwnerAndAnOpenOneIsTightenedOnce) {
  test::TempDir dir;
  using P = fs::perms;
  // Umask 022 makes the parent folders 0755, which shows that only the target folder is made
  // private.
  const mode_t mask = ::umask(022);
  // New, with missing parents: the folder itself is private, its parents as usual.
  ASSERT_TRUE(create_private_folder(dir / "a" / "data", "murla_test"));
  EXPECT_EQ(fs::status(dir / "a" / "data").permissions(), P(0700));
  EXPECT_EQ(fs::status(dir / "a").permissions(), P(0755));

  // Made open by an earlier version: tightened, and said once.
  fs::create_directories(dir / "old");
  fs::permissions(dir / "old", P(0755));
  // The capture starts here, so the single line expected below comes from tightening "old" and not
  // from the earlier folders.
  log::Capture capture;
  ASSERT_TRUE(create_private_folder(dir / "old", "murla_test"));
  EXPECT_EQ(fs::status(dir / "old").permissions(), P(0700));
  ASSERT_TRUE(create_private_folder(dir / "old", "murla_test"));
  // The second call on the already private folder logs nothing.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains(spdlog::level::info, "murla_test",
                               fmt::format("made {} private to its owner (mode 755, now 700)", (dir / "old").string())));

  // Only what others could do is taken away; a link to a folder is followed.
  fs::create_directories(dir / "odd");
  fs::permissions(dir / "odd", P(0570));
  fs::create_directory_symlink(dir / "odd", dir / "link");
  ASSERT_TRUE(create_private_folder(dir / "link", "murla_test"));
  // 0570 becomes 0500: the group's bits are removed, and the owner's bits are kept even though
  // they lack write.
  EXPECT_EQ(fs::status(dir / "odd").permissions(), P(0500));
  // Restores the owner's write bit so the folder can be removed when the test's folder is cleaned
  // up.
  fs::permissions(dir / "odd", P(0700));

  std::ofstream(dir / "file") << "x";
  // A file at the path is refused with `not_a_directory` and is not replaced.
  auto blocked = create_private_folder(dir / "file", "murla_test");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::not_a_directory));
  ::umask(mask);
}
#else
TEST(Fs, AtomicWriteKeepsTheHiddenAndSystemMarks) {
  test::TempDir dir;
  // Hidden alone and hidden plus system are each carried over to the replaced file.
  for (DWORD marks : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
    const fs::path file = dir.file("h.json", "old");
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), marks));
    ASSERT_TRUE(write_file_atomically(file, "new"));
    EXPECT_EQ(read_file(file).value(), "new");
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), marks);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(Fs, AtomicWriteWritesThroughALink) {
  test::TempDir dir;
  const fs::path real = dir.file("real.json", "old");
  const fs::path link = dir / "settings.json";
  // Wine answers success and makes nothing.
  const bool made = CreateSymbolicLinkW(link.c_str(), real.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = GetFileAttributesW(link.c_str());
  // The attribute check catches a link reported as made that does not exist or is not a reparse
  // point.
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "symbolic links cannot be made here";
  ASSERT_TRUE(write_file_atomically(link, "new"));
  // The link is still a reparse point after the write, so it was written through rather than
  // replaced.
  EXPECT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(read_file(real).value(), "new");
}
#endif

TEST(Fs, NonAsciiPathsAndMissingParents) {
  fs::path dir = fs::temp_directory_path() / ("murla-fs-" + new_uuid_v4().to_string());
  // UTF-8 names: the Windows build passes them to the system as UTF-16.
  fs::path file = dir / fs::path(u8"Bjørn/Åse æøå 😀/settings.json");
  // Makes the missing folders "Bjørn" and "Åse æøå 😀" in one call.
  ASSERT_TRUE(create_parent_dirs(file));
  // Calling it again when the folders already exist also succeeds.
  ASSERT_TRUE(create_parent_dirs(file));  // already there
  ASSERT_TRUE(write_file_atomically(file, "ø"));
  EXPECT_EQ(read_file(file).value(), "ø");
  // Each path part is built separately, so the check does not depend on how the joined u8 path was
  // split.
  EXPECT_TRUE(fs::is_regular_file(dir / fs::path(u8"Bjørn") / fs::path(u8"Åse æøå 😀") / "settings.json"));
  // A file in the way of a parent folder is an error, not success.
  auto blocked = create_parent_dirs(file / "x" / "y.json");
  ASSERT_FALSE(blocked);
  // The error text carries the system code in the "(os error N)" form.
  EXPECT_NE(os_error_text(blocked.error()).find("(os error "), std::string::npos);
  fs::remove_all(dir);
}

TEST(Log, FilterByTargetAndCapture) {
  // A bare level is the default, and target=level entries override it. A target matches its own
  // name and names below it after "::", so "murla_core::audiox" keeps the default.
  log::set_filter("warn,murla_core::audio=debug,murla_lib=trace");
  EXPECT_EQ(log::level_for("murla_core::audio"), spdlog::level::debug);
  EXPECT_EQ(log::level_for("murla_core::audiox"), spdlog::level::warn);
  EXPECT_EQ(log::level_for("murla_lib::updater"), spdlog::level::trace);
  EXPECT_EQ(log::level_for("murla_core::history"), spdlog::level::warn);
  log::Capture cap;
  // An info message under a warn filter is dropped, so the capture holds only the warning.
  log::get("murla_core::history")->info("hidden");
  log::get("murla_core::history")->warn("could not save history: {}", "x");
  EXPECT_TRUE(cap.contains(spdlog::level::warn, "murla_core::history", "could not save history: x"));
  EXPECT_EQ(cap.lines().size(), 1u);
  // Puts the filter back to info so later tests do not run under this test's levels.
  log::set_filter("info");
}
