#pragma once
// Error values with a chain of causes. "{}" shows the outermost text, "{:#}" the whole chain
// joined by ": ".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace murla {

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // A new error with `message` as context over this one.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  // The alternate form: every message of the chain, outermost first, joined by ": ".
  std::string chain() const;

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// The system's message for an OS error followed by " (os error N)".
std::string os_error_text(const std::error_code& ec);
inline Error io_error(const std::error_code& ec) { return Error(os_error_text(ec)); }

}  // namespace murla

template <>
struct fmt::formatter<murla::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for murla::Error");
    return it;
  }
  template <class Ctx>
  auto format(const murla::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};
