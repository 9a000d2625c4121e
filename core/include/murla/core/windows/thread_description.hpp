#pragma once

#include <string_view>

namespace murla::windows {

// Names the calling thread (SetThreadDescription; the name shows in debuggers and crash dumps).
// Nothing happens on a Windows without that call.
void set_thread_description(std::string_view name);

}  // namespace murla::windows
