#pragma once
// Names the calling thread as the debugger and `top -H` show it (15 characters at most on Linux).

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include "murla/core/windows/thread_description.hpp"
#endif

namespace murla::platform {

inline void name_this_thread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#elif defined(_WIN32)
  murla::windows::set_thread_description(name);
#else
  (void)name;
#endif
}

}  // namespace murla::platform
