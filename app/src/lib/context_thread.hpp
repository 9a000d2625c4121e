#pragma once

#include "murla/shell/shell.hpp"

namespace murla::app {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// A thread that cannot be made ends the process with "unable to create thread with 8MiB stack".
shell::Context build_context_on_large_stack();

}  // namespace murla::app
