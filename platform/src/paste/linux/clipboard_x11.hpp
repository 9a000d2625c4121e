#pragma once
// The X11 clipboard's own bound: how long a paste waits for each answer of the clipboard thread
// (the text read, the text set, the keys typed) before it gives that step up. It lies above the
// thread's own limit on reading another program's text.

#include <chrono>

namespace murla::platform {

inline constexpr std::chrono::milliseconds CLIPBOARD_ANSWER_LIMIT{10'000};

// Tests shorten the bound.
void set_clipboard_answer_limit(std::chrono::milliseconds limit);

}  // namespace murla::platform
