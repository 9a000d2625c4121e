#pragma once
// Which device runs the speech model: the first graphics card of the Vulkan backend when the
// user allows it and one can be started, otherwise the processor, with the reason.

#include "murla/engine/whisper_transcriber.hpp"

namespace murla::speech {

// Loads the Vulkan backend (once per process, from beside the program) and picks its first
// graphics card, started once to see that it works. Without `use_gpu` it loads nothing.
SpeechDevice choose_speech_device(bool use_gpu);

// The info line that names the device: "speech model on {device}" or, on the processor, with
// the reason when the graphics card was asked for.
void log_speech_device(const SpeechDevice& device);

}  // namespace murla::speech
