#pragma once
// The program's start: logging, the framework with its plugins and handlers, the context, and
// the event loop on the main thread.

#include "murla/shell/shell.hpp"

namespace murla::app {

// Runs the program; ends the process with the event loop's exit code.
[[noreturn]] void run();

// The framework as the program sets it up: plugins, setup step and handlers.
shell::Builder program_builder();

void on_window_event(const shell::Window& window, shell::WindowEvent& event);
void on_run_event(const shell::AppHandle& app, shell::RunEvent event);

}  // namespace murla::app
