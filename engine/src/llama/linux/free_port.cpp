/*
 * Finds a loopback TCP port that is free at this moment by binding port 0, reading back the port
 * the system chose, and closing the socket again.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "murla/engine/llama/free_port.hpp"

namespace murla::engine {

Result<std::uint16_t> free_loopback_port() {
  auto fail = [](int err) { return std::unexpected(io_error(std::error_code(err, std::system_category()))); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved first because close could overwrite it.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(addr.sin_port);
}

}  // namespace murla::engine
