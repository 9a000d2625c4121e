#include "lib/run.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "config/app_config.hpp"
#include "lib/context_thread.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "state/app_state.hpp"
#include "state/setup.hpp"

namespace murla::app {

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEvent::Kind::CloseRequested && window.label() == "main") {
    event.prevent_close = true;
    (void)window.hide();
  }
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  if (auto state = app.try_state<AppState>()) stop_llama_server(*state);
}

shell::Builder program_builder() {
  shell::Builder builder;
  builder.url_opener();
  builder.autostart();
  builder.setup(setup);
  builder.on_window_event(on_window_event);
  builder.invoke_handler(invoke_handler);
  return builder;
}

void run() {
  // The logger reads MURLA_LOG and MURLA_LOG_STYLE once, on first use.
  (void)log::get("murla_lib::state");

  shell::Builder builder = program_builder();
  shell::Context context = build_context_on_large_stack();

  auto application = builder.build(std::move(context));
  if (!application) fatal(fmt::format("error while building Murla: {}", application.error()));
  int code = application->run(on_run_event);
  std::exit(code);
}

}  // namespace murla::app
