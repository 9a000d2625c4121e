// What a page's request text may hold: bounded in size and in how deep its arguments nest.
#include <gtest/gtest.h>

#include <string>

#include "page_request.hpp"

namespace murla::shell::detail {
namespace {

// An array nested `levels` deep: "[[...]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(PageRequest, CommandAndArgumentsAreTaken) {
  auto r = read_page_request(R"({"command":"echo","args":{"text":"æøå","list":[1,{"a":null}]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->command, "echo");
  EXPECT_EQ(json::compact(r->args), R"({"text":"æøå","list":[1,{"a":null}]})");
  auto bare = read_page_request(R"({"command":"get_status"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::compact(bare->args), "{}");
}

TEST(PageRequest, MalformedDeepAndHugeRequestsAreRefusedWithTheirErrors) {
  constexpr const char* malformed = "invalid request: expected {\"command\": text, \"args\": object}";
  const std::string not_object = "invalid args `args` for command `echo`: expected an object of named arguments";
  const std::string too_deep = "invalid args `args` for command `echo`: nested deeper than 16 levels";
  const std::string too_long = "invalid request: longer than 1048576 bytes";
  // The argument object is the first level: an array inside it nested 15 deep is the limit.
  const std::string at_limit = R"({"command":"echo","args":{"a":)" + nested(MAX_ARGS_DEPTH - 1) + "}}";
  const std::string padded = R"({"command":"echo","args":{"a":")";
  struct Case {
    std::string text;
    std::string error;  // empty: taken
  } cases[] = {
      {at_limit, ""},
      {R"({"command":"echo","args":{"a":)" + nested(MAX_ARGS_DEPTH) + "}}", too_deep},
      {R"({"command":"echo","args":{"a":)" + nested(30'000) + "}}", too_deep},
      {R"({"command":"echo","args":{"a":)" + nested(100'000) + "}}", too_deep},
      {R"({"command":"echo","args":)" + nested(100'000) + "}", not_object},
      // Deep elsewhere in the request: read without recursion and dropped.
      {R"({"command":"echo","pad":)" + nested(100'000) + R"(,"args":{}})", ""},
      {padded + std::string(MAX_REQUEST_BYTES - padded.size() - 3, 'x') + "\"}}", ""},
      {padded + std::string(MAX_REQUEST_BYTES - padded.size() - 2, 'x') + "\"}}", too_long},
      {padded + std::string(8 << 20, 'x') + "\"}}", too_long},
      {"not json", malformed},
      {R"({"args":{}})", malformed},
      {R"({"command":5})", malformed},
      {R"([{"command":"echo"}])", malformed},
      {R"({"command":"echo","args":5})", not_object},
  };
  for (const auto& c : cases) {
    auto r = read_page_request(c.text);
    const std::string shown = c.text.substr(0, 80);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << shown << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error(), c.error) << shown;
    }
  }
}

}  // namespace
}  // namespace murla::shell::detail
