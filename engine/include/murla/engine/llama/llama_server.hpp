#pragma once
// The llama-server child, which only this program can reach: on Linux it listens on a Unix
// socket in a folder private to the user; on Windows on a free loopback port, taking requests
// only with a key made for this start, and its health answer counts only when that port is the
// child's own. Started, waited for until "/health" answers, stopped by `stop` or by dropping the
// handle.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "murla/core/error.hpp"
#include "murla/core/http.hpp"
#include "murla/engine/llama/child_process.hpp"

namespace murla::engine {

inline constexpr int HEALTH_REQUEST_TIMEOUT_SECS = 2;
inline constexpr int HEALTH_DEADLINE_SECS = 180;
inline constexpr int HEALTH_POLL_MS = 250;

class LlamaServer;

// How the health wait paces itself. The program always uses the defaults; tests shorten them.
struct HealthTiming {
  std::chrono::milliseconds request_limit{HEALTH_REQUEST_TIMEOUT_SECS * 1000};
  std::chrono::milliseconds poll{HEALTH_POLL_MS};
  std::chrono::milliseconds deadline{HEALTH_DEADLINE_SECS * 1000};
};

// How requests reach a running server.
struct LlamaEndpoint {
  // Without a trailing slash: "http://localhost" over the socket, "http://127.0.0.1:<port>".
  std::string base_url;
  http::Via via;
  // Whether the server's child still runs; none: taken to run. Once it has ended nothing more
  // is sent, since whatever answers in its place is not the server.
  std::function<bool()> running;
};

// Starts `exe` with the model and waits until it is healthy. `socket_dir` (Linux) is the folder
// of the server's socket: it is made, or must be, the user's own with no access for others.
// Blocks for up to about three minutes. Every failure after the start leaves no child behind.
Result<LlamaServer> start_llama_server(const std::filesystem::path& exe, const std::filesystem::path& model,
                                       bool use_gpu, const std::filesystem::path& socket_dir,
                                       const HealthTiming& timing = {});

// A running server that has passed its health check. Moved, never copied.
class LlamaServer {
public:
  LlamaServer(LlamaServer&& other) noexcept = default;
  LlamaServer& operator=(LlamaServer&& other) noexcept;
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;
  // Stops the child as `stop` does.
  ~LlamaServer();

  const LlamaEndpoint& endpoint() const noexcept { return endpoint_; }
  const std::string& base_url() const noexcept { return endpoint_.base_url; }
  std::int64_t process_id() const noexcept;

  // Kills the child and waits until it has ended; errors of both steps are ignored, and a child
  // that has already ended is no error.
  friend void stop(LlamaServer server);

  // The child and what it leaves behind (its socket), shared with the endpoint's `running`.
  class Process;

private:
  friend Result<LlamaServer> start_llama_server(const std::filesystem::path&, const std::filesystem::path&, bool,
                                                const std::filesystem::path&, const HealthTiming&);
  LlamaServer(std::shared_ptr<Process> process, LlamaEndpoint endpoint)
      : process_(std::move(process)), endpoint_(std::move(endpoint)) {}
  void stop_child() noexcept;

  std::shared_ptr<Process> process_;
  LlamaEndpoint endpoint_;
};

void stop(LlamaServer server);

}  // namespace murla::engine
