#pragma once
// The llama-server child: started on a free loopback port, waited for until "/health" answers,
// stopped by `stop` or by dropping the handle.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "murla/core/error.hpp"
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

// Starts `exe` on a free port of 127.0.0.1 with the model and waits until it is healthy.
// Blocks for up to about three minutes. Every failure after the start leaves no child behind.
Result<LlamaServer> start_llama_server(const std::filesystem::path& exe, const std::filesystem::path& model,
                                       bool use_gpu, const HealthTiming& timing = {});

// A running server that has passed its health check. Moved, never copied.
class LlamaServer {
public:
  LlamaServer(LlamaServer&& other) noexcept;
  LlamaServer& operator=(LlamaServer&& other) noexcept;
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;
  // Stops the child as `stop` does.
  ~LlamaServer();

  // "http://127.0.0.1:<port>"
  const std::string& base_url() const noexcept { return base_url_; }
  std::int64_t process_id() const noexcept { return child_ ? child_->id() : -1; }

  // Kills the child and waits until it has ended; errors of both steps are ignored, and a child
  // that has already ended is no error.
  friend void stop(LlamaServer server);

private:
  friend Result<LlamaServer> start_llama_server(const std::filesystem::path&, const std::filesystem::path&, bool,
                                                const HealthTiming&);
  LlamaServer(ChildProcess child, std::string base_url)
      : child_(std::move(child)), base_url_(std::move(base_url)) {}
  void stop_child() noexcept;

  std::optional<ChildProcess> child_;
  std::string base_url_;
};

void stop(LlamaServer server);

}  // namespace murla::engine
