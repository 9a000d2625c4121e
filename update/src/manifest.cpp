/*
 * Parses and validates an update manifest JSON document into a Manifest: a required semantic
 * version, optional notes and an optional RFC 3339 pub_date, and a platforms object whose keys map
 * to url and signature strings. Every failure returns a Result error with an ErrorKind and a
 * message naming the offending field, and the first failure stops the parse. Separate helpers
 * build the current build's target string from compile-time OS and architecture macros. They also
 * turn a version and target into a package file name and release comment, and split a URL into
 * scheme, host and port.
 */
#include "murla/update/manifest.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "murla/core/json.hpp"

namespace murla::update {

namespace {

// Returns false rather than reading past the end when the span of n characters starting at at does
// not fit inside s.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Has no bounds or character check, so callers run digits first. For example, "07" yields 7.
int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// For an optional key, absence and JSON null both return an empty string with present false, so
// callers can tell a missing value from a real empty string. A present non-string value is always
// an error.
Result<std::string> string_member(const json::Value& object, std::string_view where, const char* key,
                                  bool required, bool& present) {
  present = false;
  auto it = object.find(key);
  if (it == object.end() || (!required && it->is_null())) {
    if (required) return fail(ErrorKind::Json, fmt::format("{}: missing field `{}`", where, key));
    return std::string();
  }
  if (!it->is_string())
    return fail(ErrorKind::Json,
                fmt::format("{}: `{}` must be a string, not {}", where, key, json::type_name(*it)));
  present = true;
  return it->get<std::string>();
}

}  // namespace

// Checks shape and field ranges only, not the calendar: day 31 passes for every month, and second
// 60 is allowed.
bool is_rfc3339(std::string_view s) {
  // date "T" time, then optional fraction, then "Z" or an offset.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  // Accepts upper or lower case T, or a space, between the date and the time.
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  const int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  // Starts just past the seconds. The earlier size check of 20 guarantees at least one more
  // character here.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot must be followed by at least one digit.
    if (i == start) return false;
  }
  // Z must be the final character.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The offset must be exactly sign, HH, colon and MM, taking six characters that end the
    // string. Hours are limited to 23 and minutes to 59.
    return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
           two(s, i + 1) <= 23 && two(s, i + 4) <= 59;
  }
  // A time that ends right after the seconds or fraction fails, so a zone designator is mandatory.
  return false;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(ErrorKind::Json, fmt::format("the update manifest is not JSON: {}", doc.error()));
  if (!doc->is_object())
    return fail(ErrorKind::Json, fmt::format("the update manifest must be an object, not {}", json::type_name(*doc)));

  Manifest m;
  bool present = false;
  // The present flag is not read for required fields, since a missing required field already
  // returns an error.
  auto version = string_member(*doc, "the update manifest", "version", true, present);
  if (!version) return std::unexpected(version.error());
  auto parsed = Version::parse(*version);
  if (!parsed) return fail(ErrorKind::Version, fmt::format("the release version is not a semantic version: {}", *version));
  // Keeps the original text alongside the parsed Version.
  m.version_text = *version;
  m.version = *parsed;

  auto notes = string_member(*doc, "the update manifest", "notes", false, present);
  if (!notes) return std::unexpected(notes.error());
  if (present) m.notes = *notes;
  auto date = string_member(*doc, "the update manifest", "pub_date", false, present);
  if (!date) return std::unexpected(date.error());
  // An absent or null pub_date is not validated and leaves m.pub_date untouched.
  if (present) {
    if (!is_rfc3339(*date))
      return fail(ErrorKind::Json, fmt::format("the update manifest's `pub_date` is not an RFC 3339 date: {}", *date));
    m.pub_date = *date;
  }

  auto platforms = doc->find("platforms");
  if (platforms == doc->end()) return fail(ErrorKind::Json, "the update manifest: missing field `platforms`");
  if (!platforms->is_object())
    return fail(ErrorKind::Json, fmt::format("the update manifest: `platforms` must be an object, not {}",
                                             json::type_name(*platforms)));
  // Each platform value must be an object with string url and signature fields. One bad platform
  // fails the whole manifest.
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    const std::string where = fmt::format("the update manifest's platform \"{}\"", it.key());
    if (!it->is_object())
      return fail(ErrorKind::Json, fmt::format("{} must be an object, not {}", where, json::type_name(*it)));
    PlatformEntry entry;
    auto url = string_member(*it, where, "url", true, present);
    if (!url) return std::unexpected(url.error());
    auto signature = string_member(*it, where, "signature", true, present);
    if (!signature) return std::unexpected(signature.error());
    entry.url = *url;
    entry.signature = *signature;
    m.platforms.emplace(it.key(), std::move(entry));
  }
  return m;
}

// Produces "os-arch". For example, Linux on 64-bit x86 gives "linux-x86_64". Any other OS or
// processor is reported as an error.
Result<std::string> current_target() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  return fail(ErrorKind::OperatingSystem, "this operating system has no update target");
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view arch = "i686";
#elif defined(__arm__)
  constexpr std::string_view arch = "armv7";
#else
  return fail(ErrorKind::Architecture, "this processor architecture has no update target");
#endif
  return fmt::format("{}-{}", os, arch);
}

// Windows targets rename the architecture. For example, version "1.2.3" with "windows-aarch64"
// gives "Murla_1.2.3_arm64-setup.exe", while "linux-x86_64" gives
// "Murla_1.2.3_linux-x86_64.tar.gz". An unlisted Windows architecture is kept as written.
std::string package_file_name(std::string_view version, std::string_view target) {
  if (target.starts_with("windows-")) {
    std::string_view arch = target.substr(8);
    if (arch == "x86_64") arch = "x64";
    if (arch == "aarch64") arch = "arm64";
    if (arch == "i686") arch = "x86";
    return fmt::format("Murla_{}_{}-setup.exe", version, arch);
  }
  return fmt::format("Murla_{}_{}.tar.gz", version, target);
}

std::string release_comment(std::string_view version, std::string_view target) {
  return fmt::format("Murla {} {}", version, package_file_name(version, target));
}

std::optional<Url> parse_url(std::string_view text) {
  // Rejects the whole text if it contains any space, control character or DEL.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  // The first scheme character must be a letter; later ones may also be digits, plus, minus or
  // dot. The scheme is stored lowercased.
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash. Any user info up to the last @
  // is dropped.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets, and only a ":port" suffix may follow the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Brackets are allowed only as the bracketed form handled above.
  if (host.empty() || (host.front() != '[' && host.find_first_of("[]") != std::string_view::npos)) return std::nullopt;
  if (!port.empty()) {
    // The five-digit limit keeps stoi from overflowing. A colon with nothing after it leaves
    // u.port unassigned.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    u.port = std::stoi(std::string(port));
    if (u.port == 0 || u.port > 65535) return std::nullopt;
  }
  // Path, query and fragment are discarded.
  u.host = std::string(host);
  return u;
}

}  // namespace murla::update
