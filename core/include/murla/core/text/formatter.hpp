#pragma once
// The text formatter interface: what tidies a raw transcript before it is pasted.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "murla/core/error.hpp"
#include "murla/core/language.hpp"

namespace murla::text {

// What a formatter is given besides the text; a view over the caller's data for one call.
struct FormatContext {
  std::span<const std::string> vocabulary;   // the user's vocabulary terms, possibly none
  std::optional<std::string_view> app_name;  // the program that will receive the text
  Language language = Language::no;
};

// Implementations are shared between dictations and must be safe to call from several threads.
class TextFormatter {
public:
  virtual ~TextFormatter() = default;
  // Names the formatter in log lines.
  virtual std::string_view name() const = 0;
  virtual Result<std::string> format(std::string_view text, const FormatContext& context) const = 0;
};

}  // namespace murla::text
