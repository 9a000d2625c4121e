/*
 * Serves HTTP over Winsock to test clients. The flow is `Get`/`Post` to register routes, then
 * `bind_to_port` or `bind_to_any_port` to open the listener, then `listen_after_bind`, which
 * blocks while each accepted socket gets a thread running `serve`. `serve` calls `read_request`
 * and then `respond`, which writes a head carrying `Content-Length` and `Connection: close`,
 * followed by the whole body or by chunks pulled from a content provider. `mutex_` guards the
 * listener, `running_`, `clients_` and `threads_`, which `stop` shares with the serving threads.
 * `stop`, called from another thread or the destructor, is what ends `listen_after_bind`.
 */
#pragma once
// Test servers for the Windows build: the part of cpp-httplib's server interface that the tests
// use (routes by regular expression, fixed and streamed bodies, redirects), on Winsock. Debian
// ships cpp-httplib's implementation only as a Linux library, so the Windows build has this small
// one of its own. One request per connection; each connection is served on its own thread.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {

namespace detail {

// Runs `WSAStartup` during static initialisation, so sockets can be made before any `Server`
// exists.
struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// An inline variable, so there is one instance however many translation units include this header.
inline WinsockStartup winsock_startup;

// Orders names without regard to case, so a `Headers` lookup of "content-length" finds
// "Content-Length".
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
      return std::tolower(x) < std::tolower(y);
    });
  }
};

// Loops until every byte is sent, passing at most 1 MiB per call so the count fits the `int` that
// `send` takes. Any error, a closed peer or an `SO_SNDTIMEO` timeout returns false, leaving part
// of the data unsent.
inline bool send_all(SOCKET s, const char* data, std::size_t n) {
  while (n > 0) {
    const int sent = ::send(s, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Supplies only the text of the status line; any code not listed is sent as, for example,
// "HTTP/1.1 418 Status".
inline const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace detail

using Headers = std::multimap<std::string, std::string, detail::NoCase>;

struct Request {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
  // Filled by `regex_match` in `respond`, and it points into `path`, so the sub-matches are only
  // good while `path` is unchanged.
  std::smatch matches;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class DataSink {
public:
  // Returns false once the connection fails; the provider should then stop and return false
  // itself.
  std::function<bool(const char*, std::size_t)> write;
};

using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink& sink)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Sent as `Content-Length`, and `respond` keeps calling `provider` until this many bytes have
  // gone through the sink.
  std::size_t provider_length = 0;
  ContentProvider provider;

  // Erases every value under the name, in any case, so the header ends up with exactly one value.
  void set_header(const std::string& name, const std::string& value) {
    headers.erase(name);
    headers.emplace(name, value);
  }
  void set_content(const std::string& text, const std::string& type) {
    body = text;
    set_header("Content-Type", type);
  }
  void set_content_provider(std::size_t length, const std::string& type, ContentProvider p) {
    provider_length = length;
    provider = std::move(p);
    set_header("Content-Type", type);
  }
  void set_redirect(const std::string& url, int code = 302) {
    set_header("Location", url);
    status = code;
  }
};

using Handler = std::function<void(const Request&, Response&)>;

class Server {
public:
  virtual ~Server() { stop(); }

  Server& Get(const std::string& pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Server& Post(const std::string& pattern, Handler h) { return route("POST", pattern, std::move(h)); }

  // Construction cannot fail in this version, so the server is always valid.
  bool is_valid() const { return true; }

  // Port 0 lets the system choose a free port; the result is the port actually bound, or -1.
  int bind_to_any_port(const std::string& host) { return bind_internal(host, 0); }
  bool bind_to_port(const std::string& host, int port) { return bind_internal(host, port) > 0; }

  // Blocks until `accept` fails, which is what happens when `stop` closes the listener; the return
  // value is true whatever the cause.
  bool listen_after_bind() {
    running_ = true;
    for (;;) {
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) break;
      // `stop` may have run between `accept` and here. Checking `running_` under the lock closes
      // such a client at once instead of starting a thread that `stop` would never join.
      std::lock_guard lock(mutex_);
      if (!running_) {
        ::closesocket(client);
        break;
      }
      // Under Wine a client that closes its request without reading the body may keep the
      // connection open unread; a blocked send gives up after a while instead of for ever.
      DWORD send_limit_ms = 1000;
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_limit_ms), sizeof send_limit_ms);
      // Registered before its thread starts, so a `stop` from now on can close this socket and
      // join the thread.
      clients_.push_back(client);
      threads_.emplace_back([this, client] { serve(client); });
    }
    return true;
  }

  // Swaps the threads out under the lock and joins them only after releasing it, because each
  // `serve` takes `mutex_` as it finishes; joining while holding the lock would deadlock.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      if (listener_ != INVALID_SOCKET) {
        ::closesocket(listener_);
        listener_ = INVALID_SOCKET;
      }
      // Closed here, not only shut down: a send blocked on a client that neither reads nor closes
      // would never return otherwise. The serving thread then finds its socket gone.
      for (SOCKET c : clients_) ::closesocket(c);
      clients_.clear();
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  // The pattern is compiled once here. Routes are tried in the order they were added, and the
  // first match wins.
  Server& route(const char* method, const std::string& pattern, Handler h) {
    routes_.push_back({method, std::regex(pattern), std::move(h)});
    return *this;
  }

  // `inet_pton` takes only numeric addresses, so "localhost" is mapped to 127.0.0.1. `getsockname`
  // reads back the port the system picked when `port` is 0.
  int bind_internal(const std::string& host, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) return -1;
    int len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::closesocket(listener_);
      listener_ = INVALID_SOCKET;
      return -1;
    }
    return ntohs(addr.sin_port);
  }

  // Reads until the blank line that ends the headers, then parses the request line and the
  // headers. The bytes already read past that line start the body, and further reads continue
  // until `Content-Length` bytes are in.
  static bool read_request(SOCKET s, Request& req) {
    std::string data;
    char buf[8192];
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      // Not HTTP (a TLS handshake, say): the connection is closed at once.
      if (!std::isupper(static_cast<unsigned char>(data.front()))) return false;
    }
    // For "GET /a?b=1 HTTP/1.1", `sp1` is 3 and `sp2` is 10, so `target` is "/a?b=1" and `path` is
    // "/a"; the query string is dropped.
    std::size_t line_end = data.find("\r\n");
    const std::string first = data.substr(0, line_end);
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    // Rejects a request line with no space or with only one.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = target.substr(0, target.find('?'));
    // Lines without a colon are skipped. Leading blanks are trimmed from the value, trailing ones
    // are kept, and a repeated name is stored once per line.
    for (std::size_t pos = line_end + 2; pos < end;) {
      const std::size_t next = data.find("\r\n", pos);
      const std::string line = data.substr(pos, next - pos);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers.emplace(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    req.body = data.substr(end + 4);
    // Without `Content-Length` no body bytes are awaited, and any that arrived with the headers
    // are still kept.
    const std::size_t want = req.has_header("Content-Length") ? std::stoul(req.get_header_value("Content-Length")) : 0;
    while (req.body.size() < want) {
      const int n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // If `stop` already took the socket out of `clients_`, it also closed it, so this thread must
  // not touch the handle again.
  void serve(SOCKET s) {
    Request req;
    if (read_request(s, req)) respond(s, req);
    std::lock_guard lock(mutex_);
    auto it = std::find(clients_.begin(), clients_.end(), s);
    if (it == clients_.end()) return;  // closed by stop()
    clients_.erase(it);
    ::shutdown(s, SD_SEND);
    ::closesocket(s);
  }

  // A route matches only if its method matches exactly and its pattern matches the whole path.
  // When no route matches, an empty 404 is sent.
  void respond(SOCKET s, Request& req) {
    Response res;
    bool found = false;
    for (const auto& r : routes_) {
      if (r.method == req.method && std::regex_match(req.path, req.matches, r.pattern)) {
        r.handler(req, res);
        found = true;
        break;
      }
    }
    if (!found) res.status = 404;
    const bool streamed = static_cast<bool>(res.provider);
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + detail::reason(res.status) + "\r\n";
    // The handler's headers come first; `Content-Length` and `Connection` are always appended
    // after them.
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(streamed ? res.provider_length : res.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!detail::send_all(s, head.data(), head.size())) return;
    if (!streamed) {
      detail::send_all(s, res.body.data(), res.body.size());
      return;
    }
    // `offset` advances only through `sink.write`, so a provider that writes less than asked is
    // simply called again with the rest. With a length of 100 and 40 bytes written, the next call
    // gets offset 40 and length 60.
    std::size_t offset = 0;
    DataSink sink;
    sink.write = [&](const char* data, std::size_t n) {
      if (!detail::send_all(s, data, n)) return false;
      offset += n;
      return true;
    };
    while (offset < res.provider_length) {
      if (!res.provider(offset, res.provider_length - offset, sink)) return;  // the connection drops
    }
  }

  // Serving threads read `routes_` without the lock, so every route must be added before
  // `listen_after_bind` starts.
  std::vector<Route> routes_;
  SOCKET listener_ = INVALID_SOCKET;
  std::mutex mutex_;
  std::vector<SOCKET> clients_;
  std::vector<std::thread> threads_;
  // Set at the start of `listen_after_bind` and cleared by `stop`; the accept loop reads it under
  // `mutex_`.
  bool running_ = false;
};

}  // namespace httplib
