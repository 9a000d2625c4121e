#pragma once
// Runs the program's framework in this test process, on this thread, exactly as the program sets
// it up (the real context, setup step and handlers), while a scenario runs on a thread of its own
// once the setup step has finished. Each test case runs in a process of its own.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "commands/commands.hpp"
#include "config/app_config.hpp"
#include "lib/run.hpp"
#include "murla/core/models/catalogue.hpp"
#include "state/app_state.hpp"
#include "state/setup.hpp"
#include "support/padded_model.hpp"

namespace murla::app::test {

namespace fs = std::filesystem;

inline const fs::path FIXTURES = MURLA_FIXTURES;

// The data folder the program uses under `data_home`.
inline fs::path data_folder_in(const fs::path& data_home) { return data_home / std::string(IDENTIFIER); }

// Installs the weightless test model as the small speech model (padded, sparse) and the
// voice-activity model, and settings that choose them; `onboarded` decides whether main shows.
inline void prepare_data_folder(const fs::path& data_home, bool onboarded) {
  fs::path folder = data_folder_in(data_home);
  fs::create_directories(folder / "models");
  write_padded_model(FIXTURES / "whisper" / "for-tests-ggml-tiny.bin",
                     folder / "models" / models::WHISPER_SMALL.file_name, models::WHISPER_SMALL.size);
  fs::copy_file(FIXTURES / "whisper" / "for-tests-silero-v6.2.0-ggml.bin",
                folder / "models" / models::VAD_MODEL.file_name, fs::copy_options::overwrite_existing);
  std::ofstream(folder / "settings.json")
      << R"({"model":"small","formatter":"rules","onboarded":)" << (onboarded ? "true" : "false") << "}";
}

// Waits for `pred`, polling; false when `limit` passed. The default is generous: a loaded machine
// takes long to load even the test model, and only a failing test waits it out.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

using Scenario = std::function<int(const shell::AppHandle&, const std::shared_ptr<AppState>&)>;

// Runs the program with XDG_DATA_HOME at `data_home`; `scenario` returns the exit code the
// program is then asked to end with. Returns the event loop's exit code.
inline int run_program(const fs::path& data_home, Scenario scenario,
                       std::function<bool(const shell::Invoke&)> test_commands = {}) {
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  shell::Builder builder = program_builder();
  if (test_commands) {
    builder.invoke_handler([test_commands](const shell::Invoke& request) {
      return test_commands(request) || invoke_handler(request);
    });
  }
  builder.setup([scenario](const shell::AppHandle& app) -> Result<void> {
    auto done = setup(app);
    if (done) {
      std::thread([app, scenario] {
        int code = scenario(app, app.try_state<AppState>());
        if (code >= 0) app.exit(code);
      }).detach();
    }
    return done;
  });
  auto application = builder.build(build_context());
  if (!application) return -1000;
  return application->run(on_run_event);
}

}  // namespace murla::app::test
