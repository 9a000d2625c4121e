// The URL opener: the desktop's default handler for web, mail and phone addresses.
#include <gio/gio.h>

#include "linux/backend.hpp"
#include "murla/core/log.hpp"
#include "page_rules.hpp"

namespace murla::shell {

Result<void> open_url(std::string_view url) {
  if (auto refused = detail::check_openable_url(url); !refused) return refused;
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    Error failure(fmt::format("cannot open {}: {}", url, error ? error->message : "no handler"));
    if (error) g_error_free(error);
    return std::unexpected(failure);
  }
  return {};
}

namespace detail {

void open_url_from_page(std::string_view url) {
  if (auto opened = open_url(url); !opened) log::get("murla_shell::url_opener")->warn("{}", opened.error().message());
}

}  // namespace detail
}  // namespace murla::shell
