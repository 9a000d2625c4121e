// llama-server on Linux listens on a Unix socket in a folder that only the user can enter: no
// other user can reach the server, and none can listen in its place.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "llama/server_address.hpp"
#include "murla/core/fs.hpp"

namespace murla::engine::detail {
namespace {

// The sockets of servers whose program ended without stopping them (a crash): "llama-<pid>-<n>.sock"
// of a process that no longer exists.
void remove_leftover_sockets(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("llama-") || !name.ends_with(".sock")) continue;
    const auto dash = name.find('-', 6);
    if (dash == std::string::npos) continue;
    long pid = 0;
    const auto [end, err] = std::from_chars(name.data() + 6, name.data() + dash, pid);
    if (err != std::errc() || end != name.data() + dash || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

}  // namespace

Result<ServerAddress> new_server_address(const std::filesystem::path& socket_dir) {
  if (auto made = create_private_folder(socket_dir, "murla_engine::llama"); !made) return std::unexpected(io_error(made.error()));
  // Whatever the folder was before, the socket goes in only when it is ours alone now.
  struct stat st {};
  if (::stat(socket_dir.c_str(), &st) != 0) return std::unexpected(io_error(std::error_code(errno, std::system_category())));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(Error(fmt::format("mappen {} er ikke privat", socket_dir.string())));

  remove_leftover_sockets(socket_dir);
  // Unique per process and start: a second copy of the program has sockets of its own.
  static std::atomic<unsigned> starts{0};
  const std::filesystem::path socket = socket_dir / fmt::format("llama-{}-{}.sock", ::getpid(), starts++);
  if (socket.string().size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(Error(fmt::format("stien {} er for lang til en Unix-socket", socket.string())));
  std::error_code ignored;
  std::filesystem::remove(socket, ignored);  // left by an earlier process of the same number

  ServerAddress address;
  address.listen_args = {"--host", socket.string()};
  address.endpoint.base_url = "http://localhost";
  address.endpoint.via.unix_socket = socket.string();
  address.socket = socket;
  return address;
}

Result<void> check_answered_by(const ServerAddress&, std::int64_t) { return {}; }

}  // namespace murla::engine::detail
