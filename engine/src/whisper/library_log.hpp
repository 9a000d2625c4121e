#pragma once

namespace murla::speech {

// Sends whisper.cpp's log lines to the target "whisper_cpp" and its tensor library's to "ggml",
// each trimmed and at the level the library gives it. Only the first call does anything.
void route_library_log();

}  // namespace murla::speech
