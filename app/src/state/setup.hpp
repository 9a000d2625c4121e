#pragma once
// Turns the freshly built application into the dictation program: data folder, the three files,
// the audio thread, the shared state, the tray, and the threads that bring dictation up.

#include "murla/shell/shell.hpp"

namespace murla::app {

Result<void> setup(const shell::AppHandle& app);

}  // namespace murla::app
