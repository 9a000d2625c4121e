/*
 * Makes random version-4 UUIDs from the operating system's generator, with a seeded Mersenne
 * Twister as fallback when that generator fails. It also converts UUIDs to and from hex text.
 * to_string always writes the 36-character lowercase dashed form. parse accepts that form in
 * either letter case, in braces, or after "urn:uuid:", and also accepts 32 bare hex digits.
 */
#include "murla/core/uuid.hpp"

#include <chrono>
#include <random>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

namespace murla {

bool system_random(std::span<std::uint8_t> bytes) {
  std::uint8_t* out = bytes.data();
  const std::size_t n = bytes.size();
#ifdef _WIN32
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  std::size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked for, so the loop continues from where it
    // stopped. A call interrupted by a signal is retried rather than treated as a failure.
    ssize_t r = ::getrandom(out + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
#endif
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid new_uuid_v4() {
  Uuid u;
  if (!system_random(u.bytes)) {
    // The entry must not be lost for want of randomness: fall back to a generator seeded
    // from whatever entropy remains plus the clock.
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count())};
    std::mt19937_64 gen(seq);
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(gen());
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 variant; the
  // other 122 bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  // 45 is the 9-character prefix plus 36 characters, and 38 is two braces plus 36. The prefix
  // match is case-sensitive, and only the dashed form may follow it.
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // A dash must appear at exactly indices 8, 13, 18 and 23 and nowhere else.
      if (dash_pos != (t[i] == '-')) return std::nullopt;
      if (!dash_pos) hex += t[i];
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

}  // namespace murla
