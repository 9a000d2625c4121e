/*
 * Writes JSON values as text and reads typed values back out of them. Writing runs through
 * write_value, which recurses into arrays and objects. Pretty output indents two spaces per level
 * and compact output uses none; strings go through quote and floats through number. pretty_checked
 * first walks the whole value with utf8_ok, so ill-formed strings or keys are refused before any
 * text is built. The read_* functions turn a Value into a C++ value or an error message worded
 * with type_name, and read_record matches an array or object against a record's field list,
 * passing each field to a caller-supplied reader.
 */
#include "murla/core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace murla::json {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_ok(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    // lo and hi bound only the first continuation byte, and that alone excludes overlong forms (E0
    // needs A0 or more), surrogates (ED is capped at 9F) and code points past U+10FFFF (F4 is
    // capped at 8F); for example ED A0 80 would be U+D800 and fails because A0 exceeds 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5 through FF, and stray continuation bytes 80 through BF, reach the
    // final else and fail.
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) { n = 2; lo = 0xA0; }
    else if (c == 0xED) { n = 2; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) { n = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) { n = 3; hi = 0x8F; }
    else return false;
    // The n continuation bytes sit at i+1 through i+n, so i+n must be a valid index; a two-byte
    // lead as the very last byte gives i+1 == size and fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// Checks every string in the tree and every object key too; numbers, booleans and null always
// pass.
bool all_utf8(const Value& v) {
  if (v.is_string()) return utf8_ok(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& e : v)
      if (!all_utf8(e)) return false;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.items())
      if (!utf8_ok(k) || !all_utf8(e)) return false;
  }
  return true;
}

void write_value(std::string& out, const Value& v, int indent, int depth);

void newline_indent(std::string& out, int indent, int depth) {
  out += '\n';
  // indent times depth spaces, so pretty output at depth 2 gets four spaces.
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// An indent of 0 means compact: no line breaks and no space after a colon. With indent 2, the
// object holding "a" mapped to [1] prints as {, a line "  "a": [", a line "    1", a line "  ]"
// and a closing }.
void write_value(std::string& out, const Value& v, int indent, int depth) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    // Floats go through number, so they get the shortest round-trip digits and a ".0" when
    // integral, and non-finite values become null.
    case Value::value_t::number_float: out += number(v.get<double>()); break;
    case Value::value_t::string: out += quote(v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      // Empty containers print as [] or {} with no line break, even in pretty form.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline_indent(out, indent, depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (indent) newline_indent(out, indent, depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent) newline_indent(out, indent, depth + 1);
        out += quote(k);
        out += indent ? ": " : ":";
        write_value(out, e, indent, depth + 1);
      }
      if (indent) newline_indent(out, indent, depth);
      out += '}';
      break;
    }
    // Any other value type is written as null.
    default: out += "null"; break;
  }
}

// The shortest digits that read back, laid out like the common "ryu" printers: plain decimals
// for moderate exponents (integral values keep ".0"), else d.ddde±x without a '+'.
template <class F>
std::string format_float(F v, int max_plain_digits) {
  // JSON has no token for NaN or infinity, so they are written as null.
  if (!std::isfinite(v)) return "null";
  // Zero is handled apart so that negative zero keeps its sign.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form with no precision yields the shortest digits that read back to the same value;
  // 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  int length = static_cast<int>(digits.size());
  // kk counts the digits before the decimal point and k the zeros to append after all digits. For
  // 1234.5, digits are "12345", exp10 is 3, kk is 4 and k is -1, so the second branch prints
  // "1234.5". For 100.0, kk is 3 and k is 2, giving "100.0".
  int kk = exp10 + 1;
  int k = kk - length;
  if (k >= 0 && kk <= max_plain_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // A double of 1e20 has kk 21, above 16, so it prints "1e20".
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8_ok(s); }

std::expected<std::string, std::string> pretty_checked(const Value& v) {
  if (!all_utf8(v)) return std::unexpected(std::string("string is not valid UTF-8"));
  return pretty(v);
}

std::string pretty(const Value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

std::string compact(const Value& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Room for the two quotation marks; escapes may still grow the string.
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The limit on plain digits is 16 for double and 13 for float; beyond it the exponent form is
// used.
std::string number(double v) { return format_float(v, 16); }
std::string number(float v) { return format_float(v, 13); }

// Gives the type names used in error messages; signed and unsigned integers both read as
// "integer".
std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// Accepts a unit variant either as "Name" or as an object with a single key Name whose value is
// null, and returns the index of Name in names. With names a and b, the string "c" yields "unknown
// variant `c`, expected one of `a`, `b`".
std::expected<std::size_t, std::string> read_enum_impl(const Value& v, const std::string_view* names,
                                                       std::size_t n, std::string_view tname) {
  auto find = [&](const std::string& s) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < n; ++i)
      if (names[i] == s) return i;
    std::string expected;
    for (std::size_t i = 0; i < n; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", s, expected));
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // An object must have exactly one key, the variant's name.
    if (v.size() != 1) return std::unexpected(fmt::format("invalid value: map, expected map with a single key (enum {})", tname));
    auto it = v.begin();
    auto idx = find(it.key());
    if (!idx) return idx;
    // Only a null payload is accepted, since only unit variants are read; any other payload is
    // refused and its type is named.
    if (!it.value().is_null())
      return std::unexpected(fmt::format("invalid type: {}, expected unit variant {}::{}", type_name(it.value()), tname, it.key()));
    return idx;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected enum {}", type_name(v), tname));
}

namespace {

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(v), expected);
}

}  // namespace

std::expected<bool, std::string> read_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // A non-negative signed integer converts without loss; a negative one is refused and its value
    // is quoted. Floats are never accepted.
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<double, std::string> read_f64(const Value& v) {
  if (v.is_number_float()) {
    // The reader keeps a number beyond the range as an infinity; as a value it is refused.
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::unexpected(std::string("number out of range"));
    return d;
  }
  // Integers are accepted and converted; magnitudes above 2^53 may round to the nearest double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return std::unexpected(invalid_type(v, "f64"));
}

// Returns which fields were read. An array fills fields by position and an object fills them by
// name; each value goes to read with its field index.
std::expected<std::vector<bool>, std::string> read_record(const Value& v, const RecordShape& shape,
                                                          const FieldReader& read) {
  const std::size_t n = shape.fields.size();
  std::vector<bool> present(n, false);
  auto field_error = [&](std::size_t i, const std::string& e) {
    return std::unexpected(fmt::format("field `{}`: {}", shape.fields[i], e));
  };
  if (v.is_array()) {
    // An array's length must lie between min_values and the field count. With 3 fields, min_values
    // 2 and an array of 4, the message ends "with at most 3 elements".
    if (v.size() > n || v.size() < shape.min_values)
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", v.size(), shape.name,
                                         v.size() > n ? fmt::format("at most {}", n)
                                                      : fmt::format("at least {}", shape.min_values)));
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Stops at the first field that fails, prefixing its name to the reader's error; fields
      // after it stay unread.
      if (auto r = read(i, v[i]); !r) return field_error(i, r.error());
      present[i] = true;
    }
    return present;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, shape.name));
  // The keys point into `v`, which does not change while they are used.
  std::unordered_set<std::string_view> unknown_seen;
  for (const auto& [key, value] : v.items()) {
    std::size_t i = 0;
    while (i < n && shape.fields[i] != key) ++i;
    if (i == n) {
      // Unknown keys are skipped, but the same unknown key appearing twice is refused unless
      // unknown_repeats_allowed is set.
      if (!shape.unknown_repeats_allowed && !unknown_seen.insert(key).second)
        return std::unexpected(fmt::format("duplicate field `{}`", key));
      continue;
    }
    // A known field given twice is always refused.
    if (present[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
    if (auto r = read(i, value); !r) return field_error(i, r.error());
    present[i] = true;
  }
  return present;
}

}  // namespace murla::json
