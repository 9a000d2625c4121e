#include "lib/run.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "config/app_config.hpp"
#include "lib/context_thread.hpp"
#include "lib/single_copy.hpp"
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

namespace {

// The launcher's startup notification id of this start; read before the toolkit takes it.
std::string startup_id_of_this_start() {
#if defined(_WIN32)
  return {};
#else
  const char* id = std::getenv("DESKTOP_STARTUP_ID");
  return id ? id : "";
#endif
}

}  // namespace

void run() {
  // The logger reads MURLA_LOG and MURLA_LOG_STYLE once, on first use.
  (void)log::get("murla_lib::state");
#if !defined(_WIN32)
  // The windows go to X11 (XWayland in a Wayland session) whatever backend the session asks
  // GTK for: the hotkey, the paste and the overlay's place work only there.
  ::unsetenv("GDK_BACKEND");
#endif

  const std::string startup_id = startup_id_of_this_start();

  shell::Builder builder = program_builder();
  shell::Context context = build_context_on_large_stack();

  auto application = builder.build(std::move(context));
  if (!application) fatal(fmt::format("error while building Murla: {}", application.error()));

  auto later_starts = claim_single_copy(startup_id);
  int code = application->run([later_starts](const shell::AppHandle& app, shell::RunEvent event) {
    later_starts->on_run_event(app, event);
    on_run_event(app, event);
  });
  // The language-model server was stopped on the exit event and every log line is written
  // already; a dictation may still be at work, so no static destructor may run under it.
  end_process(code);
}

}  // namespace murla::app
