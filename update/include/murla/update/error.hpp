#pragma once
// The updater's errors. Every kind belongs to one of two classes: a broken release
// configuration (the manifest, its signatures, the key or the address are wrong) or anything
// else (no network, a server fault, a failed install). The user is told the two apart.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace murla::update {

enum class ErrorKind {
  // Configuration class.
  NoEndpoints,               // the settings list no manifest address
  Version,                   // a version text is not a semantic version
  Json,                      // the manifest is not the expected JSON
  NoRelease,                 // the endpoint delivered no release manifest
  Architecture,              // this processor architecture has no release target
  OperatingSystem,           // this operating system has no release target
  Url,                       // an address does not parse
  PlatformMissing,           // the manifest has no entry for this platform
  FallbackPlatformsMissing,  // none of the fallback entries is in the manifest
  Signature,                 // malformed signature data, mismatch, another key, unknown algorithm
  Base64,                    // a Base64 text does not decode
  SignatureText,             // the decoded signature is not text
  PlainHttpEndpoint,         // an address does not use HTTPS
  // Other class (a Http error with a 4xx status counts as configuration all the same).
  Io,         // reading or writing files
  Http,       // the HTTP client: no connection, time-out, a broken body, or an answer status
  Network,    // a package download answered with a status outside 200 to 299
  Archive,    // the package does not unpack
  Installer,  // the installer or the new program cannot be started
  Request,    // a request could not be built
  Time,       // a date could not be formatted
  Internal,   // the updater's own faults
};

inline constexpr ErrorKind CONFIG_ERROR_KINDS[] = {
    ErrorKind::NoEndpoints,    ErrorKind::Version,         ErrorKind::Json,
    ErrorKind::NoRelease,      ErrorKind::Architecture,    ErrorKind::OperatingSystem,
    ErrorKind::Url,            ErrorKind::PlatformMissing, ErrorKind::FallbackPlatformsMissing,
    ErrorKind::Signature,      ErrorKind::Base64,          ErrorKind::SignatureText,
    ErrorKind::PlainHttpEndpoint,
};

struct UpdateError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  // The answer status, for a Http error that got an answer.
  std::optional<int> http_status;
};

template <class T>
using Result = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> fail(ErrorKind kind, std::string message) {
  return std::unexpected(UpdateError{kind, std::move(message), std::nullopt});
}

// True for a kind of CONFIG_ERROR_KINDS, and for a Http error whose answer status is 400 to 499.
bool is_config_error(const UpdateError& error);

std::string_view kind_name(ErrorKind kind);

}  // namespace murla::update

template <>
struct fmt::formatter<murla::update::UpdateError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const murla::update::UpdateError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
