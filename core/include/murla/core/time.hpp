#pragma once
// RFC 3339 date-times and local calendar dates.

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace murla {

// An instant in UTC to the nanosecond, over every date RFC 3339 can write (years 0000 to 9999):
// one 64-bit count of nanoseconds would only reach 1677 to 2262, so whole seconds and the
// nanoseconds into the second are kept apart. A leap second keeps its place: it is the 59th
// second of its minute with 1,000,000,000 nanoseconds or more.
class Timestamp {
public:
  constexpr Timestamp() = default;
  // From any time point of the system clock, for example a day and a time of day.
  template <class Duration>
  constexpr Timestamp(std::chrono::sys_time<Duration> t)
      : seconds_(std::chrono::floor<std::chrono::seconds>(t)),
        nanos_(std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds_)) {}
  constexpr Timestamp(std::chrono::sys_seconds seconds, std::chrono::nanoseconds nanos)
      : seconds_(seconds), nanos_(nanos) {}

  constexpr std::chrono::sys_seconds whole_seconds() const { return seconds_; }
  // 0 to 999,999,999; up to 1,999,999,999 in a leap second.
  constexpr std::chrono::nanoseconds fraction() const { return nanos_; }

  // Later by `d`; a leap second carries into the next minute.
  template <class Rep, class Period>
  constexpr Timestamp operator+(std::chrono::duration<Rep, Period> d) const {
    using namespace std::chrono;
    const auto whole = floor<std::chrono::seconds>(d);
    std::chrono::nanoseconds n = nanos_ + duration_cast<std::chrono::nanoseconds>(d - whole);
    const auto carry = floor<std::chrono::seconds>(n);
    return Timestamp(seconds_ + whole + carry, n - carry);
  }

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

private:
  std::chrono::sys_seconds seconds_{};
  std::chrono::nanoseconds nanos_{};
};

Timestamp now();

// UTC with "Z"; a fraction only when the nanoseconds are not zero, with 3, 6 or 9 digits (the
// fewest that hold the value exactly); a leap second as second 60.
std::string format_rfc3339(Timestamp t);
// Any RFC 3339 date-time with any offset, converted to UTC, to the nanosecond (further digits
// are cut off). Refused when the instant in UTC falls outside the years 0000 to 9999, where it
// could not be written back.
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
