#pragma once
// Sets the process's time zone (TZ, POSIX form such as "CET-1") for one scope.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace murla::test {

class TimeZone {
public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~TimeZone() { set(old_ ? old_->c_str() : nullptr); }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

private:
  // nullptr removes TZ; the C library then reads it again.
  static void set(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz) setenv("TZ", tz, 1);
    else unsetenv("TZ");
    tzset();
#endif
  }

  std::optional<std::string> old_;
};

}  // namespace murla::test
