/*
 * Builds the shell context on a new thread with a stack of CONTEXT_THREAD_STACK bytes and blocks
 * until that thread ends, using CreateThread on Windows and pthreads elsewhere. The thread writes
 * its result into an optional in the caller's frame, which stays alive because the caller joins
 * before reading it. A thread that cannot be created ends the process.
 */
#include "lib/context_thread.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "murla/core/error.hpp"
#include "murla/core/thread.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace murla::app {

namespace {

#if defined(_WIN32)
DWORD WINAPI context_body(LPVOID out) {
  *static_cast<std::optional<shell::Context>*>(out) = build_context();
  return 0;
}
#else
void* context_body(void* out) {
  *static_cast<std::optional<shell::Context>*>(out) = build_context();
  return nullptr;
}
#endif

[[noreturn]] void no_thread(int code) {
  fatal(fmt::format("unable to create thread with 8MiB stack: {}",
                    os_error_text(std::error_code(code, std::system_category()))));
}

}  // namespace

shell::Context build_context_on_large_stack() {
  std::optional<shell::Context> context;
#if defined(_WIN32)
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes the given size the stack's reserved size, rather than
  // its initial commit.
  HANDLE thread = CreateThread(nullptr, CONTEXT_THREAD_STACK, context_body, &context,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) no_thread(static_cast<int>(GetLastError()));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  // pthread_create returns its error number directly, not through errno, and that number goes to
  // no_thread.
  int rc = pthread_create(&thread, &attr, context_body, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) no_thread(rc);
  pthread_join(thread, nullptr);
#endif
  // After the wait or join, the thread has run to completion, so context holds a value.
  return std::move(*context);
}

}  // namespace murla::app
