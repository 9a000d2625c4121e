// The claim on the data folder against a copy that holds it in another process: a later start
// is shown the running copy's window, or takes over from a copy that refused because it is
// ending, or says that the running copy does not answer.

#include "murla/platform/single_instance.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "murla/engine/llama/child_process.hpp"
#include "temp_dir.hpp"

namespace murla::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = InstanceClaim::Kind;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(SingleInstance, ALaterStartIsShownTheWindowOrGoesOnInPlaceOfACopyThatEnds) {
  struct Case {
    const char* answer;  // how the running copy answers the show request
    bool holder_ends;    // it ends once it has answered
    Kind expected;
  };
  const Case cases[] = {
      {"shown", false, Kind::Shown},
      // Refused (the running copy is quitting): the later start waits for it and goes on in its place.
      {"refused", true, Kind::First},
      // Refused, and the running copy stays: the later start gets no answer worth the name.
      {"refused", false, Kind::NoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.holder_ends ? ", then ends" : ", and stays"));
    test::TempDir dir;
    const fs::path folder = dir / "data";
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const std::vector<std::string> args = {folder.string(), c.answer, work.string()};
    auto holder = engine::ChildProcess::spawn(MURLA_INSTANCE_HOLDER, args);
    ASSERT_TRUE(holder.has_value()) << holder.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(work / "holding"); })) << "the holder did not claim the folder";

    auto later = std::async(std::launch::async, [&] {
      return claim_instance(folder, "", [](const std::string&) { return true; }).kind;
    });
    if (c.holder_ends) {
      EXPECT_TRUE(eventually([&] { return fs::exists(work / "asked"); }));
      std::ofstream(work / "release") << "release\n";
    }
    EXPECT_EQ(later.get(), c.expected);
    EXPECT_TRUE(fs::exists(work / "asked"));

    std::ofstream(work / "release") << "release\n";
    auto ended = holder->wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 0u) << engine::exit_status_text(*ended);
  }
}

}  // namespace
}  // namespace murla::platform
