#include "page_request.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "murla/shell/shell.hpp"

namespace murla::shell::detail {
namespace {

// Whether `root` nests deeper than `limit` levels; walked with a stack of its own, since a
// request may be nested far deeper than the thread's stack allows recursion.
bool deeper_than(const json::Value& root, std::size_t limit) {
  std::vector<std::pair<const json::Value*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth > limit) return true;
    for (const json::Value& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

std::expected<PageRequest, std::string> read_page_request(std::string_view text) {
  if (text.size() > MAX_REQUEST_BYTES)
    return std::unexpected(fmt::format("invalid request: longer than {} bytes", MAX_REQUEST_BYTES));
  auto request = json::parse_strict(text);
  if (!request || !request->is_object() || !request->contains("command") || !(*request)["command"].is_string())
    return std::unexpected(std::string("invalid request: expected {\"command\": text, \"args\": object}"));
  PageRequest out;
  out.command = (*request)["command"].get<std::string>();
  // Moved, never copied: a copy of a JSON value recurses as deep as the value nests.
  out.args = request->contains("args") ? std::move((*request)["args"]) : json::Value::object();
  if (!out.args.is_object())
    return std::unexpected(
        invalid_argument(out.command, "args", "expected an object of named arguments").message());
  if (deeper_than(out.args, MAX_ARGS_DEPTH))
    return std::unexpected(
        invalid_argument(out.command, "args", fmt::format("nested deeper than {} levels", MAX_ARGS_DEPTH)).message());
  return out;
}

}  // namespace murla::shell::detail
