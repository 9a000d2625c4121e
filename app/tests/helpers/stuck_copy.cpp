// The program as it runs (framework, setup step, handlers and the claim on the data folder), held
// at one point, so that a later start meets a running copy that cannot show its window:
//
//   stuck_copy ending <release file>   the event loop has ended (the program was asked to quit)
//                                       and the process waits before it goes on to its end
//   stuck_copy hanging <release file>  the event loop is busy from the ready event on
//
// Either way it waits until the release file exists. "ending" and "hanging" on stderr say that it
// got there.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "lib/run.hpp"
#include "lib/single_copy.hpp"
#include "murla/core/thread.hpp"

namespace fs = std::filesystem;

namespace {

void wait_for(const fs::path& release) {
  while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murla::app;
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const fs::path release = argv[2];
  auto application = program_builder().build(build_context());
  if (!application) return 2;
  auto later_starts = claim_single_copy("");
  int code = application->run([&](const murla::shell::AppHandle& app, murla::shell::RunEvent event) {
    later_starts->on_run_event(app, event);
    on_run_event(app, event);
    if (event == murla::shell::RunEvent::Ready && mode == "hanging") {
      (void)app.post_to_loop([release] {
        std::fprintf(stderr, "hanging\n");
        wait_for(release);
      });
    }
    if (event == murla::shell::RunEvent::Exit && mode == "ending") {
      std::fprintf(stderr, "ending\n");
      wait_for(release);
    }
  });
  murla::end_process(code);
}
