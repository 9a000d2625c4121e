#pragma once

#include <ggml.h>

namespace murla::speech {

// Sends whisper.cpp's log lines to the target "whisper_cpp" and its tensor library's to "ggml",
// each trimmed and at the level the library gives it. Only the first call does anything.
void route_library_log();

// The callback and its user data that send a tensor library's lines to the target "ggml", for a
// module that carries its own copy of the library (the Vulkan backend).
ggml_log_callback ggml_log_forward();
void* ggml_log_target();

}  // namespace murla::speech
