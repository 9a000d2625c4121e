/*
 * Starts llama-server as a child on a fresh address, polls its health URL until it answers, and
 * returns a LlamaServer wrapping the child. Process owns the ChildProcess and its socket path
 * behind one mutex. LlamaServer holds the Process by shared_ptr, while the endpoint's running
 * check holds only a weak_ptr, so stopping or destroying the server ends the child even if copies
 * of the endpoint remain. Stopping kills the child, reaps it and then removes the socket, in that
 * order.
 */
#include "murla/engine/llama/llama_server.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "murla/core/http.hpp"
#include "llama/server_address.hpp"

namespace murla::engine {

class LlamaServer::Process {
public:
  Process(ChildProcess child, std::filesystem::path socket) : child_(std::move(child)), socket_(std::move(socket)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // The exit status once the child has ended (it is reaped then), without waiting.
  Result<std::optional<ExitStatus>> try_wait() {
    std::lock_guard lock(mutex_);
    // Once stopped, child_ is empty, so this reports an ended child with a default ExitStatus
    // instead of an error.
    if (!child_) return std::optional<ExitStatus>(ExitStatus{});
    return child_->try_wait();
  }

  bool running() {
    auto ended = try_wait();
    // An error from try_wait counts as not running, the same as a child that has ended.
    return ended && !*ended;
  }

  // Kills and reaps the child, then removes its socket.
  void stop() noexcept {
    std::lock_guard lock(mutex_);
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    // Reset only after wait, so the ChildProcess being destroyed has already been reaped.
    child_.reset();
    if (!socket_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(socket_, ignored);
    }
  }

  std::int64_t id() {
    std::lock_guard lock(mutex_);
    return child_ ? child_->id() : -1;
  }

private:
  std::mutex mutex_;
  std::optional<ChildProcess> child_;
  std::filesystem::path socket_;
};

LlamaServer& LlamaServer::operator=(LlamaServer&& other) noexcept {
  if (this != &other) {
    // The current child is stopped before the other's is taken, so assignment never leaves a
    // process running unowned.
    stop_child();
    process_ = std::move(other.process_);
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

LlamaServer::~LlamaServer() { stop_child(); }

std::int64_t LlamaServer::process_id() const noexcept { return process_ ? process_->id() : -1; }

void LlamaServer::stop_child() noexcept {
  if (!process_) return;
  process_->stop();
  process_.reset();
}

// Taking the server by value means this copy stops the child, and its destructor then finds
// process_ empty.
void stop(LlamaServer server) { server.stop_child(); }

Result<LlamaServer> start_llama_server(const std::filesystem::path& exe, const std::filesystem::path& model,
                                       bool use_gpu, const std::filesystem::path& socket_dir,
                                       const HealthTiming& timing) {
  auto address = detail::new_server_address(socket_dir);
  if (!address) return std::unexpected(address.error());

  std::vector<std::string> args = {"-m", model.string()};
  args.insert(args.end(), address->listen_args.begin(), address->listen_args.end());
  // -ngl sets how many layers go to the GPU, and 0 keeps them all on the CPU.
  args.insert(args.end(), {"-c", "4096", "-np", "1", "--no-webui", "-ngl", use_gpu ? "99" : "0"});
  auto child = ChildProcess::spawn(exe, args, address->environment);
  if (!child) return std::unexpected(child.error().context(fmt::format("klarte ikke å starte {}", exe.string())));
  // The pid is read before the child is moved into Process, and check_answered_by needs it later.
  const std::int64_t pid = child->id();
  // From here on every failure drops `process`, which kills and reaps the child.
  auto process = std::make_shared<LlamaServer::Process>(std::move(*child), address->socket);

  LlamaEndpoint endpoint = address->endpoint;
  const std::string health_url = endpoint.base_url + "/health";
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    // Checking for exit first turns a crash during startup into an error with its exit status,
    // instead of waiting out the deadline.
    auto ended = process->try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended)
      return std::unexpected(
          Error(fmt::format("llama-server avsluttet under oppstart med {}", exit_status_text(**ended))));

    auto response = http::get(health_url, timing.request_limit, endpoint.via);
    // A failed request or any non-2xx status just leads to another poll.
    if (response && response->status >= 200 && response->status <= 299) {
      // A healthy answer is accepted only once check_answered_by confirms that it came from this
      // child's pid.
      if (auto ours = detail::check_answered_by(*address, pid); !ours) return std::unexpected(ours.error());
      break;
    }

    // The deadline is checked after the request, so at least one attempt is made, and the loop can
    // overrun the deadline by one request_limit plus one poll.
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(Error("llama-server ble ikke klar innen tre minutter"));
    std::this_thread::sleep_for(timing.poll);
  }
  // A weak_ptr keeps the callback from holding the child alive, and after the server stops it
  // reports false.
  endpoint.running = [process = std::weak_ptr<LlamaServer::Process>(process)] {
    auto alive = process.lock();
    return alive && alive->running();
  };
  return LlamaServer(std::move(process), std::move(endpoint));
}

}  // namespace murla::engine
