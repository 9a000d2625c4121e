#pragma once
// What a page in the program's real web view reports back to a test: the page calls a command of
// the test's own, "__test_report", and the test waits for the n-th report.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "murla/core/json.hpp"
#include "murla/shell/shell.hpp"

namespace murla::app::test {

class Reports {
public:
  // True when `request` was a report (and is answered); false for every other command.
  bool handle(const shell::Invoke& request) {
    if (request.command() != "__test_report") return false;
    {
      std::lock_guard lock(m_);
      reports_.push_back(request.args());
    }
    cv_.notify_all();
    request.resolve_raw("null");
    return true;
  }
  std::optional<json::Value> wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return reports_.size() >= n; })) return std::nullopt;
    return reports_[n - 1];
  }
  // The oldest report with this "tag" not taken before. A script run again because its report was
  // slow leaves a late report behind; with a tag of its own it is never taken for another's answer.
  std::optional<json::Value> next(const std::string& tag, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    std::optional<json::Value> found;
    cv_.wait_for(lock, limit, [&] {
      taken_.resize(reports_.size());
      for (std::size_t i = 0; i < reports_.size() && !found; ++i) {
        if (taken_[i] || reports_[i].value("tag", std::string()) != tag) continue;
        taken_[i] = true;
        found = reports_[i];
      }
      return found.has_value();
    });
    return found;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json::Value> reports_;
  std::vector<bool> taken_;  // by next()
};

}  // namespace murla::app::test
