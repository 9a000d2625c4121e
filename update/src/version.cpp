/*
 * Parses semantic version strings, prints them back and orders them by semantic-version
 * precedence. parse splits off build metadata at the first '+' and prerelease identifiers at the
 * first '-', then reads three numeric core parts. It checks every all-digit prerelease identifier
 * with number, which compare later relies on. to_string writes no leading 'v', and compare ignores
 * the build part.
 */
#include "murla/update/version.hpp"

#include <algorithm>

namespace murla::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // So "0" passes but "01" does not.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would carry past UINT64_MAX: "18446744073709551615" fits, but raising
    // its last digit by one does not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Always returns at least one part: "" gives one empty part and "1..2" gives an empty middle part,
// both of which the callers refuse.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  // One leading 'v' is dropped, so "v1.2.3" and "1.2.3" parse alike.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (auto id : split_dots(build)) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // '-' is also an identifier character, so only the first dash splits: "1.2.3-rc-1" has the
  // single prerelease identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
      if (all_digits(id) && !number(id)) return std::nullopt;  // leading zero
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) s += (i == 0 ? "-" : ".") + prerelease[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

// Build metadata plays no part, so 1.0.0+a equals 1.0.0+b.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // When only one side has prerelease identifiers, the bool comparison puts that side lower, so
  // 1.0.0-rc < 1.0.0; when neither side has any, the versions are equal.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() <=> b.prerelease.empty();  // the release ranks higher
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // parse has checked that all-digit identifiers fit number, so for parsed versions both
      // dereferences have a value.
      if (auto c = *number(x) <=> *number(y); c != 0) return c;
    } else if (xn != yn) {
      // Numeric identifiers rank below alphanumeric ones: 1.0.0-2 < 1.0.0-a.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, more identifiers rank higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace murla::update
