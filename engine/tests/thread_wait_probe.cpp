// Starts as the program does, then prints its process id, its arguments and what libgomp read
// from the environment when it was loaded (omp_display_env), for the thread-wait tests.
#include <omp.h>
#include <unistd.h>

#include <cstdio>

#include "murla/engine/thread_wait.hpp"

int main(int argc, char** argv) {
  const int pid = static_cast<int>(::getpid());
  murla::speech::start_with_short_thread_spin();
  char name[32] = {};
  if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
    if (!std::fgets(name, sizeof name, comm)) name[0] = 0;
    std::fclose(comm);
  }
  for (char* c = name; *c; ++c)
    if (*c == '\n') *c = 0;
  std::printf("pid %d %d name %s", pid, static_cast<int>(::getpid()), name);
  for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  omp_display_env(1);
  return 0;
}
