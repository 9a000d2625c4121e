#pragma once
// Where llama-server listens on this platform, and how its health answer is known to be its own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "murla/core/error.hpp"
#include "murla/engine/llama/llama_server.hpp"

namespace murla::engine::detail {

struct ServerAddress {
  std::vector<std::string> listen_args;  // "--host" ... (and "--port" ...)
  std::vector<std::string> environment;  // "NAME=value" for the child
  LlamaEndpoint endpoint;                // without `running`
  std::filesystem::path socket;          // removed once the server has ended (Linux)
};

// A fresh address for one start. Linux: a socket in `socket_dir`, which is made the user's own.
// Windows: a free loopback port and a new key, which the child gets in its environment.
Result<ServerAddress> new_server_address(const std::filesystem::path& socket_dir);

// Succeeds when the healthy answer at `address` came from the child `pid`. Only another program
// listening where the child should could have given it; the error says so.
Result<void> check_answered_by(const ServerAddress& address, std::int64_t pid);

#ifdef _WIN32
// The processes listening on TCP `port` of any local address, IPv4 and IPv6 (0 where the system
// does not know the owner).
Result<std::vector<unsigned long>> listeners_of(std::uint16_t port);
#endif

}  // namespace murla::engine::detail
