#include "lib/run.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "config/app_config.hpp"
#include "lib/context_thread.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "murla/platform/data_folder.hpp"
#include "murla/platform/single_instance.hpp"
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

// Show requests from later starts. They may come before the setup step has run; the first one
// then waits for it.
class ShowRequests {
public:
  void request(const std::string& startup_id) {
    std::lock_guard lock(mutex_);
    if (!ready_) {
      pending_ = startup_id;
      return;
    }
    post(startup_id);
  }
  // From the ready event on, requests show the main window.
  void ready(const shell::AppHandle& app) {
    std::lock_guard lock(mutex_);
    app_ = app;
    ready_ = true;
    if (pending_) post(*pending_);
    pending_.reset();
  }

private:
  void post(const std::string& startup_id) {
    (void)app_.post_to_loop([app = app_, startup_id] { show_main_window(app, startup_id); });
  }
  std::mutex mutex_;
  shell::AppHandle app_;
  bool ready_ = false;
  std::optional<std::string> pending_;
};

// The launcher's startup notification id of this start; read before the toolkit takes it.
std::string startup_id_of_this_start() {
#if defined(_WIN32)
  return {};
#else
  const char* id = std::getenv("DESKTOP_STARTUP_ID");
  return id ? id : "";
#endif
}

// One copy per user and data folder: a later start shows the running copy's window and ends.
void claim_data_folder(const std::string& startup_id, const std::shared_ptr<ShowRequests>& requests) {
  auto folder = platform::data_folder();
  if (!folder) return;  // the setup step stops with its own message
  auto log = log::get("murla_lib::state");
  auto claim = platform::claim_instance(*folder, startup_id,
                                        [requests](const std::string& id) { requests->request(id); });
  using Kind = platform::InstanceClaim::Kind;
  switch (claim.kind) {
    case Kind::First:
      if (!claim.detail.empty()) log->warn("later starts cannot reach this one: {}", claim.detail);
      return;
    case Kind::Shown:
      log->info("Murla is running already; its window was brought forward");
      end_process(0);
    case Kind::NoAnswer:
      fatal("Murla is running already, but it did not answer");
    case Kind::Unchecked:
      log->warn("could not check for another running copy: {}", claim.detail);
      return;
  }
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

  auto requests = std::make_shared<ShowRequests>();
  claim_data_folder(startup_id, requests);
  int code = application->run([requests](const shell::AppHandle& app, shell::RunEvent event) {
    if (event == shell::RunEvent::Ready) requests->ready(app);
    on_run_event(app, event);
  });
  // The language-model server was stopped on the exit event and every log line is written
  // already; a dictation may still be at work, so no static destructor may run under it.
  end_process(code);
}

}  // namespace murla::app
