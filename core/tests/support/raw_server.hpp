#pragma once
// Test support: a TCP server on 127.0.0.1 that hands each connection to a script of the test's
// own, for replies an HTTP server library will not make: header lines sent one at a time, bodies
// that never end. A script sends until the client hangs up or the server stops.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murla::testing {

class RawServer {
public:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
#else
  using Socket = int;
  static constexpr Socket kNone = -1;
#endif

  // One accepted connection, as its script sees it.
  class Connection {
  public:
    Connection(Socket fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    // The request's head, up to its blank line.
    std::string read_request() {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
      return head;
    }

    // Sends `data`; false once the client has hung up or the server is stopping.
    bool send(std::string_view data) {
      if (stopping_ || client_gone()) return false;
#ifdef _WIN32
      const int flags = 0;
#else
      const int flags = MSG_NOSIGNAL;
#endif
      while (!data.empty()) {
        const auto n = ::send(fd_, data.data(), static_cast<int>(data.size()), flags);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    // Sends `piece` every `interval` until the client hangs up (true) or `limit` passes (false).
    bool trickle(std::string_view piece, std::chrono::milliseconds interval, std::chrono::seconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        if (!send(piece)) return !stopping_;
        std::this_thread::sleep_for(interval);
      }
      return false;
    }

  private:
    // The client closed its end: the socket reads as ended (or failed) without blocking.
    bool client_gone() {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd_, &readable);
      timeval none{0, 0};
      if (::select(static_cast<int>(fd_) + 1, &readable, nullptr, nullptr, &none) <= 0) return false;
      char c;
      return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
    }

    Socket fd_;
    const std::atomic<bool>& stopping_;
  };

  // Listens on `host`, a loopback address.
  explicit RawServer(std::function<void(Connection&)> script, const char* host = "127.0.0.1")
      : script_(std::move(script)), host_(host) {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, host, &addr.sin_addr);
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    if (listener_ == kNone || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error(std::string("raw server: cannot listen on ") + host);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : talks_) t.join();
    close(listener_);
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }

  // Waits until every connection's script so far has returned; false when `limit` passed first.
  bool wait_done(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (accepted_ > 0 && finished_ == accepted_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  static void close(Socket fd) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
  }

  void accept_loop() {
    while (!stopping_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      timeval tick{0, 20'000};
      if (::select(static_cast<int>(listener_) + 1, &readable, nullptr, nullptr, &tick) <= 0) continue;
      const Socket fd = ::accept(listener_, nullptr, nullptr);
      if (fd == kNone) continue;
      ++accepted_;
      talks_.emplace_back([this, fd] {
        Connection connection(fd, stopping_);
        script_(connection);
        close(fd);
        ++finished_;
      });
    }
  }

  std::function<void(Connection&)> script_;
  std::string host_;
  Socket listener_ = kNone;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, finished_{0};
  std::thread acceptor_;
  std::vector<std::thread> talks_;  // only the acceptor adds, only the destructor joins
};

}  // namespace murla::testing
