/*
 * Turns an ExitStatus into the text shown when a child ends: a signal with its abbreviated name
 * where the system knows one, or an exit code.
 */
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "murla/engine/llama/child_process.hpp"

namespace murla::engine {

std::string exit_status_text(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::Signaled) {
    std::string out = fmt::format("signal: {}", status.code);
#ifndef _WIN32
    if (const char* name = sigabbrev_np(static_cast<int>(status.code)); name != nullptr)
      out += fmt::format(" (SIG{})", name);
#endif
    if (status.core_dumped) out += " (core dumped)";
    return out;
  }
  // Codes with the top bit set print in hex: 3221225477 gives 0xc0000005.
  if (status.code & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", status.code);
  return fmt::format("exit code: {}", status.code);
}

}  // namespace murla::engine
