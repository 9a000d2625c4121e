// The HTTP client seam on WinHTTP. Every call opens its own session, so no connection is reused
// from one call to the next. Redirects are never left to WinHTTP: the streamed GET follows them
// itself, and only to https addresses.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include <fmt/format.h>

#include "murla/core/http.hpp"
#include "murla/core/windows/utf16.hpp"

namespace murla::http {
namespace {

using Clock = std::chrono::steady_clock;
using murla::windows::to_utf16;
using murla::windows::to_utf8;

constexpr int kMaxRedirects = 20;
constexpr DWORD kReadPiece = 256 * 1024;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

TransportError::Kind kind_of(DWORD code) {
  using K = TransportError::Kind;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case WSAECONNREFUSED:
      return K::Connect;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine passes the socket's own code through
      return K::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return K::Tls;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return K::Redirect;
    default:
      return K::Other;
  }
}

// WinHTTP's texts live in its own module's message table.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                 nullptr);
  std::wstring_view text(buffer, n);
  while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
  std::string message = to_utf8(text);
  if (buffer != nullptr) LocalFree(buffer);
  if (message.empty()) message = "WinHTTP error";
  return fmt::format("{} (os error {})", message, code);
}

TransportError last_error() {
  const DWORD code = GetLastError();
  return TransportError{kind_of(code), error_text(code)};
}

struct Url {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

std::expected<Url, TransportError> crack(const std::string& url) {
  const std::wstring wide = to_utf16(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    const DWORD code = GetLastError();
    return std::unexpected(TransportError{TransportError::Kind::Other, error_text(code)});
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(TransportError{TransportError::Kind::Other, fmt::format("unsupported address: {}", url)});
  Url out;
  out.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (out.path.empty()) out.path = L"/";
  // WinHTTP takes "[::1" for a name to look up; it is a malformed address.
  const bool bracket = !out.host.empty() && out.host.front() == L'[';
  if (out.host.empty() || bracket != (out.host.back() == L']'))
    return std::unexpected(TransportError{TransportError::Kind::Other, fmt::format("malformed address: {}", url)});
  return out;
}

bool is_loopback(const std::wstring& host) {
  return host == L"127.0.0.1" || host == L"localhost" || host == L"[::1]" || host == L"::1";
}

// One request on its own session: opened, sent, response headers read.
struct Exchange {
  Handle session, connection, request;
};

int ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, 0x7fffffff));
}

bool set_receive_limit(const Exchange& x, std::chrono::milliseconds limit) {
  DWORD value = static_cast<DWORD>(ms(limit));
  return WinHttpSetOption(x.request.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, sizeof value) != FALSE;
}

std::expected<void, TransportError> open_request(Exchange& x, const Url& url, const wchar_t* verb,
                                                 std::chrono::milliseconds limit) {
  // The loopback server is always reached directly; elsewhere the system's proxy settings hold.
  const DWORD access = is_loopback(url.host) ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  x.session.h = WinHttpOpen(L"Murla", access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!x.session) return std::unexpected(last_error());
  const int t = ms(limit);
  if (!WinHttpSetTimeouts(x.session.h, t, t, t, t)) return std::unexpected(last_error());
  x.connection.h = WinHttpConnect(x.session.h, url.host.c_str(), url.port, 0);
  if (!x.connection) return std::unexpected(last_error());
  x.request.h = WinHttpOpenRequest(x.connection.h, verb, url.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, url.https ? WINHTTP_FLAG_SECURE : 0);
  if (!x.request) return std::unexpected(last_error());
  // The wait for the response headers has a limit of its own.
  if (!WinHttpSetTimeouts(x.request.h, t, t, t, t)) return std::unexpected(last_error());
  DWORD response_limit = static_cast<DWORD>(t);
  if (!WinHttpSetOption(x.request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit, sizeof response_limit))
    return std::unexpected(last_error());
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(x.request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
    return std::unexpected(last_error());
  return {};
}

std::expected<void, TransportError> send(Exchange& x, const wchar_t* headers, std::string_view body) {
  const DWORD size = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(x.request.h, headers == nullptr ? WINHTTP_NO_ADDITIONAL_HEADERS : headers,
                          headers == nullptr ? 0 : static_cast<DWORD>(-1L),
                          size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), size, size, 0) ||
      !WinHttpReceiveResponse(x.request.h, nullptr))
    return std::unexpected(last_error());
  return {};
}

int status_of(const Exchange& x) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(x.request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return static_cast<int>(status);
}

std::optional<std::wstring> header(const Exchange& x, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(x.request.h, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(x.request.h, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> content_length(const Exchange& x) {
  auto text = header(x, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (wchar_t c : *text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return n;
}

// Reads the body piece by piece. `before_read` sets the limit of the next read; `piece` returns
// false to stop. A body that ends before its announced length is an error, as is a failed read.
enum class BodyEnd { Complete, Stopped };

template <class BeforeRead, class Piece>
std::expected<BodyEnd, TransportError> read_body(const Exchange& x, std::optional<std::uint64_t> length,
                                                 BeforeRead before_read, Piece piece) {
  std::vector<char> buffer;
  std::uint64_t received = 0;
  auto short_body = [&] {
    return TransportError{TransportError::Kind::Other,
                          fmt::format("transfer closed with {} bytes remaining to read", *length - received)};
  };
  for (;;) {
    if (auto limit = before_read(); !limit) return std::unexpected(limit.error());
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(x.request.h, &available)) {
      const DWORD code = GetLastError();
      if (length && received < *length && kind_of(code) != TransportError::Kind::Timeout)
        return std::unexpected(short_body());
      return std::unexpected(TransportError{kind_of(code), error_text(code)});
    }
    if (available == 0) break;
    buffer.resize(std::min(available, kReadPiece));
    DWORD got = 0;
    if (!WinHttpReadData(x.request.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got))
      return std::unexpected(last_error());
    if (got == 0) break;
    received += got;
    if (!piece(std::span<const char>(buffer.data(), got))) return BodyEnd::Stopped;
  }
  if (length && received < *length) return std::unexpected(short_body());
  return BodyEnd::Complete;
}

// The whole request within `limit`: every step may take at most what is left of it.
std::expected<Response, TransportError> buffered(const std::string& address, const wchar_t* verb,
                                                 const wchar_t* headers, std::string_view body,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto timed_out = [&] {
    return TransportError{TransportError::Kind::Timeout,
                          fmt::format("Operation timed out after {} milliseconds", limit.count())};
  };
  auto url = crack(address);
  if (!url) return std::unexpected(url.error());
  Exchange x;
  if (auto o = open_request(x, *url, verb, limit); !o) return std::unexpected(o.error());
  if (auto s = send(x, headers, body); !s) {
    if (s.error().kind == TransportError::Kind::Timeout) return std::unexpected(timed_out());
    return std::unexpected(s.error());
  }
  Response r;
  r.status = status_of(x);
  auto read = read_body(
      x, content_length(x),
      [&]() -> std::expected<void, TransportError> {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !set_receive_limit(x, left)) return std::unexpected(timed_out());
        return {};
      },
      [&](std::span<const char> piece) {
        r.body.append(piece.data(), piece.size());
        return true;
      });
  if (!read) {
    if (read.error().kind == TransportError::Kind::Timeout) return std::unexpected(timed_out());
    return std::unexpected(read.error());
  }
  return r;
}

bool is_redirect_status(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', in.front() == '/' ? 1 : 0);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// A Location value made absolute against the address that answered (RFC 3986, section 5.2.2).
std::string resolve(const std::string& base, const std::string& ref) {
  const auto colon = ref.find(':');
  const auto first_delimiter = ref.find_first_of("/?#");
  if (colon != std::string::npos && colon > 0 && (first_delimiter == std::string::npos || colon < first_delimiter))
    return ref;  // has a scheme
  const auto scheme_end = base.find("://");
  const std::string scheme = base.substr(0, scheme_end);
  if (ref.starts_with("//")) return scheme + ":" + ref;
  const auto authority_end = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, authority_end);
  std::string base_path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  base_path = base_path.substr(0, base_path.find_first_of("?#"));
  if (ref.empty()) return base;
  if (ref.front() == '/') {
    const auto query = ref.find_first_of("?#");
    return origin + remove_dot_segments(ref.substr(0, query)) + (query == std::string::npos ? "" : ref.substr(query));
  }
  if (ref.front() == '?' || ref.front() == '#') return origin + base_path + ref;
  const std::string merged = base_path.substr(0, base_path.rfind('/') + 1) + ref;
  const auto query = merged.find_first_of("?#");
  return origin + remove_dot_segments(merged.substr(0, query)) + (query == std::string::npos ? "" : merged.substr(query));
}

bool starts_with_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string head = url.substr(0, 8);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head == "https://";
}

}  // namespace

std::expected<Response, TransportError> post_json(const std::string& url, std::string_view body,
                                                  std::chrono::milliseconds total_limit) {
  return buffered(url, L"POST", L"Content-Type: application/json\r\n", body, total_limit);
}

std::expected<Response, TransportError> get(const std::string& url, std::chrono::milliseconds total_limit) {
  return buffered(url, L"GET", nullptr, {}, total_limit);
}

std::expected<void, TransportError> get_stream(
    const std::string& url, const StreamOptions& options,
    const std::function<bool(int status, std::optional<std::uint64_t> length)>& on_response,
    const std::function<bool(std::span<const char> data)>& on_data) {
  if (options.extra_ca_file)
    return std::unexpected(TransportError{TransportError::Kind::Tls,
                                          "extra certificate authorities are not supported by the Windows client"});
  const int step_ms = ms(options.step_limit);
  auto stalled = [&] {
    return TransportError{TransportError::Kind::Timeout,
                          fmt::format("Operation timed out: nothing received for {} milliseconds", step_ms)};
  };
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto parts = crack(current);
    if (!parts) return std::unexpected(parts.error());
    Exchange x;
    if (auto o = open_request(x, *parts, L"GET", options.step_limit); !o) return std::unexpected(o.error());
    if (auto s = send(x, nullptr, {}); !s) {
      if (s.error().kind == TransportError::Kind::Timeout) return std::unexpected(stalled());
      return std::unexpected(s.error());
    }
    const int status = status_of(x);
    if (options.follow_https_redirects && is_redirect_status(status)) {
      if (auto location = header(x, WINHTTP_QUERY_LOCATION); location && !location->empty()) {
        const std::string next = resolve(current, to_utf8(*location));
        if (!starts_with_https(next))
          return std::unexpected(TransportError{TransportError::Kind::Redirect,
                                                fmt::format("Redirect to a non-HTTPS address refused: {}", next)});
        if (redirects + 1 > kMaxRedirects)
          return std::unexpected(TransportError{TransportError::Kind::Redirect,
                                                fmt::format("Maximum ({}) redirects followed", kMaxRedirects)});
        current = next;
        continue;  // the redirect's own body is dropped with its request
      }
    }
    const auto length = content_length(x);
    if (!on_response(status, length)) return {};
    auto read = read_body(
        x, length, [] { return std::expected<void, TransportError>{}; }, on_data);
    if (!read) {
      if (read.error().kind == TransportError::Kind::Timeout) return std::unexpected(stalled());
      return std::unexpected(read.error());
    }
    return {};
  }
}

}  // namespace murla::http
