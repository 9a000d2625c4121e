#pragma once
// RFC 3339 date-times and local calendar dates.

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace murla {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// UTC with "Z"; a fraction only when the nanoseconds are not zero, with 3, 6 or 9 digits (the
// fewest that hold the value exactly).
std::string format_rfc3339(Timestamp t);
// Any RFC 3339 date-time with any offset, converted to UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  auto operator<=>(const CivilDate&) const = default;
};

// "YYYY-MM-DD".
std::string format_date(const CivilDate& d);
// Exactly "YYYY-MM-DD" naming a real calendar date.
std::optional<CivilDate> parse_date(std::string_view text);

// The calendar date of `t` in the machine's time zone; nullopt when it cannot be determined.
std::optional<CivilDate> local_date(Timestamp t);
CivilDate utc_date(Timestamp t);

}  // namespace murla
