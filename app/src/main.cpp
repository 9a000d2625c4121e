/*
 * Program entry point; outside Windows, start_with_short_thread_spin runs before the application
 * starts.
 */
#include "lib/run.hpp"
#include "murla/engine/thread_wait.hpp"

#if defined(_WIN32)
#include <windows.h>
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { murla::app::run(); }
#else
int main() {
  murla::speech::start_with_short_thread_spin();
  murla::app::run();
}
#endif
