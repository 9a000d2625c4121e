#pragma once
// The check both real-server suites make: each tiny model's server gives the formatter exactly
// the model's reply, and warming up logs nothing.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "murla/core/log.hpp"
#include "murla/engine/llama/llama_formatter.hpp"
#include "murla/engine/llama/llama_server.hpp"

namespace murla::test {

inline void expect_formatter_replies(const std::filesystem::path& exe, const std::filesystem::path& models) {
  using namespace std::chrono_literals;
  struct Case {
    const char* model;
    const char* reply;
  } cases[] = {{"hei model.gguf", "Hei, det er meg."}, {"ja model.gguf", "Ja, vi elsker dette landet."}};
  for (const auto& c : cases) {
    auto server = engine::start_llama_server(exe, models / c.model, false, models / "run");
    ASSERT_TRUE(server) << fmt::format("{:#}", server.error());
    // A generous limit: on a busy machine the server's spinning threads can make a reply slow.
    engine::LlamaFormatter formatter(server->endpoint(), 120s);

    log::Capture capture;
    formatter.warm_up();
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front().message;

    const std::vector<std::string> vocabulary = {"Kari", "GPT5"};
    auto r = formatter.format("eh hei, det er meg\nKari her", {vocabulary, "Terminal", Language::nn});
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(*r, c.reply);
  }
}

}  // namespace murla::test
