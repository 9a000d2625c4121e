/*
 * Hands out named loggers whose levels come from a filter string, all writing through one shared
 * fan-out sink that starts with a stderr sink. A registry created on first use from MURLA_LOG and
 * MURLA_LOG_STYLE holds the parsed filter, that sink and a cache of loggers by target, guarded by
 * one mutex. get creates each target's logger once; set_filter re-levels every cached logger.
 * Capture adds a recording sink for its lifetime so messages can be inspected, and removes it on
 * destruction.
 */
#include "murla/core/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace murla::log {

namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  // Sorted longest name first so the most specific prefix is found first.
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;  // longest first
};

// Case-insensitive; any unknown word yields nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "error" || l == "err") return spdlog::level::err;
  if (l == "critical") return spdlog::level::critical;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Items are comma-separated. "warn,db=debug,net" sets the fallback to warn, db to debug and net to
// trace. An item such as x=bogus, whose level does not parse, is dropped without notice.
Filter parse_filter(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare level sets the default; a bare target name turns that target fully on.
      if (auto lvl = parse_level(item)) f.fallback = *lvl;
      else f.targets.emplace_back(std::string(item), spdlog::level::trace);
    } else if (auto lvl = parse_level(trim(item.substr(eq + 1)))) {
      f.targets.emplace_back(std::string(trim(item.substr(0, eq))), *lvl);
    }
  }
  // The stable sort keeps text order among names of equal length, so when a name appears twice the
  // first one listed wins.
  std::stable_sort(f.targets.begin(), f.targets.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

spdlog::level::level_enum level_in(const Filter& f, std::string_view target) {
  for (const auto& [name, lvl] : f.targets) {
    // A target matches a name exactly or as a path prefix followed by "::": db matches db::pool
    // but not dbx.
    if (target == name) return lvl;
    if (target.size() > name.size() && target.substr(0, name.size()) == name &&
        target.substr(name.size(), 2) == "::")
      return lvl;
  }
  return f.fallback;
}

struct Registry {
  std::mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    const char* env = std::getenv("MURLA_LOG");
    // With MURLA_LOG unset the filter is just "info".
    filter = parse_filter(env ? env : "info");
    auto mode = spdlog::color_mode::automatic;
    if (const char* style = std::getenv("MURLA_LOG_STYLE")) {
      std::string_view s = style;
      // Any value other than always or never keeps automatic color.
      if (s == "always") mode = spdlog::color_mode::always;
      else if (s == "never") mode = spdlog::color_mode::never;
    }
    auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    err->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    sinks->add_sink(err);
    // The fan-out sink passes every level, so each logger's own level alone decides what is
    // written.
    sinks->set_level(spdlog::level::trace);
  }
};

Registry& registry() {
  // The registry is leaked on purpose: logging stays usable after static destructors run.
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  // The level is fixed at creation; only set_filter changes it later.
  logger->set_level(level_in(r.filter, target));
  // Flushes after every message, since trace is the lowest level.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_filter(std::string_view text) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = parse_filter(text);
  for (auto& [name, logger] : r.loggers) logger->set_level(level_in(r.filter, name));
}

spdlog::level::level_enum level_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return level_in(r.filter, target);
}

// These do not take the registry mutex; dist_sink_mt guards its sink list with its own lock.
void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->add_sink(sink); }
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;
  std::mutex lines_mutex;

protected:
  // base_sink holds its own mutex during this call; lines_mutex is separate because lines,
  // contains and clear read the list without going through base_sink.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mutex);
    lines.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { add_sink(sink_); }
Capture::~Capture() { remove_sink(sink_); }

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  // Returns a copy, so the caller may use it while logging continues.
  return sink_->lines;
}

// True only when level, target and message all match one line exactly.
bool Capture::contains(spdlog::level::level_enum level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(sink_->lines_mutex);
  return std::any_of(sink_->lines.begin(), sink_->lines.end(), [&](const Line& l) {
    return l.level == level && l.target == target && l.message == message;
  });
}

void Capture::clear() {
  std::lock_guard lock(sink_->lines_mutex);
  sink_->lines.clear();
}

}  // namespace murla::log
