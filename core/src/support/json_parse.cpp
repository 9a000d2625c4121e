// The strict JSON reader. It walks the text with a stack of its own instead of recursing, so a
// value nested a hundred thousand levels deep is read like any other; it reads the whole length
// of the text (a NUL byte is no end); and it checks repeated keys with a hash set per object.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "murla/core/json.hpp"

namespace murla::json {

namespace {

class Reader {
public:
  Reader(std::string_view text, bool keep_repeats) : text_(text), keep_repeats_(keep_repeats) {}

  std::expected<Value, std::string> document() {
    Value root;
    if (!read_value(root)) return std::unexpected(error_);
    skip_whitespace();
    if (pos_ != text_.size()) {
      fail("trailing characters");
      return std::unexpected(error_);
    }
    return root;
  }

private:
  // An array or object whose closing bracket is still to come.
  struct Open {
    Value* container;
    // An object's entries until it closes. The object's own list holds its keys as constants,
    // so growing it copies every value in it, deeply and recursively; this one only moves them.
    std::vector<std::pair<std::string, Value>> entries;
    std::unordered_set<std::string> keys;  // only when repeats are refused
  };
  // The places handed out point into `entries` buffers, which must move, never be copied, when
  // the stack of open containers grows.
  static_assert(std::is_nothrow_move_constructible_v<Open>);

  // Reads one value into `root`, containers included, without recursion.
  bool read_value(Value& root) {
    std::vector<Open> open;
    std::string key;
    // Where the value about to be read goes: `root`, the end of the innermost open array, or
    // the end of the innermost open object under `key`. Nothing is added to a container while
    // one inside it is open, so the returned place stays put until that one closes.
    auto place = [&](Value v) -> Value* {
      if (open.empty()) {
        root = std::move(v);
        return &root;
      }
      Open& top = open.back();
      if (top.container->is_array()) {
        top.container->push_back(std::move(v));
        return &top.container->back();
      }
      top.entries.emplace_back(std::move(key), std::move(v));
      return &top.entries.back().second;
    };
    auto close = [&] {
      Open& top = open.back();
      if (top.container->is_object()) {
        // Filled in one go, repeats and all, in text order.
        auto& entries = static_cast<Value::object_t::Container&>(top.container->get_ref<Value::object_t&>());
        entries.reserve(top.entries.size());
        for (auto& [k, v] : top.entries) entries.emplace_back(std::move(k), std::move(v));
      }
      open.pop_back();
    };

    for (;;) {
      skip_whitespace();
      if (pos_ == text_.size()) return fail("EOF while parsing a value");
      const char c = text_[pos_];
      if (c == '[' || c == '{') {
        ++pos_;
        open.push_back({place(c == '[' ? Value::array() : Value::object()), {}, {}});
        skip_whitespace();
        const char end = c == '[' ? ']' : '}';
        if (pos_ < text_.size() && text_[pos_] == end) {
          ++pos_;
          close();
        } else if (c == '[') {
          continue;
        } else {
          if (!read_key(open.back(), key)) return false;
          continue;
        }
      } else {
        Value scalar;
        if (!read_scalar(scalar)) return false;
        place(std::move(scalar));
      }

      // After a complete value: close what ends here, up to the next value or the end.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        const bool in_array = open.back().container->is_array();
        if (pos_ == text_.size()) return fail(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
        const char next = text_[pos_];
        if (next == ',') {
          ++pos_;
          if (!in_array && !read_key(open.back(), key)) return false;
          break;
        }
        if (next != (in_array ? ']' : '}')) return fail(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        close();
      }
    }
  }

  // A key and its colon.
  bool read_key(Open& object, std::string& key) {
    skip_whitespace();
    if (pos_ == text_.size()) return fail("EOF while parsing an object");
    if (text_[pos_] != '"') return fail("key must be a string");
    if (!read_string(key)) return false;
    if (!keep_repeats_ && !object.keys.insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
    skip_whitespace();
    if (pos_ == text_.size()) return fail("EOF while parsing an object");
    if (text_[pos_] != ':') return fail("expected `:`");
    ++pos_;
    return true;
  }

  bool read_scalar(Value& out) {
    const char c = text_[pos_];
    if (c == '"') {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
    for (auto [word, value] : {std::pair{std::string_view("true"), Value(true)}, {"false", Value(false)},
                               {"null", Value(nullptr)}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        out = value;
        return true;
      }
    }
    return fail("expected value");
  }

  bool read_string(std::string& out) {
    ++pos_;  // the opening quotation mark
    const std::size_t start = pos_;
    out.clear();
    for (;;) {
      if (pos_ == text_.size()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ == text_.size()) return fail("EOF while parsing a string");
      switch (text_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!read_unicode_escape(out)) return false;
          break;
        default: return fail("invalid escape");
      }
    }
    // Escapes are ASCII, so the raw text is well-formed exactly when the bytes it stands for are.
    if (!is_valid_utf8(text_.substr(start, pos_ - start))) return fail("invalid unicode code point");
    ++pos_;
    return true;
  }

  // After "\u": four hexadecimal digits, and a second escape for a surrogate pair.
  bool read_unicode_escape(std::string& out) {
    auto hex4 = [&](std::uint32_t& v) {
      if (text_.size() - pos_ < 4) return false;
      v = 0;
      for (int i = 0; i < 4; ++i) {
        const char h = text_[pos_++];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
        else return false;
      }
      return true;
    };
    std::uint32_t cp;
    if (!hex4(cp)) return fail("invalid escape");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
      pos_ += 2;
      if (!hex4(low)) return fail("invalid escape");
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // An integer that fits is kept as one (unsigned when not negative); every other number is a
  // 64-bit float. A float beyond the range is kept as an infinity: valid JSON all the same, so
  // that it can be skipped where it is not wanted; the readers of a number refuse it.
  bool read_number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("invalid number");
      integral = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
      integral = false;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (integral) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range) {
      v = decimal_exponent(token) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) v = -v;
    } else if (r.ec != std::errc{}) {
      return fail("invalid number");
    }
    out = v;
    return true;
  }

  // The power of ten of the leading digit of a number with a non-zero digit, for telling an
  // overflow from an underflow; far beyond the range it only keeps its sign.
  static long long decimal_exponent(std::string_view token) {
    long long lead = 0;  // of the first non-zero digit, without the exponent
    bool found = false;
    std::size_t i = token.front() == '-' ? 1 : 0;
    long long first_nonzero = 0, int_digits = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, ++int_digits) {
      if (!found && token[i] != '0') {
        found = true;
        first_nonzero = int_digits;
      }
    }
    if (found) lead = int_digits - 1 - first_nonzero;
    if (i < token.size() && token[i] == '.') {
      long long place = 0;
      for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        --place;
        if (!found && token[i] != '0') {
          found = true;
          lead = place;
        }
      }
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
      ++i;
      const bool minus = i < token.size() && token[i] == '-';
      if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
      for (; i < token.size(); ++i) exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
      if (minus) exponent = -exponent;
    }
    return lead + exponent;
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Records the error with its place (line and column counted in bytes, from 1) and fails.
  bool fail(std::string_view what) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return false;
  }

  std::string_view text_;
  bool keep_repeats_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) { return Reader(text, false).document(); }

std::expected<Value, std::string> parse_keeping_repeats(std::string_view text) {
  return Reader(text, true).document();
}

}  // namespace murla::json
