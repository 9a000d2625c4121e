#pragma once
// Loggers named by target ("murla_core::audio", ...). The filter comes from MURLA_LOG
// (spdlog's syntax: "info" or "info,murla_lib::updater=debug"; a target also covers the targets
// below it, so "murla_core=debug" covers "murla_core::audio"), default info. Colours from
// MURLA_LOG_STYLE: always, never or auto. Lines go to stderr.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace murla::log {

// The logger for `target`, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Applies a filter text to every logger, present and future. Called once from the environment
// on first use; tests may call it again.
void set_filter(std::string_view filter);

// The level the current filter gives `target`.
spdlog::level::level_enum level_for(std::string_view target);

// Adds or removes a sink shared by every logger (tests capture output this way).
void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Captures every formatted line ("level target message") while it lives.
class Capture {
public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const;
  // True when a line with this level, target and exact message was logged.
  bool contains(spdlog::level::level_enum level, std::string_view target,
                std::string_view message) const;
  void clear();

private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace murla::log
