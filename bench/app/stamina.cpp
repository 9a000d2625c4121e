// Stamina: many dictations through the program's runtime in this process, as a day of use would
// bring them: right Ctrl held with XTest on the test display, the microphone from the test sound
// server, the rules formatter, and the text pasted into a focused window of another process.
// The recogniser is a stand-in that answers at once ("instant"), or the engine's own whisper.cpp
// transcriber on the weightless test model ("whisper"; give the microphone speech, see
// stamina.sh). Every 100 dictations (every tenth of a shorter run) it prints the resident memory
// of this process, the proportional set size of the processes it started (web and network
// processes), the anonymous memory of the web processes, and the time from the key's release to
// the paste call (the `pasting` status) over the dictations since the last line.
// With "history" the main window is shown on the history page the whole time (the test window
// keeps the keyboard focus), so its page takes every dictation's events as well.
// Run through bench/app/stamina.sh, which starts the display and the sound server.
// Usage: stamina_run [dictations] [instant|whisper] [history]

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_memory.hpp"
#include "murla/core/log.hpp"
#include "program_run.hpp"
#include "state/status.hpp"
#include "temp_dir.hpp"
#include "x11_session.hpp"

namespace {

using namespace murla;
using namespace murla::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Instant final : public speech::Transcriber {
public:
  Result<speech::Transcript> transcribe(std::span<const float>, Language, std::span<const std::string>) const override {
    return speech::Transcript{"hei dette er en test av diktering", 0};
  }
};

double rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Memory of the processes this process started (web and network processes), in MiB.
struct ChildMemory {
  double pss = 0;            // proportional set size of them all
  double web_anonymous = 0;  // anonymous memory of the web processes
};

// The proportional set size moves whenever another program maps the same libraries (another
// WebKit program on the machine takes a share of each shared page), so the web processes'
// anonymous memory, theirs alone, is printed beside it.
ChildMemory children_memory() {
  ChildMemory kib;
  bench::for_each_child([&](const bench::ChildRollup& child) {
    kib.pss += child.pss;
    if (child.name.starts_with("WebKitWebProces")) kib.web_anonymous += child.anonymous;
  });
  return {kib.pss / 1024.0, kib.web_anonymous / 1024.0};
}

// The statuses as the runtime sends them, with the time each arrived.
class Statuses {
public:
  void attach(const shell::AppHandle& app) {
    app.listen("status", [this](const std::string& payload) {
      std::lock_guard lock(mutex_);
      seen_.push_back({payload, Clock::now()});
      cv_.notify_all();
    });
  }
  std::size_t mark() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // The time of the first status `payload` after `from`, or nullopt when none came in time.
  std::optional<Clock::time_point> wait_for(std::size_t from, const std::string& payload,
                                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i) {
        if (seen_[i].first == payload) {
          at = seen_[i].second;
          return true;
        }
      }
      return false;
    });
    return at;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 1000;
  const std::string recogniser = argc > 2 ? argv[2] : "instant";
  const bool history_shown = argc > 3 && std::string(argv[3]) == "history";
  if (count <= 0 || (recogniser != "instant" && recogniser != "whisper") || (argc > 3 && !history_shown)) {
    std::fprintf(stderr, "usage: stamina_run [dictations] [instant|whisper] [history]\n");
    return 2;
  }
  log::set_filter("warn");
  murla::test::TempDir home;
  app::test::prepare_data_folder(home.path(), true);
  platform::testing::Child window({MURLA_TEST_WINDOW});
  if (window.line() != "ready") {
    std::fprintf(stderr, "stamina: the test window did not start\n");
    return 1;
  }

  int failures = 0;
  const int code = app::test::run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    Statuses statuses;
    statuses.attach(app);
    if (!app::test::eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }, 300s) ||
        !app::test::eventually([&] {
          std::lock_guard lock(st->hook_active_lock);
          return st->hook_active;
        })) {
      std::fprintf(stderr, "stamina: the program did not get ready\n");
      return 1;
    }
    if (recogniser == "instant") {
      std::unique_lock lock(st->transcriber_lock);
      st->transcriber = std::make_shared<Instant>();
    }
    platform::testing::XSession x;
    if (history_shown) {
      auto main = app.get_window("main");
      const std::string focused = "xdotool getactivewindow > \"$MURLA_SERVICE_DIR/focused\"";
      if (!main || std::system(focused.c_str()) != 0 || !main->show()) {
        std::fprintf(stderr, "stamina: could not show the main window\n");
        return 1;
      }
      (void)app.emit("navigate", "\"history\"");
      std::this_thread::sleep_for(1s);
      // The test window takes the focus back, so the pastes land there.
      if (std::system("xdotool windowactivate --sync \"$(cat \"$MURLA_SERVICE_DIR/focused\")\"") != 0) {
        std::fprintf(stderr, "stamina: could not focus the test window again\n");
        return 1;
      }
    }
    std::printf("%10s %12s %16s %16s %22s %22s\n", "dictations", "RSS MiB", "children PSS MiB", "web anon MiB",
                "release->paste mean ms", "release->paste max ms");
    const auto start = children_memory();
    std::printf("%10d %12.1f %16.1f %16.1f\n", 0, rss_mib(), start.pss, start.web_anonymous);
    std::fflush(stdout);
    std::vector<double> block;
    for (int i = 1; i <= count; ++i) {
      const std::size_t from = statuses.mark();
      x.down("Control_R");
      std::this_thread::sleep_for(500ms);
      const auto released = Clock::now();
      x.up("Control_R");
      const auto pasting = statuses.wait_for(from, R"({"kind":"pasting"})", 30s);
      const auto idle = statuses.wait_for(from, R"({"kind":"idle"})", 60s);
      if (!idle) {
        std::fprintf(stderr, "stamina: dictation %d did not end\n", i);
        return 1;
      }
      if (pasting) {
        block.push_back(std::chrono::duration<double, std::milli>(*pasting - released).count());
        // The window's report of the paste, so its output never backs up.
        while (auto line = window.line()) {
          if (line->starts_with("paste")) break;
        }
      } else {
        ++failures;  // nothing recognised: nothing to paste
      }
      if (i % std::min(100, std::max(count / 10, 1)) == 0 || i == count) {
        double mean = 0, top = 0;
        for (double ms : block) {
          mean += ms / static_cast<double>(block.size());
          top = std::max(top, ms);
        }
        const auto children = children_memory();
        std::printf("%10d %12.1f %16.1f %16.1f %22.1f %22.1f\n", i, rss_mib(), children.pss, children.web_anonymous,
                    mean, top);
        std::fflush(stdout);
        block.clear();
      }
    }
    return 0;
  });
  if (failures) std::printf("dictations without a paste: %d\n", failures);
  return code;
}
