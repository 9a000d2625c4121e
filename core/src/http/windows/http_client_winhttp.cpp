// The HTTP client seam on WinHTTP. Every call opens its own session, so no connection is reused
// from one call to the next. Redirects are never left to WinHTTP: the streamed GET follows them
// itself, and only to https addresses. WinHTTP runs asynchronously so that every wait has a
// deadline of ours: its own time-outs apply to each receive, and a server that sends a little
// at a time would never meet them.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "murla/core/http.hpp"
#include "murla/core/windows/utf16.hpp"
#include "http/windows/winhttp_session.hpp"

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

// One request's completion state, shared with WinHTTP's status callback. Every operation is
// asynchronous, so each wait has a deadline of ours and a wait that runs out cancels the request
// by closing it. WinHTTP may still call back after that, and may still fill the read buffer, so
// the state (buffer and request body included) lives until the request's closing callback.
struct Pending {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // set by each completion
  DWORD error = 0;
  DWORD bytes = 0;  // of the last DATA_AVAILABLE or READ_COMPLETE
  std::vector<char> buffer;
  std::string body;
  ~Pending() {
    if (event != nullptr) CloseHandle(event);
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (context == 0) return;
  auto* holder = reinterpret_cast<std::shared_ptr<Pending>*>(context);
  Pending& p = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      SetEvent(p.event);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p.bytes = *static_cast<DWORD*>(info);
      SetEvent(p.event);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p.bytes = length;
      SetEvent(p.event);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      SetEvent(p.event);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete holder;
      break;
    default:
      break;
  }
}

// One request on its own session: opened, sent, response headers read.
struct Exchange {
  Handle session, connection;
  HINTERNET request = nullptr;
  DWORD_PTR context = 0;  // the closing callback's share of `pending`
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { cancel(); }
  // Closing the request cancels whatever it is doing.
  void cancel() {
    if (request != nullptr) WinHttpCloseHandle(request);
    request = nullptr;
  }
};

int ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, 0x7fffffff));
}

TransportError timed_out() { return TransportError{TransportError::Kind::Timeout, "timed out"}; }

// Waits for the operation just started to complete, until `deadline`; past it, the request is
// cancelled and the error is a time-out.
std::expected<void, TransportError> await(Exchange& x, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const DWORD wait = left.count() <= 0 ? 0 : static_cast<DWORD>(ms(left));
  const DWORD r = WaitForSingleObject(x.pending->event, wait);
  if (r != WAIT_OBJECT_0) {
    x.cancel();
    return std::unexpected(timed_out());
  }
  if (const DWORD e = x.pending->error; e != 0) {
    x.pending->error = 0;
    return std::unexpected(TransportError{kind_of(e), error_text(e)});
  }
  return {};
}

}  // namespace

namespace detail {

HINTERNET open_session(bool loopback, const std::function<HINTERNET(DWORD access)>& open) {
  // The loopback server is always reached directly. Elsewhere the proxy the user set in Windows
  // (by hand or by a PAC script) holds; systems before Windows 8.1 know no such access type and
  // refuse it, and there the machine-wide WinHTTP setting is the one to use.
  if (loopback) return open(WINHTTP_ACCESS_TYPE_NO_PROXY);
  if (HINTERNET session = open(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)) return session;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  return open(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
}

}  // namespace detail

namespace {

std::expected<void, TransportError> open_request(Exchange& x, const Url& url, const wchar_t* verb,
                                                 std::chrono::milliseconds limit) {
  x.session.h = detail::open_session(is_loopback(url.host), [](DWORD access) {
    return WinHttpOpen(L"Murla", access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  });
  if (!x.session) return std::unexpected(last_error());
  if (WinHttpSetStatusCallback(x.session.h, &on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return std::unexpected(last_error());
  // WinHTTP's own limits stay as a second guard behind the deadlines of ours.
  const int t = ms(limit);
  if (!WinHttpSetTimeouts(x.session.h, t, t, t, t)) return std::unexpected(last_error());
  x.connection.h = WinHttpConnect(x.session.h, url.host.c_str(), url.port, 0);
  if (!x.connection) return std::unexpected(last_error());
  x.request = WinHttpOpenRequest(x.connection.h, verb, url.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, url.https ? WINHTTP_FLAG_SECURE : 0);
  if (x.request == nullptr) return std::unexpected(last_error());
  // From here on the request's closing callback releases this share of the state.
  auto* holder = new std::shared_ptr<Pending>(x.pending);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  if (!WinHttpSetOption(x.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const TransportError error = last_error();
    delete holder;
    return std::unexpected(error);
  }
  x.context = context;
  if (!WinHttpSetTimeouts(x.request, t, t, t, t)) return std::unexpected(last_error());
  DWORD response_limit = static_cast<DWORD>(t);
  if (!WinHttpSetOption(x.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit, sizeof response_limit))
    return std::unexpected(last_error());
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(x.request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
    return std::unexpected(last_error());
  return {};
}

// Sends the request and reads the response's headers, all before `deadline`.
std::expected<void, TransportError> send(Exchange& x, const wchar_t* headers, std::string_view body,
                                         Clock::time_point deadline) {
  x.pending->body.assign(body);
  const DWORD size = static_cast<DWORD>(body.size());
  void* data = size == 0 ? WINHTTP_NO_REQUEST_DATA : x.pending->body.data();
  if (!WinHttpSendRequest(x.request, headers == nullptr ? WINHTTP_NO_ADDITIONAL_HEADERS : headers,
                          headers == nullptr ? 0 : static_cast<DWORD>(-1L), data, size, size, x.context))
    return std::unexpected(last_error());
  if (auto sent = await(x, deadline); !sent) return sent;
  if (!WinHttpReceiveResponse(x.request, nullptr)) return std::unexpected(last_error());
  return await(x, deadline);
}

int status_of(const Exchange& x) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return static_cast<int>(status);
}

std::optional<std::wstring> header(const Exchange& x, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(x.request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(x.request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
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

// Reads the body piece by piece. `next_deadline` gives the deadline of the next read (the wait
// for data and the read itself); `piece` returns false to stop. A body that ends before its
// announced length is an error, as is a failed read.
enum class BodyEnd { Complete, Stopped };

template <class NextDeadline, class Piece>
std::expected<BodyEnd, TransportError> read_body(Exchange& x, std::optional<std::uint64_t> length,
                                                 NextDeadline next_deadline, Piece piece) {
  Pending& p = *x.pending;
  std::uint64_t received = 0;
  auto failed = [&](const TransportError& e) {
    if (length && received < *length && e.kind != TransportError::Kind::Timeout)
      return TransportError{TransportError::Kind::Other,
                            fmt::format("transfer closed with {} bytes remaining to read", *length - received)};
    return e;
  };
  for (;;) {
    const Clock::time_point deadline = next_deadline();
    if (!WinHttpQueryDataAvailable(x.request, nullptr)) return std::unexpected(failed(last_error()));
    if (auto ready = await(x, deadline); !ready) return std::unexpected(failed(ready.error()));
    if (p.bytes == 0) break;
    p.buffer.resize(std::min(p.bytes, kReadPiece));
    if (!WinHttpReadData(x.request, p.buffer.data(), static_cast<DWORD>(p.buffer.size()), nullptr))
      return std::unexpected(failed(last_error()));
    if (auto read = await(x, deadline); !read) return std::unexpected(failed(read.error()));
    if (p.bytes == 0) break;
    received += p.bytes;
    if (!piece(std::span<const char>(p.buffer.data(), p.bytes))) return BodyEnd::Stopped;
  }
  if (length && received < *length) return std::unexpected(failed(TransportError{}));
  return BodyEnd::Complete;
}

// The whole request within `limit`: every step may take at most what is left of it.
std::expected<Response, TransportError> buffered(const std::string& address, const wchar_t* verb,
                                                 const wchar_t* headers, std::string_view body,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto limited = [&](const TransportError& e) {
    if (e.kind != TransportError::Kind::Timeout) return e;
    return TransportError{TransportError::Kind::Timeout,
                          fmt::format("Operation timed out after {} milliseconds", limit.count())};
  };
  auto url = crack(address);
  if (!url) return std::unexpected(url.error());
  Exchange x;
  if (auto o = open_request(x, *url, verb, limit); !o) return std::unexpected(o.error());
  if (auto s = send(x, headers, body, deadline); !s) return std::unexpected(limited(s.error()));
  Response r;
  r.status = status_of(x);
  auto read = read_body(
      x, content_length(x), [&] { return deadline; },
      [&](std::span<const char> piece) {
        r.body.append(piece.data(), piece.size());
        return true;
      });
  if (!read) return std::unexpected(limited(read.error()));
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

TransportError no_unix_sockets() {
  return TransportError{TransportError::Kind::Other, "Unix sockets are not supported by the Windows client"};
}

std::wstring key_header(const Via& via) {
  return via.bearer_key.empty() ? std::wstring() : L"Authorization: Bearer " + to_utf16(via.bearer_key) + L"\r\n";
}

bool starts_with_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string head = url.substr(0, 8);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head == "https://";
}

}  // namespace

std::expected<Response, TransportError> post_json(const std::string& url, std::string_view body,
                                                  std::chrono::milliseconds total_limit, const Via& via) {
  if (!via.unix_socket.empty()) return std::unexpected(no_unix_sockets());
  const std::wstring headers = L"Content-Type: application/json\r\n" + key_header(via);
  return buffered(url, L"POST", headers.c_str(), body, total_limit);
}

std::expected<Response, TransportError> get(const std::string& url, std::chrono::milliseconds total_limit,
                                            const Via& via) {
  if (!via.unix_socket.empty()) return std::unexpected(no_unix_sockets());
  const std::wstring headers = key_header(via);
  return buffered(url, L"GET", headers.empty() ? nullptr : headers.c_str(), {}, total_limit);
}

std::expected<void, TransportError> get_stream(
    const std::string& url, const StreamOptions& options,
    const std::function<bool(int status, std::optional<std::uint64_t> length)>& on_response,
    const std::function<bool(std::span<const char> data)>& on_data) {
  if (options.extra_ca_file)
    return std::unexpected(TransportError{TransportError::Kind::Tls,
                                          "extra certificate authorities are not supported by the Windows client"});
  const int step_ms = ms(options.step_limit);
  const auto step = std::chrono::milliseconds(step_ms);
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto parts = crack(current);
    if (!parts) return std::unexpected(parts.error());
    Exchange x;
    if (auto o = open_request(x, *parts, L"GET", options.step_limit); !o) return std::unexpected(o.error());
    // Establishing the request (connect, TLS, request sent, every header read) has one bound as
    // a whole, however steadily header lines arrive.
    if (auto s = send(x, nullptr, {}, Clock::now() + step); !s) {
      if (s.error().kind != TransportError::Kind::Timeout) return std::unexpected(s.error());
      return std::unexpected(TransportError{
          TransportError::Kind::Timeout,
          fmt::format("Operation timed out: no complete response within {} milliseconds", step_ms)});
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
        continue;  // the redirect's body is never read: closing its request drops it
      }
    }
    const auto length = content_length(x);
    if (!on_response(status, length)) return {};
    // Then each read of the body must bring something within the step limit.
    auto read = read_body(x, length, [&] { return Clock::now() + step; }, on_data);
    if (!read) {
      if (read.error().kind != TransportError::Kind::Timeout) return std::unexpected(read.error());
      return std::unexpected(TransportError{
          TransportError::Kind::Timeout,
          fmt::format("Operation timed out: nothing received for {} milliseconds", step_ms)});
    }
    return {};
  }
}

}  // namespace murla::http
