#pragma once
// JSON reading and writing with exact control over the text.
//
// Reading is strict: one document with only JSON whitespace around it, no byte-order mark, and
// a key repeated in one object is an error. Writing follows the layout the program's files use:
// `pretty` indents by two spaces, `compact` has no spaces; floats are the shortest text that
// reads back (an integral value keeps ".0", non-finite is null).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murla::json {

using Value = nlohmann::ordered_json;

std::expected<Value, std::string> parse_strict(std::string_view text);

std::string pretty(const Value& v);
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

}  // namespace murla::json
