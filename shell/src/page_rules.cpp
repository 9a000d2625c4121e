/*
 * Builds and checks the strings that pass between the program and its pages: addresses of its own
 * pages, the reason the URL opener refuses an address, and the scripts and reply text sent to a
 * page. url_refusal is the single check; is_openable_url and check_openable_url both call it, and
 * the latter also formats the reason with a shortened, escaped copy of the address. Text placed in
 * scripts first goes through well_formed, so any bytes reach the page as valid UTF-8 inside a JSON
 * string.
 */
#include "page_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "murla/core/json.hpp"
#include "murla/core/text/unicode.hpp"
#include "murla/shell/shell.hpp"

namespace murla::shell::detail {
namespace {

std::string origin_prefix() { return fmt::format("{}://localhost/", ASSET_SCHEME); }

// A script is UTF-8 text: WebKitGTK drops a script that is not, and the event with it. Each
// ill-formed sequence becomes U+FFFD.
std::string well_formed(std::string_view text) {
  // Valid text is returned unchanged; the character-by-character rebuild runs only for ill-formed
  // input.
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = text::decode_char(text, pos);
    text::append_utf8(out, c.value);
    pos += c.size;
  }
  return out;
}

}  // namespace

std::string page_uri(std::string_view page) {
  // "/index.html" and "index.html" give the same address.
  if (page.starts_with('/')) page.remove_prefix(1);
  return origin_prefix() + std::string(page);
}

// The trailing slash in the prefix keeps an address whose host merely begins with "localhost" from
// matching.
bool is_own_page_uri(std::string_view uri) { return uri.starts_with(origin_prefix()); }

std::optional<std::string> url_refusal(std::string_view url) {
  if (url.size() > MAX_OPENABLE_URL) return fmt::format("longer than {} bytes", MAX_OPENABLE_URL);
  constexpr std::string_view unsafe = "\"'<>`\\";
  for (unsigned char c : url) {
    // The range checks catch the space, control characters, DEL and every byte outside ASCII; the
    // set adds the quotes and brackets.
    if (c <= 0x20 || c >= 0x7f || unsafe.find(static_cast<char>(c)) != std::string_view::npos)
      return "it holds a blank, a quote, a control character or a character outside ASCII";
  }
  const auto colon = url.find(':');
  // Without a colon the scheme is empty, and the check below refuses it.
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static constexpr std::array<std::string_view, 4> allowed{"http", "https", "mailto", "tel"};
  // The scheme was lowercased, so "HTTPS:" and "Mailto:" are taken like their lowercase forms.
  if (colon == std::string_view::npos || std::ranges::find(allowed, scheme) == allowed.end())
    return "only http, https, mailto and tel addresses are opened";
  const std::string_view rest = url.substr(colon + 1);
  // mailto and tel need only something after the colon: "tel:" is refused, "tel:123" is taken.
  if (!scheme.starts_with("http")) {
    if (rest.empty()) return "the address is empty";
    return std::nullopt;
  }

  if (!rest.starts_with("//")) return "a web address needs a host";
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (authority.find('@') != std::string_view::npos) return "it carries credentials";
  std::string_view host = authority, port;
  bool valid = true;
  // A bracketed literal may hold only hex digits, colons and dots; anything after ']' must be a
  // ':' and a port.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    valid = close != std::string_view::npos &&
            host.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    if (valid) {
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      valid = port.empty() || port.starts_with(':');
      if (!port.empty()) port.remove_prefix(1);
    }
  } else {
    // Only the first colon splits: in "a:1:2" the port is "1:2", which fails the parse check
    // below.
    const auto port_colon = host.find(':');
    if (port_colon != std::string_view::npos) {
      port = host.substr(port_colon + 1);
      host = host.substr(0, port_colon);
    }
    valid = host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~") ==
            std::string_view::npos;
  }
  if (valid && host.empty()) return "a web address needs a host";
  if (valid && !port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars must consume the whole port; ":99999" has five digits but is above 65535 and is
    // refused.
    valid = ec == std::errc() && end == port.data() + port.size() && port.size() <= 5 && value <= 65535;
  }
  if (!valid) return "its host or port is not valid";
  return std::nullopt;
}

bool is_openable_url(std::string_view url) { return !url_refusal(url); }

Result<void> check_openable_url(std::string_view url) {
  const auto why = url_refusal(url);
  if (!why) return {};
  // The address goes into a log line: short, and nothing in it that could end or fake a line.
  constexpr std::size_t shown_bytes = 200;
  std::string shown;
  for (unsigned char c : url.substr(0, shown_bytes)) {
    // An overlong address is refused on its length before its characters are checked, so the shown
    // prefix may still hold such bytes; a newline becomes "\x0a".
    if (c < 0x20 || c >= 0x7f) shown += fmt::format("\\x{:02x}", c);
    else shown += static_cast<char>(c);
  }
  if (url.size() > shown_bytes) shown += "…";
  return std::unexpected(Error(fmt::format("refusing to open {}: {}", shown, *why)));
}

std::string page_script(std::string_view label, bool url_opener) {
  json::Value config = json::Value::object();
  config["label"] = std::string(label);
  config["urlOpener"] = url_opener;
  // The settings assignment comes first in the script, so they already exist when the bridge's
  // code runs.
  return fmt::format("window.__murlaBridgeConfig = {};\n{}", json::compact(config), bridge_script);
}

std::string event_script(std::string_view event, std::string_view json_payload) {
  // The payload travels as a string and is parsed in the page, so text that is not JSON can
  // never run as script.
  return fmt::format("window.__murla_dispatch__ && window.__murla_dispatch__({}, {});", json::quote(well_formed(event)),
                     json::quote(well_formed(json_payload)));
}

std::string reply_text(bool ok, std::string_view payload) {
  // reply_text(false, "boom") gives "0boom".
  std::string text(ok ? "1" : "0");
  text += payload;
  return text;
}

}  // namespace murla::shell::detail
