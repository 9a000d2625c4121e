#include "whisper/library_log.hpp"

#include <memory>
#include <mutex>

#include <whisper.h>

#include "murla/core/log.hpp"
#include "murla/core/text/unicode.hpp"

namespace murla::speech {

namespace {

// A continued line keeps the level of the line it continues.
thread_local spdlog::level::level_enum last_level = spdlog::level::info;

spdlog::level::level_enum to_spdlog(ggml_log_level level) {
  switch (level) {
    case GGML_LOG_LEVEL_DEBUG: return spdlog::level::debug;
    case GGML_LOG_LEVEL_WARN: return spdlog::level::warn;
    case GGML_LOG_LEVEL_ERROR: return spdlog::level::err;
    case GGML_LOG_LEVEL_CONT: return last_level;
    case GGML_LOG_LEVEL_NONE:
    case GGML_LOG_LEVEL_INFO: break;
  }
  return spdlog::level::info;
}

void forward(ggml_log_level level, const char* line, void* user_data) {
  const auto lvl = to_spdlog(level);
  last_level = lvl;
  if (!line) return;
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return;
  static_cast<spdlog::logger*>(user_data)->log(lvl, "{}", trimmed);
}

// The loggers live as long as the process: the library may log from any thread at any time.
spdlog::logger* ggml_logger() {
  static const std::shared_ptr<spdlog::logger> logger = log::get("ggml");
  return logger.get();
}

}  // namespace

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const std::shared_ptr<spdlog::logger> whisper_logger = log::get("whisper_cpp");
    // whisper_log_set also installs its callback for ggml, so ggml's own comes second.
    whisper_log_set(&forward, whisper_logger.get());
    ggml_log_set(&forward, ggml_logger());
  });
}

ggml_log_callback ggml_log_forward() { return &forward; }

void* ggml_log_target() { return ggml_logger(); }

}  // namespace murla::speech
