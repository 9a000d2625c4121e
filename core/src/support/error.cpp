#include "murla/core/error.hpp"

#ifdef _WIN32
#include "murla/core/windows/utf16.hpp"
#endif

namespace murla {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

std::string os_error_text(const std::error_code& ec) {
#ifdef _WIN32
  // The system's own text, in UTF-8 (the C++ library's goes through the ANSI code page).
  if (ec.category() == std::system_category()) {
    std::string message = windows::system_message(static_cast<unsigned long>(ec.value()));
    if (!message.empty()) return fmt::format("{} (os error {})", message, ec.value());
  }
#endif
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace murla
