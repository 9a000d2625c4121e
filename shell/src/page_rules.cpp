#include "page_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "murla/core/json.hpp"
#include "murla/shell/shell.hpp"

namespace murla::shell::detail {
namespace {

std::string origin_prefix() { return fmt::format("{}://localhost/", ASSET_SCHEME); }

}  // namespace

std::string page_uri(std::string_view page) {
  if (page.starts_with('/')) page.remove_prefix(1);
  return origin_prefix() + std::string(page);
}

bool is_own_page_uri(std::string_view uri) { return uri.starts_with(origin_prefix()); }

bool is_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static constexpr std::array<std::string_view, 4> allowed{"http", "https", "mailto", "tel"};
  if (std::ranges::find(allowed, scheme) == allowed.end()) return false;
  // Web addresses need a host; a bare "https:" opens nothing useful.
  if (scheme.starts_with("http")) return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
  return url.size() > colon + 1;
}

std::string page_script(std::string_view label, bool url_opener) {
  json::Value config = json::Value::object();
  config["label"] = std::string(label);
  config["urlOpener"] = url_opener;
  return fmt::format("window.__murlaBridgeConfig = {};\n{}", json::compact(config), bridge_script);
}

std::string event_script(std::string_view event, std::string_view json_payload) {
  // The payload travels as a string and is parsed in the page, so text that is not JSON can
  // never run as script.
  return fmt::format("window.__murla_dispatch__ && window.__murla_dispatch__({}, {});", json::quote(event),
                     json::quote(json_payload));
}

std::string reply_text(bool ok, std::string_view payload) {
  std::string text(ok ? "1" : "0");
  text += payload;
  return text;
}

}  // namespace murla::shell::detail
