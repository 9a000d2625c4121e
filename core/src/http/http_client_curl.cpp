// The HTTP client seam on libcurl. Every call builds its own easy handle, so no connection is
// reused from one call to the next.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "murla/core/http.hpp"

namespace murla::http {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteAbort = 0;
#endif

constexpr long kMaxRedirects = 20;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

TransportError::Kind kind_of(CURLcode rc) {
  using K = TransportError::Kind;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return K::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return K::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return K::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return K::Redirect;
    default:
      return K::Other;
  }
}

// curl's detailed text when it wrote one, else the code's generic text.
TransportError transport_error(CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return TransportError{kind_of(rc), std::move(text)};
}

// Proxies from the environment stay in use, but the loopback server is always reached directly.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      if (std::string_view(v) == "*") return "*";
      list += ',';
      list += v;
    }
  }
  return list;
}

struct Handle {
  Easy easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string no_proxy;
};

std::expected<std::unique_ptr<Handle>, TransportError> make_handle(const std::string& url) {
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK)
    return std::unexpected(TransportError{TransportError::Kind::Other, curl_easy_strerror(init_rc)});

  auto h = std::make_unique<Handle>();
  h->easy.reset(curl_easy_init());
  if (!h->easy)
    return std::unexpected(TransportError{TransportError::Kind::Other, "failed to create the HTTP client"});
  CURL* c = h->easy.get();
  h->no_proxy = no_proxy_list();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, h->no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  return h;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (...) {
    return kWriteAbort;
  }
}

std::expected<Response, TransportError> perform_buffered(Handle& h, std::chrono::milliseconds limit) {
  CURL* c = h.easy.get();
  Response r;
  const long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return std::unexpected(transport_error(rc, h.errbuf));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  r.status = static_cast<int>(code);
  return r;
}

bool is_https(const char* url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string s(scheme);
  curl_free(scheme);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s == "https";
}

bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// State of one streamed GET across its redirects. Each attempt has two stages, each with its own
// bound: establishing it (connect, TLS, request sent, every response header read) must end within
// the step limit as a whole, however steadily header lines arrive; after that, each read of the
// body must bring something within the step limit. A redirect's body is never read.
struct Stream {
  CURL* easy = nullptr;
  const StreamOptions* options = nullptr;
  const std::function<bool(int, std::optional<std::uint64_t>)>* on_response = nullptr;
  const std::function<bool(std::span<const char>)>* on_data = nullptr;

  Clock::time_point started;        // of the current attempt
  Clock::time_point last_activity;  // the end of the headers, then the last body bytes
  curl_off_t last_received = 0;
  bool established = false;  // the final response's headers are all in
  bool decided = false;      // the final response has been handed to on_response
  bool redirect = false;     // the current response is a redirect to follow
  std::string location;  // the Location header of the current response
  std::string next_url;
  bool stopped = false;   // a callback asked to stop
  bool stalled = false;   // a stage ran past its bound
  std::exception_ptr failure;

  void start_attempt() {
    started = last_activity = Clock::now();
    last_received = 0;
    established = false;
    decided = false;
    redirect = false;
    location.clear();
    next_url.clear();
  }

  // At the end of a response's headers: a redirect to follow ends the transfer there, before its
  // body, which may be endless.
  bool headers_done() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;  // an interim response; the real one follows
    if (options->follow_https_redirects && is_redirect_status(code) && !location.empty()) {
      if (auto target = resolve(location)) {
        redirect = true;
        next_url = std::move(*target);
        return false;
      }
    }
    established = true;
    last_activity = Clock::now();
    return true;
  }

  // Called once for the final response, before its body (or after the transfer when it had none).
  bool decide() {
    decided = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    if (!(*on_response)(static_cast<int>(code), announced)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // A Location value made absolute against the address that answered.
  std::optional<std::string> resolve(const std::string& target) const {
    char* base = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &base);
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || base == nullptr || curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK)
      return std::nullopt;
    char* full = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
    std::string out(full);
    curl_free(full);
    return out;
  }

  // Header lines are no progress: only their end closes the first stage. The Location of each
  // response is kept for headers_done().
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<Stream*>(user);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    constexpr std::string_view kLocation = "location:";
    try {
      if (line.empty()) {
        if (!s.headers_done()) return 0;  // a redirect: stop here, without its body
      } else if (line.starts_with("HTTP/")) {
        s.location.clear();  // a new response (also after an interim 1xx one)
      } else if (line.size() > kLocation.size() &&
                 std::equal(kLocation.begin(), kLocation.end(), line.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
                 })) {
        std::string_view value = line.substr(kLocation.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        s.location = value;
      }
    } catch (...) {
      s.failure = std::current_exception();
      return 0;
    }
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<Stream*>(user);
    const std::size_t len = size * count;
    s.last_activity = Clock::now();
    try {
      if (!s.decided && !s.decide()) return kWriteAbort;
      if (!(*s.on_data)(std::span<const char>(data, len))) {
        s.stopped = true;
        return kWriteAbort;
      }
      return len;
    } catch (...) {
      s.failure = std::current_exception();
      return kWriteAbort;
    }
  }

  static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& s = *static_cast<Stream*>(user);
    const auto now = Clock::now();
    if (!s.established) {
      if (now - s.started > s.options->step_limit) {
        s.stalled = true;
        return 1;
      }
      return 0;
    }
    if (received != s.last_received) {
      s.last_received = received;
      s.last_activity = now;
    }
    if (now - s.last_activity > s.options->step_limit) {
      s.stalled = true;
      return 1;
    }
    return 0;
  }
};

// The header lines of a buffered request, the key of `via` last.
std::expected<Slist, TransportError> request_headers(std::vector<std::string> lines, const Via& via) {
  if (!via.bearer_key.empty()) lines.push_back("Authorization: Bearer " + via.bearer_key);
  Slist headers;
  for (const std::string& line : lines) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) return std::unexpected(TransportError{TransportError::Kind::Other, "out of memory"});
    (void)headers.release();  // now the head of `list`
    headers.reset(list);
  }
  return headers;
}

void apply_via(CURL* c, const Via& via) {
  if (!via.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, via.unix_socket.c_str());
}

}  // namespace

std::expected<Response, TransportError> post_json(const std::string& url, std::string_view body,
                                                  std::chrono::milliseconds total_limit, const Via& via) {
  auto h = make_handle(url);
  if (!h) return std::unexpected(h.error());
  CURL* c = (*h)->easy.get();
  // "Expect:" keeps curl from waiting for a 100 Continue before larger bodies.
  auto headers = request_headers({"Content-Type: application/json", "Expect:"}, via);
  if (!headers) return std::unexpected(headers.error());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  apply_via(c, via);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform_buffered(**h, total_limit);
}

std::expected<Response, TransportError> get(const std::string& url, std::chrono::milliseconds total_limit,
                                            const Via& via) {
  auto h = make_handle(url);
  if (!h) return std::unexpected(h.error());
  CURL* c = (*h)->easy.get();
  auto headers = request_headers({}, via);
  if (!headers) return std::unexpected(headers.error());
  if (*headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  apply_via(c, via);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  return perform_buffered(**h, total_limit);
}

std::expected<void, TransportError> get_stream(
    const std::string& url, const StreamOptions& options,
    const std::function<bool(int status, std::optional<std::uint64_t> length)>& on_response,
    const std::function<bool(std::span<const char> data)>& on_data) {
  auto h = make_handle(url);
  if (!h) return std::unexpected(h.error());
  CURL* c = (*h)->easy.get();
  char* errbuf = (*h)->errbuf;

  Stream s;
  s.easy = c;
  s.options = &options;
  s.on_response = &on_response;
  s.on_data = &on_data;

  const long step_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(options.step_limit.count(), 1));
  std::string ca_file;
  if (options.extra_ca_file) {
    // The system's certificate folder stays trusted beside this file.
    ca_file = options.extra_ca_file->string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, step_ms);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Stream::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Stream::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Stream::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  // A proxy's answer to CONNECT is not the server's response: its end must not close the first stage.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  std::string current = url;
  for (long redirects = 0;; ++redirects) {
    s.start_attempt();
    errbuf[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    if (s.failure) std::rethrow_exception(s.failure);
    if (s.stopped) return {};
    if (s.stalled && !s.established)
      return std::unexpected(TransportError{
          TransportError::Kind::Timeout,
          fmt::format("Operation timed out: no complete response within {} milliseconds", step_ms)});
    if (s.stalled)
      return std::unexpected(TransportError{
          TransportError::Kind::Timeout,
          fmt::format("Operation timed out: nothing received for {} milliseconds", step_ms)});
    if (rc != CURLE_OK && !s.redirect) return std::unexpected(transport_error(rc, errbuf));
    if (!s.redirect) {
      if (!s.decided) s.decide();
      return {};
    }

    if (!is_https(s.next_url.c_str()))
      return std::unexpected(TransportError{
          TransportError::Kind::Redirect,
          fmt::format("Redirect to a non-HTTPS address refused: {}", s.next_url)});
    if (redirects + 1 > kMaxRedirects)
      return std::unexpected(TransportError{TransportError::Kind::Redirect,
                                            fmt::format("Maximum ({}) redirects followed", kMaxRedirects)});
    current = s.next_url;
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
  }
}

}  // namespace murla::http
