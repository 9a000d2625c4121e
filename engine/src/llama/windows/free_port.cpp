// A free port of 127.0.0.1 on Windows: a Winsock socket bound with port 0 and closed again.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "murla/engine/llama/free_port.hpp"

namespace murla::engine {
namespace {

Error socket_error() { return io_error(std::error_code(WSAGetLastError(), std::system_category())); }

}  // namespace

Result<std::uint16_t> free_loopback_port() {
  static std::once_flag once;
  static int startup = 0;
  // WSAStartup runs once per process and its result is kept, so a failed startup makes every later
  // call fail with the same code.
  std::call_once(once, [] {
    WSADATA data;
    startup = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startup != 0) return std::unexpected(io_error(std::error_code(startup, std::system_category())));

  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::unexpected(socket_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick an unused port, and getsockname reads back which one it chose.
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e = socket_error();
    ::closesocket(s);
    return std::unexpected(e);
  }
  ::closesocket(s);
  // The socket is already closed, so nothing holds the port until the server binds it, and
  // check_answered_by later confirms who is listening. ntohs converts from network byte order.
  return ntohs(addr.sin_port);
}

}  // namespace murla::engine
