#pragma once
// The formatter that tidies text through llama-server's chat-completions endpoint.

#include <chrono>
#include <string>
#include <string_view>

#include "murla/core/text/formatter.hpp"
#include "murla/engine/llama/llama_server.hpp"

namespace murla::engine {

// Limit on one chat request, and again on reading its answer.
inline constexpr std::chrono::seconds LLAMA_REQUEST_TIMEOUT{20};

class LlamaFormatter final : public text::TextFormatter {
public:
  // The running server's endpoint (LlamaServer::endpoint). The request limit is always
  // LLAMA_REQUEST_TIMEOUT in the program; tests shorten it.
  explicit LlamaFormatter(LlamaEndpoint endpoint, std::chrono::milliseconds request_limit = LLAMA_REQUEST_TIMEOUT);
  // A server at `base_url` ("http://127.0.0.1:<port>", no trailing slash) reached directly.
  explicit LlamaFormatter(std::string base_url, std::chrono::milliseconds request_limit = LLAMA_REQUEST_TIMEOUT);

  std::string_view name() const override { return "lokal språkmodell"; }
  // One request per call on a fresh client; the first choice's content, trimmed. Nothing is sent
  // once the server's child has ended, and an answer that arrives after it ended is not taken.
  Result<std::string> format(std::string_view text, const text::FormatContext& context) const override;
  // A first request so the model is loaded before a dictation waits on it; a failure is only
  // logged.
  void warm_up() const;

  const std::string& base_url() const noexcept { return endpoint_.base_url; }

private:
  LlamaEndpoint endpoint_;
  std::chrono::milliseconds request_limit_;
};

// The system prompt for one call: eleven lines, plus two for the vocabulary and two for the
// receiving program when present.
std::string llama_system_prompt(const text::FormatContext& context);

// The request body: compact JSON with every object's keys in byte order.
std::string llama_request_body(std::string_view text, const text::FormatContext& context);

}  // namespace murla::engine
