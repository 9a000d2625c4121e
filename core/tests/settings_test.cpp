/*
 * Checks the settings store from three sides: read_settings_file on files made in a fresh
 * temporary directory, settings_from_value on already parsed JSON values, and write_settings_file
 * together with settings_to_value against one exact pretty layout. Expected values are built with
 * `with`, which starts from the defaults and changes only the fields a case names. `sample` and
 * `sample_text` are one Settings value and its exact written text, so the same pair serves the
 * reader tests and the writer tests. Write failures come from the shared write_failures table and
 * are checked for the returned error text and for the old file being kept.
 */
#include <gtest/gtest.h>

#include <optional>

#include "murla/core/fs.hpp"
#include "murla/core/settings.hpp"
#include "json_text.hpp"
#include "set_aside_copies.hpp"
#include "temp_dir.hpp"
#include "write_failures.hpp"

using namespace murla;
namespace fs = std::filesystem;

namespace {

using test::nested;

// Starts from a default-constructed Settings and applies `change` to it, so each expectation names
// only the fields that differ from the defaults. The `auto` parameter makes this a function
// template that takes any lambda.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

// The expectation for every rejected file. Its written form, shown in
// WritesExactLayoutAndReadsBack, is right_control, no, large, rules, an empty vocabulary, every
// switch true except onboarded.
const Settings defaults;

// Every field away from its default, with text that needs escaping.
const Settings sample = with([](Settings& s) {
  s.hotkey = Hotkey::right_alt;
  s.language = Language::nn;
  s.model = SpeechModel::medium;
  s.formatter = FormatterKind::local;
  // The vocabulary holds a quote, a newline, a tab, a backslash, the control byte \x01 and
  // non-ASCII letters, so writing it needs every kind of escape and reading it needs every kind of
  // unescape.
  s.vocabulary = "Tromsø, \"Vorn\"\nBodø\t\\ \x01";
  s.use_gpu = false;
  s.play_sounds = false;
  s.paste_enabled = true;
  s.restore_clipboard = false;
  s.onboarded = true;
});

const char* const sample_text =
    "{\n"
    "  \"hotkey\": \"right_alt\",\n"
    "  \"language\": \"nn\",\n"
    "  \"model\": \"medium\",\n"
    "  \"formatter\": \"local\",\n"
    "  \"vocabulary\": \"Tromsø, \\\"Vorn\\\"\\nBodø\\t\\\\ \\u0001\",\n"
    "  \"use_gpu\": false,\n"
    "  \"play_sounds\": false,\n"
    "  \"paste_enabled\": true,\n"
    "  \"restore_clipboard\": false,\n"
    "  \"onboarded\": true\n"
    "}";

}  // namespace

// Names are the lower-case enumerator names, and from_name matches them exactly: "Large" differs
// only in case and still gives nullopt.
TEST(Settings, EnumerationNamesRoundTrip) {
  for (auto h : {Hotkey::fn_space, Hotkey::fn, Hotkey::right_option, Hotkey::right_command, Hotkey::right_control,
                 Hotkey::right_alt})
    EXPECT_EQ(from_name<Hotkey>(to_name(h)), h);
  EXPECT_EQ(to_name(Hotkey::right_command), "right_command");
  EXPECT_EQ(to_name(Language::no), "no");
  EXPECT_EQ(to_name(SpeechModel::small), "small");
  EXPECT_EQ(to_name(FormatterKind::local), "local");
  EXPECT_EQ(from_name<Language>("en"), Language::en);
  EXPECT_EQ(from_name<SpeechModel>("Large"), std::nullopt);
  EXPECT_EQ(from_name<FormatterKind>("regler"), std::nullopt);
}

TEST(Settings, FileReaderCases) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    Settings want;
  };
  // Texts the reader accepts skip unknown keys however deep, large or numerous they are. One fault
  // anywhere gives all defaults rather than a partial result. The hotkeys fn, fn_space,
  // right_option and right_command come back as the default hotkey while the other fields are
  // kept. The array form fills fields in order and takes ten values at most. The NUL cases give
  // explicit lengths so the NUL stays in the string: 19 bytes of object, then the NUL, then 4 junk
  // bytes make 24.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"only whitespace", " \t\r\n ", defaults},
      {"empty object", "{}", defaults},
      {"only the hotkey", R"({"hotkey": "right_alt"})", with([](Settings& s) { s.hotkey = Hotkey::right_alt; })},
      {"hotkey fn is fixed up, the rest kept", R"({"hotkey": "fn", "language": "en", "onboarded": true})",
       with([](Settings& s) { s.language = Language::en; s.onboarded = true; })},
      {"hotkey fn_space", R"({"hotkey": "fn_space"})", defaults},
      {"hotkey right_option", R"({"hotkey": "right_option", "use_gpu": false})",
       with([](Settings& s) { s.use_gpu = false; })},
      {"hotkey right_command", R"({"hotkey": "right_command"})", defaults},
      {"enumeration as object with null", R"({"hotkey": {"right_alt": null}, "model": {"small": null}})",
       with([](Settings& s) { s.hotkey = Hotkey::right_alt; s.model = SpeechModel::small; })},
      {"keys in any order, unknown keys skipped, repeated unknown keys too",
       R"({"x": {"a": [1, {"b": null}], "a": 2}, "onboarded": true, "x": "again", "formatter": "local"})",
       with([](Settings& s) { s.onboarded = true; s.formatter = FormatterKind::local; })},
      {"array form, rest at defaults", R"(["right_alt", "en"])",
       with([](Settings& s) { s.hotkey = Hotkey::right_alt; s.language = Language::en; })},
      {"array form is fixed up too", R"(["fn"])", defaults},
      {"empty array", "[]", defaults},
      {"array of all ten", R"(["right_alt","nn","medium","local","Tromsø, \"Vorn\"\nBodø\t\\ \u0001",false,false,true,false,true])",
       sample},
      {"whole file as written", sample_text, sample},
      {"unknown key with a number beyond the float range", R"({"language": "en", "x": 1e400, "y": [-1e400, 1e-400]})",
       with([](Settings& s) { s.language = Language::en; })},
      {"unknown key with arrays nested 100,000 deep", "{\"x\": " + nested(100'000) + ", \"onboarded\": true}",
       with([](Settings& s) { s.onboarded = true; })},
      {"80,000 distinct unknown keys", "{\"onboarded\": true" + test::many_keys(80'000) + "}",
       with([](Settings& s) { s.onboarded = true; })},
      {"unknown key with objects nested 100,000 deep", "{\"x\": " + nested(100'000, true) + ", \"onboarded\": true}",
       with([](Settings& s) { s.onboarded = true; })},
      // One fault anywhere: every field at its default.
      {"name in capitals", R"({"onboarded": true, "hotkey": "RIGHT_ALT"})", defaults},
      {"unknown name", R"({"onboarded": true, "language": "sv"})", defaults},
      {"switch as string", R"({"onboarded": true, "use_gpu": "true"})", defaults},
      {"switch as null", R"({"onboarded": true, "use_gpu": null})", defaults},
      {"switch as number", R"({"onboarded": true, "play_sounds": 1})", defaults},
      {"vocabulary null", R"({"onboarded": true, "vocabulary": null})", defaults},
      {"enumeration as number", R"({"onboarded": true, "model": 0})", defaults},
      {"enumeration object with a value", R"({"onboarded": true, "formatter": {"local": 1}})", defaults},
      {"enumeration object with two keys", R"({"onboarded": true, "formatter": {"local": null, "rules": null}})",
       defaults},
      {"enumeration as empty object", R"({"onboarded": true, "formatter": {}})", defaults},
      {"known key twice", R"({"onboarded": true, "language": "en", "language": "en"})", defaults},
      {"text after the object", R"({"onboarded": true} x)", defaults},
      {"text after a NUL byte", std::string("{\"onboarded\": true}\0junk", 24), defaults},
      {"NUL byte after the object", std::string("{\"onboarded\": true}\0", 20), defaults},
      {"known key with arrays nested 100,000 deep", "{\"onboarded\": true, \"hotkey\": " + nested(100'000) + "}",
       defaults},
      {"second document", R"({"onboarded": true}{})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"onboarded\": true}", defaults},
      {"eleven values", R"(["right_alt","nn","medium","local","",false,false,true,false,true,1])", defaults},
      {"top level string", R"("right_alt")", defaults},
      {"top level null", "null", defaults},
      {"invalid UTF-8", "{\"onboarded\": true, \"vocabulary\": \"\xC3\x28\"}", defaults},
      {"invalid UTF-8 in an unknown key's value", "{\"onboarded\": true, \"x\": \"\xFF\"}", defaults},
      {"unterminated", R"({"onboarded": true)", defaults},
  };
  // Each case gets its own directory, so set-aside copies left by one case cannot be counted in
  // another.
  for (const auto& c : cases) {
    test::TempDir dir;
    // With text, the file is made with exactly those bytes. For "no file" only the path is formed.
    fs::path path = c.text ? dir.file("settings.json", *c.text) : dir / "settings.json";
    EXPECT_EQ(read_settings_file(path), c.want) << c.name;
    // A file that could not be read is set aside whole; one that was read stays where it is.
    if (c.text) {
      // bytes_kept reads the path if it still exists, and otherwise the single set-aside copy.
      // This passes whether the file was accepted or rejected, as long as every byte survives in
      // one place. No copy, or several copies, gives "<n copies>", which cannot match.
      EXPECT_EQ(test::bytes_kept(path), *c.text) << c.name;
    } else {
      // A missing file must stay missing: the reader creates neither the file nor a set-aside
      // copy.
      EXPECT_FALSE(fs::exists(path)) << c.name;
      EXPECT_TRUE(test::set_aside_copies(path).empty()) << c.name;
    }
  }
}

// Unlike the file reader, settings_from_value keeps each of these hotkeys as written. On failure
// it returns an error whose formatted text says what was wrong.
TEST(Settings, FromValueKeepsEveryHotkeyAndNamesTheRecord) {
  auto read = [](const char* text) { return settings_from_value(json::Value::parse(text)); };
  for (auto h : {"fn_space", "fn", "right_option", "right_command"}) {
    // The doubled braces are fmt's escape for literal braces, and the single {} takes the hotkey
    // name.
    auto s = read(fmt::format(R"({{"hotkey": "{}"}})", h).c_str());
    ASSERT_TRUE(s) << h;
    EXPECT_EQ(to_name(s->hotkey), h);
  }
  auto s = read(R"({"language": "en", "unknown": [1, 2], "vocabulary": "a\nb"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, with([](Settings& x) { x.language = Language::en; x.vocabulary = "a\nb"; }));
  EXPECT_EQ(read(R"(["right_alt", "en"])").value(),
            with([](Settings& x) { x.hotkey = Hotkey::right_alt; x.language = Language::en; }));

  // `in_message` must appear in the formatted error. Any wrong top-level shape (a number, string,
  // null, bool or eleven-element array) mentions "struct Settings". A bad name is quoted, and a
  // value of the wrong type names its field.
  struct Bad { const char* text; const char* in_message; };
  const Bad bad[] = {
      {"42", "struct Settings"},
      {R"("right_alt")", "struct Settings"},
      {"null", "struct Settings"},
      {"true", "struct Settings"},
      {R"([1,2,3,4,5,6,7,8,9,10,11])", "struct Settings"},
      {R"({"hotkey": "Fn"})", "unknown variant `Fn`"},
      {R"({"use_gpu": "true"})", "use_gpu"},
      {R"({"vocabulary": null})", "vocabulary"},
  };
  for (const auto& b : bad) {
    auto r = read(b.text);
    ASSERT_FALSE(r) << b.text;
    // The error's message() is printed only when the check fails, to show what came back.
    EXPECT_NE(fmt::format("{}", r.error()).find(b.in_message), std::string::npos)
        << b.text << " gave: " << r.error().message();
  }
}

// The target's parent folders do not exist yet, so a passing write has created them. Each case
// checks the exact bytes, the read-back, and that json::pretty of settings_to_value gives the same
// text.
TEST(Settings, WritesExactLayoutAndReadsBack) {
  test::TempDir dir;
  struct Case { Settings s; std::string text; };
  const Case cases[] = {
      {defaults,
       "{\n  \"hotkey\": \"right_control\",\n  \"language\": \"no\",\n  \"model\": \"large\",\n"
       "  \"formatter\": \"rules\",\n  \"vocabulary\": \"\",\n  \"use_gpu\": true,\n  \"play_sounds\": true,\n"
       "  \"paste_enabled\": true,\n  \"restore_clipboard\": true,\n  \"onboarded\": false\n}"},
      {sample, sample_text},
  };
  for (const auto& c : cases) {
    fs::path path = dir / "nested" / "folder" / "settings.json";
    ASSERT_TRUE(write_settings_file(path, c.s));
    EXPECT_EQ(read_file(path).value(), c.text);
    EXPECT_EQ(read_settings_file(path), c.s);
    EXPECT_EQ(json::pretty(settings_to_value(c.s)), c.text);
  }
  // A saved hotkey that is not watched is written as it is and fixed up at the next read.
  fs::path path = dir / "settings.json";
  // The writer stores fn as it is; only the next read_settings_file replaces it with the default
  // hotkey while keeping onboarded.
  ASSERT_TRUE(write_settings_file(path, with([](Settings& s) { s.hotkey = Hotkey::fn; s.onboarded = true; })));
  EXPECT_NE(read_file(path).value().find("\"hotkey\": \"fn\","), std::string::npos);
  EXPECT_EQ(read_settings_file(path), with([](Settings& s) { s.onboarded = true; }));
}

// For every failure in the shared table, the formatted error must equal that entry's system text.
TEST(Settings, FailedWriteReturnsSystemTextAndKeepsOldFile) {
  const std::string old = R"({"onboarded": true})";
  for (const auto& f : test::write_failures) {
    test::TempDir dir;
    fs::path path = test::blocked_target(dir, f.blocker, old);
    Result<void> r;
    test::write_blocked(f.blocker, old, [&] { r = write_settings_file(path, sample); });
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(fmt::format("{}", r.error()), f.error_text) << f.name;
    // With a full disk, the old file keeps its bytes and the directory holds a single entry, so
    // nothing else is left beside it.
    if (f.blocker == test::Blocker::disk_full) {
      EXPECT_EQ(read_file(path).value(), old);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
  // Text that would not read back is refused before anything is written.
  test::TempDir dir;
  fs::path path = dir.file("settings.json", old);
  // "\xC3" is a lone UTF-8 lead byte, which the reader rejects (see the invalid UTF-8 cases). The
  // writer refuses it up front, and the old bytes stay.
  EXPECT_FALSE(write_settings_file(path, with([](Settings& s) { s.vocabulary = "\xC3"; })));
  EXPECT_EQ(read_file(path).value(), old);
}
