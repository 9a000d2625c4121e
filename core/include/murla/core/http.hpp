#pragma once
// The HTTP client seam: libcurl on Linux, WinHTTP on Windows. Used by the language-model client,
// its health check, and the model downloads. Each call makes its own client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murla::http {

struct Response {
  int status = 0;
  std::string body;
};

// A failure below HTTP (no connection, time limit, TLS, a refused redirect, ...), with the
// client's own text.
struct TransportError {
  enum class Kind { Connect, Timeout, Tls, Redirect, Other } kind = Kind::Other;
  std::string message;
};

// The standard reason phrase of a status code ("Service Unavailable"), empty when unknown.
std::string_view reason_phrase(int status);

// How a request reaches a local server of the program's own.
struct Via {
  // A Unix socket to connect to instead of the address's host and port (not on Windows).
  std::string unix_socket;
  // Sent as "Authorization: Bearer <key>" when not empty.
  std::string bearer_key;
};

// POST of a JSON body ("Content-Type: application/json") with a limit on the whole request.
// Neither this nor `get` follows redirects: a 3xx is returned as the response.
std::expected<Response, TransportError> post_json(const std::string& url, std::string_view body,
                                                  std::chrono::milliseconds total_limit, const Via& via = {});

// GET with a limit on the whole request.
std::expected<Response, TransportError> get(const std::string& url, std::chrono::milliseconds total_limit,
                                            const Via& via = {});

struct StreamOptions {
  // Limit on establishing the request (connect, TLS, request sent, headers read) and on each
  // read of the body; none on the whole transfer.
  std::chrono::milliseconds step_limit{60'000};
  // Redirects are followed, but only to https addresses.
  bool follow_https_redirects = true;
  // Extra certificate authority file trusted besides the system's (tests only).
  std::optional<std::filesystem::path> extra_ca_file;
};

// Streamed GET. `on_response` gets the final status and the announced body length (when the
// server gave one) and returns false to stop before the body. `on_data` gets the body in pieces
// and returns false to stop. Stopping on purpose is not an error.
std::expected<void, TransportError> get_stream(
    const std::string& url, const StreamOptions& options,
    const std::function<bool(int status, std::optional<std::uint64_t> length)>& on_response,
    const std::function<bool(std::span<const char> data)>& on_data);

}  // namespace murla::http
