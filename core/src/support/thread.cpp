/*
 * Process-ending and thread-naming helpers. fatal prints a message to stderr and ends the process
 * through end_process. end_process flushes every C stream before calling _Exit, so buffered output
 * is kept even though no destructors or atexit handlers run.
 */
#include "murla/core/thread.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include "murla/core/windows/thread_description.hpp"
#endif

#include <fmt/format.h>

#include "murla/core/error.hpp"

namespace murla {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  end_process(EXIT_FAILURE);
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void name_this_thread(std::string_view name) {
#if defined(__linux__)
  // Linux thread names hold at most 15 bytes plus the terminator, and pthread_setname_np fails on
  // longer names, so the name is cut first.
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
#elif defined(_WIN32)
  windows::set_thread_description(name);
#else
  (void)name;
#endif
}

namespace detail {
void thread_spawn_failed(std::string_view what, const std::system_error& error) {
  fatal(fmt::format("{}: {}", what, os_error_text(error.code())));
}
}  // namespace detail

}  // namespace murla
