// Starts as the program does, then prints its process id, its arguments and what libgomp read
// from the environment when it was loaded (omp_display_env), for the thread-wait tests.
#include <omp.h>
#include <unistd.h>

#include <cstdio>

#include "murla/engine/thread_wait.hpp"

int main(int argc, char** argv) {
  const int pid = static_cast<int>(::getpid());
  murla::speech::start_with_short_thread_spin();
  std::printf("pid %d %d", pid, static_cast<int>(::getpid()));
  for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  omp_display_env(1);
  return 0;
}
