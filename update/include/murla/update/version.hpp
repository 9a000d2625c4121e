#pragma once
// Semantic versions (semver 2.0.0): parsing and precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after '-'
  std::string build;                    // after '+'; takes no part in precedence

  // "1.2.3", "1.2.3-rc.1+build.5"; a leading "v" is allowed, as release tags have it.
  static std::optional<Version> parse(std::string_view text);

  std::string to_string() const;
};

// Precedence: numbers, then a release above its pre-releases, then the pre-release identifiers
// one by one (numeric ones by value and below alphanumeric ones; more identifiers win a tie).
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }

}  // namespace murla::update
