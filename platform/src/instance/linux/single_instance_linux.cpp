// The claim on Linux: an exclusive lock on "murla.lock" in the data folder, held by the open file
// for the life of the process (the kernel lets go of it however the process ends), and a local
// socket "murla.sock" beside it, on which the holder takes show requests.
#include "murla/platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "murla/core/error.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"

namespace murla::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* LOCK_NAME = "murla.lock";
constexpr const char* SOCKET_NAME = "murla.sock";

std::string errno_text() { return os_error_text(std::error_code(errno, std::generic_category())); }

// The socket's address. A folder whose path is too long for an address is reached through a
// descriptor of it in /proc.
std::optional<sockaddr_un> socket_address(const fs::path& folder, int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / SOCKET_NAME).string();
  if (path.size() >= sizeof(address.sun_path)) path = fmt::format("/proc/self/fd/{}/{}", folder_fd, SOCKET_NAME);
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void set_timeout(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line, without its line feed; nothing when the peer sent none in time.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// Answers show requests for the rest of the process; only processes of this user are heard.
void serve(int listener, ShowRequest on_show) {
  for (;;) {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    set_timeout(peer, std::chrono::seconds(2));
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
      if (auto line = read_line(peer); line && line->starts_with("show")) {
        std::string startup_id = line->size() > 5 ? line->substr(5) : std::string();
        (void)write_all(peer, on_show(startup_id) ? "ok\n" : "no\n");
      }
    }
    ::close(peer);
  }
}

// Sends the show request to the holder; true once it answered that its window was shown. The
// holder may be starting up still (its socket not bound yet), so connecting is tried for a while.
bool ask_holder_to_show(const sockaddr_un& address, const std::string& startup_id) {
  const auto end = std::chrono::steady_clock::now() + SHOW_ANSWER_WAIT;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      set_timeout(fd, SHOW_ANSWER_WAIT);
      // A startup id is one line of printable text; anything else is not passed on.
      std::string id;
      for (char c : startup_id) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          id.clear();
          break;
        }
        id += c;
      }
      bool answered = write_all(fd, fmt::format("show {}\n", id)) && read_line(fd) == "ok";
      ::close(fd);
      return answered;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Takes the lock once the holder has let go of it (its process has ended), trying until the wait
// is over.
bool wait_for_lock(int lock_fd) {
  const auto end = std::chrono::steady_clock::now() + TAKE_OVER_WAIT;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

InstanceClaim claim_instance(const fs::path& data_folder, const std::string& startup_id, ShowRequest on_show) {
  using Kind = InstanceClaim::Kind;
  // A new data folder is private from the start: the setup step only tightens one an earlier
  // version left open, and says so.
  if (auto parents = create_parent_dirs(data_folder); !parents) return {Kind::Unchecked, os_error_text(parents.error())};
  if (::mkdir(data_folder.c_str(), 0700) != 0 && errno != EEXIST) return {Kind::Unchecked, errno_text()};
  // Kept open for the life of the process; closed on exec, so a restarted program claims anew.
  int folder_fd = ::open(data_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return {Kind::Unchecked, errno_text()};
  auto address = socket_address(data_folder, folder_fd);
  if (!address) {
    ::close(folder_fd);
    return {Kind::Unchecked, "the data folder's path is too long for a local socket"};
  }
  int lock_fd = ::openat(folder_fd, LOCK_NAME, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    ::close(folder_fd);
    return {Kind::Unchecked, errno_text()};
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      std::string why = errno_text();
      ::close(lock_fd);
      ::close(folder_fd);
      return {Kind::Unchecked, why};
    }
    if (ask_holder_to_show(*address, startup_id)) {
      ::close(lock_fd);
      ::close(folder_fd);
      return {Kind::Shown, {}};
    }
    // The running copy may be on its way out: it lets go of the lock when its process ends.
    auto log = log::get("murla_platform::instance");
    log->info("the running copy did not show its window; waiting up to {} s for it to end", TAKE_OVER_WAIT.count());
    if (!wait_for_lock(lock_fd)) {
      ::close(lock_fd);
      ::close(folder_fd);
      return {Kind::NoAnswer, {}};
    }
    log->info("the copy that was running has ended; this start goes on in its place");
  }

  // Ours. A socket left by an earlier copy that ended without clean-up is in the way.
  (void)::unlinkat(folder_fd, SOCKET_NAME, 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return {Kind::First, errno_text()};
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener, 8) != 0) {
    std::string why = errno_text();
    ::close(listener);
    return {Kind::First, why};
  }
  spawn_detached("murla-instance", "failed to spawn thread",
                 [listener, on_show = std::move(on_show)] { serve(listener, on_show); });
  return {Kind::First, {}};
}

}  // namespace murla::platform
