// Memory of the shared web process while events reach the pages: many events, each with a payload
// of its own (as the level events every 66 ms while recording, the statuses and the history
// notices are), into the pages of two hidden windows that share one web process. Prints the web
// process's resident and anonymous memory every tenth of the run.
//   emit      through AppHandle::emit: each event a script of its own, the payload written into it
//   constant  one script text for every event, the event and payload passed as its arguments
//             (webkit_web_view_call_async_javascript_function), for comparison
// Run through bench/shell/events.sh, which starts the display.
// Usage: events_run [events] [emit|constant]

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../support/child_memory.hpp"
#include "linux/backend.hpp"
#include "murla/shell/shell.hpp"
#include "test_assets.hpp"

namespace {

using namespace murla;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view INDEX_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/app.js"></script></head>
<body><div id="level"></div></body></html>
)";

// Shows every level, as the overlay draws it, and reports every thousandth event.
constexpr std::string_view APP_JS = R"(const shown = document.getElementById('level');
let seen = 0;
murla.listen('level', (payload) => {
  shown.textContent = String(payload.level);
  seen += 1;
  if (seen % 1000 === 0) murla.invoke('seen', { label: murla.label, seen });
});
murla.invoke('seen', { label: murla.label, seen: 0 });
)";

constexpr const char* CONSTANT_SCRIPT = "window.__murla_dispatch__ && window.__murla_dispatch__(event, payload);";

// The resident and the anonymous memory (MiB) of the web processes this process started.
std::pair<double, double> web_process_mib() {
  double rss = 0, anonymous = 0;
  bench::for_each_child([&](const bench::ChildRollup& child) {
    if (!child.name.starts_with("WebKitWebProces")) return;
    rss += child.rss;
    anonymous += child.anonymous;
  });
  return {rss / 1024.0, anonymous / 1024.0};
}

shell::WindowDefinition hidden_window(std::string label, double width, double height) {
  shell::WindowDefinition d;
  d.label = std::move(label);
  d.title = "Murla";
  d.width = width;
  d.height = height;
  d.visible = false;
  return d;
}

// The count each page reported last.
class Seen {
public:
  void report(const std::string& label, long count) {
    {
      std::lock_guard lock(mutex_);
      (label == "main" ? main_ : overlay_) = count;
    }
    cv_.notify_all();
  }
  bool wait(long count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return main_ >= count && overlay_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long main_ = -1, overlay_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::stol(argv[1]) : 100000;
  const std::string way = argc > 2 ? argv[2] : "emit";
  if (count <= 0 || (way != "emit" && way != "constant")) {
    std::fprintf(stderr, "usage: events_run [events] [emit|constant]\n");
    return 2;
  }
  shell::testing::AssetTable assets;
  assets.add("/index.html", INDEX_HTML);
  assets.add("/app.js", APP_JS);
  shell::Context context;
  context.product_name = "Murla";
  context.version = "0.0.1";
  context.identifier = "no.vorn.murla.bench";
  context.windows = {hidden_window("main", 760, 560), hidden_window("overlay", 260, 60)};
  context.assets = assets.assets();

  Seen seen;
  int code = 0;
  shell::Builder builder;
  builder.invoke_handler([&](const shell::Invoke& invoke) {
    if (invoke.command() != "seen") return false;
    seen.report(invoke.window_label(), invoke.args().value("seen", 0L));
    invoke.resolve(nullptr);
    return true;
  });
  builder.setup([&](const shell::AppHandle& app) -> Result<void> {
    std::thread([&, app] {
      if (!seen.wait(0, 60s)) {
        std::fprintf(stderr, "events: the pages did not load\n");
        code = 1;
        app.exit(1);
        return;
      }
      const auto windows = app.windows();
      std::printf("%10s %12s %16s\n", "events", "web RSS MiB", "web anon MiB");
      auto [rss, anonymous] = web_process_mib();
      std::printf("%10d %12.1f %16.1f\n", 0, rss, anonymous);
      std::fflush(stdout);
      const long step = std::max(1000L, count / 10 / 1000 * 1000);
      for (long i = 1; i <= count; ++i) {
        const std::string payload = fmt::format(R"({{"level":{:.6f}}})", static_cast<double>(i % 997) / 997.0);
        if (way == "emit") {
          (void)app.emit("level", payload);
        } else {
          (void)app.post_to_loop([windows, payload] {
            for (const auto& window : windows) {
              WebKitWebView* view = window.impl()->view;
              if (!view) continue;
              GVariantDict arguments;
              g_variant_dict_init(&arguments, nullptr);
              g_variant_dict_insert_value(&arguments, "event", g_variant_new_string("level"));
              g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload.c_str()));
              webkit_web_view_call_async_javascript_function(
                  view, CONSTANT_SCRIPT, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
            }
          });
        }
        // The pages keep up: a backlog of scripts would count as memory too.
        if (i % 1000 == 0 && !seen.wait(i, 120s)) {
          std::fprintf(stderr, "events: the pages fell behind at %ld\n", i);
          code = 1;
          break;
        }
        if (i % step == 0 || i == count) {
          std::tie(rss, anonymous) = web_process_mib();
          std::printf("%10ld %12.1f %16.1f\n", i, rss, anonymous);
          std::fflush(stdout);
        }
      }
      app.exit(code);
    }).detach();
    return {};
  });
  auto application = builder.build(std::move(context));
  if (!application) {
    std::fprintf(stderr, "events: %s\n", application.error().message().c_str());
    return 1;
  }
  const int exit_code = application->run([](const shell::AppHandle&, shell::RunEvent) {});
  return code ? code : exit_code;
}
