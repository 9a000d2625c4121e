#pragma once
// JSON reading and writing with exact control over the text.
//
// Reading is strict: one document with only JSON whitespace around it over the whole length of
// the text (a NUL byte is no end), no byte-order mark, and a key repeated in one object is an
// error. Any depth of nesting is read, without recursion; a number beyond the range of a 64-bit
// float is valid JSON and is kept as an infinity, which read_f64 refuses. Parsed values are
// never copied by the readers: copying a value is recursive. Writing follows the layout the program's files use:
// `pretty` indents by two spaces, `compact` has no spaces; floats are the shortest text that
// reads back (an integral value keeps ".0", non-finite is null).

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace murla::json {

using Value = nlohmann::ordered_json;

std::expected<Value, std::string> parse_strict(std::string_view text);

// Parses like parse_strict, except that an object keeps a key given more than once, every time,
// in text order: iterating sees them all, lookups see the first. Readers with their own rules for
// repeats (refuse some, let the later win elsewhere) start from this.
std::expected<Value, std::string> parse_keeping_repeats(std::string_view text);

std::string pretty(const Value& v);
// Like pretty, but refuses a string or key that is not valid UTF-8, so whatever is written reads
// back.
std::expected<std::string, std::string> pretty_checked(const Value& v);
bool is_valid_utf8(std::string_view s);
std::string compact(const Value& v);

// A JSON string literal: the quotation mark, the reverse solidus and control characters are
// escaped; everything else is written as it is.
std::string quote(std::string_view s);
std::string number(double v);
std::string number(float v);

// Reads an enumeration: a string that is exactly one of `names`, or an object with exactly one
// key that is one of `names` and null as its value. Returns the index into `names`.
template <std::size_t N>
std::expected<std::size_t, std::string> read_enum(const Value& v, const std::string_view (&names)[N],
                                                  std::string_view type_name);

std::expected<std::size_t, std::string> read_enum_impl(const Value& v, const std::string_view* names,
                                                       std::size_t n, std::string_view type_name);

template <std::size_t N>
std::expected<std::size_t, std::string> read_enum(const Value& v, const std::string_view (&names)[N],
                                                  std::string_view type_name) {
  return read_enum_impl(v, names, N, type_name);
}

// Human-readable name of a value's JSON type, for error texts.
std::string_view type_name(const Value& v);

// Exact-type readers of one value. A count is a non-negative integer that fits in 64 bits (1.0
// is not one); a float takes any finite number; a boolean only true or false; a string only a string.
std::expected<bool, std::string> read_bool(const Value& v);
std::expected<std::string, std::string> read_string(const Value& v);
std::expected<std::uint64_t, std::string> read_u64(const Value& v);
std::expected<double, std::string> read_f64(const Value& v);

// The shape of a record that is read from an object (keys in any order) or from an array of
// values in field order.
struct RecordShape {
  std::string_view name;                     // for error texts, e.g. "struct Settings"
  std::span<const std::string_view> fields;  // in declaration order
  std::size_t min_values = 0;                // fewest values the array form may hold
  bool unknown_repeats_allowed = false;      // a repeated unknown key is skipped, not refused
};

using FieldReader = std::function<std::expected<void, std::string>(std::size_t field, const Value& v)>;

// Calls `read` for every field present, refusing another kind of value, too many or too few
// array values and a repeated known key (a repeated unknown key only when the shape says so).
// Returns which fields were present.
std::expected<std::vector<bool>, std::string> read_record(const Value& v, const RecordShape& shape,
                                                          const FieldReader& read);

}  // namespace murla::json
