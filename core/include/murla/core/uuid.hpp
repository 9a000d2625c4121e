#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murla {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;
  // The standard text forms: hyphenated, 32 digits, "urn:uuid:…" and braced; any case.
  static std::optional<Uuid> parse(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Fills `out` from the system's cryptographic random source; false when it cannot.
bool system_random(std::span<std::uint8_t> out);

// Version 4 from the system's cryptographic random source. Should that source fail, the bytes
// come from a seeded generator instead, so the caller always gets an identifier.
Uuid new_uuid_v4();

}  // namespace murla
