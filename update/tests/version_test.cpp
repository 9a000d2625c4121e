/*
 * Checks that Version::parse accepts semantic versions with an optional leading v, prerelease and
 * build parts, and refuses malformed text. It also checks that comparison follows precedence while
 * build metadata is ignored.
 */
#include <gtest/gtest.h>

#include "murla/update/version.hpp"

using murla::update::Version;

TEST(Version, ParsesSemanticVersionsAndRefusesOthers) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Each case pairs a text with whether parse must return a value.
  const Case cases[] = {
      {"0.3.2", true},        {"v1.0.0", true},         {"1.2.3-rc.1", true},  {"1.2.3-rc.1+build.5", true},
      {"1.2.3+exp.sha.5114f85", true}, {"10.20.30", true}, {"1.0.0-alpha-a.b-c", true},
      {"1.2", false},         {"1.2.3.4", false},       {"01.2.3", false},     {"1.2.3-01", false},
      {"1.2.3-", false},      {"1.2.3+", false},        {"1.2.3-a..b", false}, {"", false},
      {" 1.2.3", false},      {"1.2.x", false},         {"18446744073709551616.0.0", false},
  };
  // Streaming c.text names the failing input in the report.
  for (const auto& c : cases) EXPECT_EQ(Version::parse(c.text).has_value(), c.valid) << c.text;
  // Parsing drops the leading v, while to_string keeps the prerelease and build parts.
  EXPECT_EQ(Version::parse("v1.2.3-rc.1+b.5")->to_string(), "1.2.3-rc.1+b.5");
}

TEST(Version, OrdersByPrecedence) {
  // Each is below the next.
  const char* chain[] = {"0.3.2",       "0.3.10",     "0.10.0",      "1.0.0-alpha", "1.0.0-alpha.1",
                         "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",       "1.0.1",      "2.0.0"};
  // Only neighbours are compared, so the chain must stay sorted; i + 1 < size stops before the
  // last entry has no successor.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = *Version::parse(chain[i]);
    auto b = *Version::parse(chain[i + 1]);
    EXPECT_TRUE(a < b) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(b > a) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata takes no part.
  EXPECT_EQ(compare(*Version::parse("1.0.0+a"), *Version::parse("1.0.0+b")), std::strong_ordering::equal);
}
