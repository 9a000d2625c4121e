// A program with the two windows and nothing else, run beside the stand-in WebView2 loader: it
// ends itself one second after its loop is ready.
#include <windows.h>

#include <thread>

#include "murla/shell/shell.hpp"
#include "test_assets.hpp"
#include "wine_desktop.hpp"

int main() {
  murla::shell::testing::AssetTable assets;
  assets.add("/index.html", "<!doctype html><title>t</title>");
  murla::shell::Builder builder;
  builder.setup([](const murla::shell::AppHandle& app) -> murla::Result<void> {
    std::thread([app] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      app.exit(0);
    }).detach();
    return {};
  });
  auto application = builder.build(murla::shell::testing::test_context(assets));
  if (!application) return 2;
  return application->run([](const murla::shell::AppHandle&, murla::shell::RunEvent) {});
}
