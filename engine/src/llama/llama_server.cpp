#include "murla/engine/llama/llama_server.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "murla/core/http.hpp"
#include "murla/engine/llama/free_port.hpp"

namespace murla::engine {

LlamaServer::LlamaServer(LlamaServer&& other) noexcept
    : child_(std::move(other.child_)), base_url_(std::move(other.base_url_)) {
  other.child_.reset();
}

LlamaServer& LlamaServer::operator=(LlamaServer&& other) noexcept {
  if (this != &other) {
    stop_child();
    child_ = std::move(other.child_);
    other.child_.reset();
    base_url_ = std::move(other.base_url_);
  }
  return *this;
}

LlamaServer::~LlamaServer() { stop_child(); }

void LlamaServer::stop_child() noexcept {
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
}

void stop(LlamaServer server) { server.stop_child(); }

Result<LlamaServer> start_llama_server(const std::filesystem::path& exe, const std::filesystem::path& model,
                                       bool use_gpu, const HealthTiming& timing) {
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());

  const std::vector<std::string> args = {
      "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port), "-c", "4096",
      "-np", "1", "--no-webui", "-ngl", use_gpu ? "99" : "0",
  };
  auto child = ChildProcess::spawn(exe, args);
  if (!child) return std::unexpected(child.error().context(fmt::format("klarte ikke å starte {}", exe.string())));

  // From here on every failure drops `child`, which kills and reaps it.
  std::string base_url = fmt::format("http://127.0.0.1:{}", *port);
  const std::string health_url = base_url + "/health";
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended)
      return std::unexpected(
          Error(fmt::format("llama-server avsluttet under oppstart med {}", exit_status_text(**ended))));

    auto response = http::get(health_url, timing.request_limit);
    if (response && response->status >= 200 && response->status <= 299) break;

    if (std::chrono::steady_clock::now() > deadline) {
      (void)child->kill();
      return std::unexpected(Error("llama-server ble ikke klar innen tre minutter"));
    }
    std::this_thread::sleep_for(timing.poll);
  }
  return LlamaServer(std::move(*child), std::move(base_url));
}

}  // namespace murla::engine
