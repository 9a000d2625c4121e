#pragma once
// Named, detached threads. A thread the program cannot start is fatal: the process ends at once.

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace murla {

// Writes `message` and a newline to stderr and ends the process with a failure status at once:
// no exit handlers, no clean-up.
[[noreturn]] void fatal(std::string_view message);

// Ends the process with `code` once standard output and error are flushed, without exit
// handlers or static destructors: threads still at work (a transcription) would otherwise run
// into libraries that are being torn down under them.
[[noreturn]] void end_process(int code);

// Names the calling thread; Linux keeps the first 15 characters.
void name_this_thread(std::string_view name);

namespace detail {
[[noreturn]] void thread_spawn_failed(std::string_view what, const std::system_error& error);
}

// Runs `body` on a new detached thread called `name` (an empty name leaves the thread unnamed).
// When the thread cannot be started the process ends with "<what>: <system message> (os error N)".
template <class F>
void spawn_detached(std::string_view name, std::string_view what, F&& body) {
  try {
    std::thread([thread_name = std::string(name), body = std::forward<F>(body)]() mutable {
      if (!thread_name.empty()) name_this_thread(thread_name);
      std::move(body)();
    }).detach();
  } catch (const std::system_error& e) {
    detail::thread_spawn_failed(what, e);
  }
}

}  // namespace murla
