/*
 * Accessors and answers for a page's request. Every answer goes through the Impl's answer, which
 * delivers only the first, so a request destroyed unanswered rejects with its command named.
 */
#include <fmt/format.h>

#include "invoke_impl.hpp"

namespace murla::shell {

Invoke::Impl::~Impl() {
  answer(false, fmt::format("command {} was dropped without an answer", command));
}

const std::string& Invoke::command() const { return impl_->command; }
const std::string& Invoke::window_label() const { return impl_->window_label; }
const json::Value& Invoke::args() const { return impl_->args; }

// A non-object args value, or a missing key, gives the invalid-argument error. The pointer
// returned points into the shared Impl's args.
Result<const json::Value*> Invoke::arg(std::string_view name) const {
  if (impl_->args.is_object()) {
    if (auto it = impl_->args.find(std::string(name)); it != impl_->args.end()) return &*it;
  }
  return std::unexpected(
      invalid_argument(impl_->command, name, fmt::format("command {} missing required key {}", impl_->command, name)));
}

void Invoke::resolve(const json::Value& value) const { impl_->answer(true, json::compact(value)); }
void Invoke::resolve_raw(std::string json_text) const { impl_->answer(true, std::move(json_text)); }
void Invoke::reject(std::string message) const { impl_->answer(false, std::move(message)); }

// The request holds the application only weakly, so this handle is empty once the application is
// gone.
AppHandle Invoke::app() const { return AppHandle(impl_->app.lock()); }

}  // namespace murla::shell
