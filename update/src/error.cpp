/*
 * Sorts update errors into the two classes the user is told apart: a kind listed in
 * CONFIG_ERROR_KINDS is configuration, and so is a Http error with a 4xx answer. Gives each kind a
 * short display name.
 */
#include "murla/update/error.hpp"

#include <algorithm>

namespace murla::update {

bool is_config_error(const UpdateError& error) {
  if (std::find(std::begin(CONFIG_ERROR_KINDS), std::end(CONFIG_ERROR_KINDS), error.kind) !=
      std::end(CONFIG_ERROR_KINDS))
    return true;
  // A Http error counts by its status. A 404 is configuration, while a 503, or a Http error that
  // got no answer and so has no status, is not.
  return error.kind == ErrorKind::Http && error.http_status && *error.http_status >= 400 && *error.http_status <= 499;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoEndpoints: return "no endpoints";
    case ErrorKind::Version: return "version";
    case ErrorKind::Json: return "JSON";
    case ErrorKind::NoRelease: return "no release";
    case ErrorKind::Architecture: return "architecture";
    case ErrorKind::OperatingSystem: return "operating system";
    case ErrorKind::Url: return "URL";
    case ErrorKind::PlatformMissing: return "platform missing";
    case ErrorKind::FallbackPlatformsMissing: return "fallback platforms missing";
    case ErrorKind::Signature: return "signature";
    case ErrorKind::Base64: return "base64";
    case ErrorKind::SignatureText: return "signature text";
    case ErrorKind::PlainHttpEndpoint: return "plain HTTP endpoint";
    case ErrorKind::Io: return "I/O";
    case ErrorKind::Http: return "HTTP";
    case ErrorKind::Network: return "network";
    case ErrorKind::Archive: return "archive";
    case ErrorKind::Installer: return "installer";
    case ErrorKind::Request: return "request";
    case ErrorKind::Time: return "time";
    case ErrorKind::Internal: return "internal";
  }
  // Reached only for a value outside the enumerators, which is named as an internal fault.
  return "internal";
}

}  // namespace murla::update
