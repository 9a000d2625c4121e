/*
 * Converts between Timestamp values and UTC civil dates or RFC 3339 text, and also gives the
 * local-time date of a timestamp. Parsing and formatting share one leap-second rule: parse_rfc3339
 * stores second 60 as second 59 with a fraction of one second or more, and format_rfc3339 turns
 * such a fraction back into second 60. Dates are checked against the chrono calendar, so only real
 * days pass. Parsed timestamps are limited to the years 0 through 9999 in UTC.
 */
#include "murla/core/time.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace murla {

using namespace std::chrono;

Timestamp now() { return Timestamp(system_clock::now()); }

CivilDate utc_date(Timestamp t) {
  year_month_day ymd{floor<days>(t.whole_seconds())};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::string format_date(const CivilDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

namespace {

// Reads exactly n ASCII digits starting at pos into out. It fails without touching out when the
// text is too short or any character is not a digit, so "2024" gives 2024 and "20a4" fails.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool valid_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  // ok() rejects days past the end of the month, such as 31 April, or 29 February outside leap
  // years.
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

}  // namespace

std::optional<CivilDate> parse_date(std::string_view s) {
  int y, m, d;
  // Only the exact form YYYY-MM-DD is accepted, with no sign, no extra digits and no surrounding
  // spaces.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  if (!valid_date(y, m, d)) return std::nullopt;
  return CivilDate{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::string format_rfc3339(Timestamp t) {
  auto day = floor<days>(t.whole_seconds());
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t.whole_seconds() - day};
  long long ns = t.fraction().count();
  long long second = hms.seconds().count();
  if (ns >= 1'000'000'000) {  // a leap second
    ++second;
    ns -= 1'000'000'000;
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), second);
  // The fraction is printed with the fewest of 3, 6 or 9 digits that hold it exactly: 500000000 ns
  // gives ".500", 120000 ns gives ".000120" and 1500 ns gives ".000001500".
  if (ns != 0) {
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // "YYYY-MM-DDTHH:MM:SSZ" is the shortest accepted form at 20 characters, so the fixed indices
  // checked below are in range.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 is let through so that leap seconds parse. None of the fields can be negative,
  // because digits only yields non-negative values.
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  long long ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each fraction digit is weighted by scale, starting at 10^8 ns for the first digit. After the
    // ninth digit scale reaches 0, so further digits are accepted but add nothing: ".1234567891"
    // gives 123456789 ns.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone, either Z or an offset, is required; a time without one fails.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly ±HH:MM, and its sign applies to both parts, so "-05:30" gives
    // -330 minutes. Subtracting it below turns the local time into UTC.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second stays one: the 59th second with a second's worth of nanoseconds more.
  if (se == 60) {
    se = 59;
    ns += 1'000'000'000;
  }
  const sys_days date = year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Example: "2024-01-01T00:30:00+01:00" becomes 2023-12-31T23:30:00 UTC.
  const sys_seconds utc = date + hours{h} + minutes{mi} + seconds{se} - minutes{offset_minutes};
  // An offset can move the first or last day of the range out of it.
  constexpr sys_days first = year{0} / January / 1;
  constexpr sys_days end = year{10000} / January / 1;
  if (utc < first || utc >= end) return std::nullopt;
  return Timestamp(utc, nanoseconds{ns});
}

std::optional<CivilDate> local_date(Timestamp t) {
  // Straight from the seconds: the clock's own resolution may not reach every year.
  const auto secs = static_cast<std::time_t>(t.whole_seconds().time_since_epoch().count());
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &secs) != 0) return std::nullopt;
#else
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
#endif
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments. A failed conversion yields
  // nullopt.
  return CivilDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace murla
