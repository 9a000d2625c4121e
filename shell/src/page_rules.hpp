#pragma once
// Which addresses belong to the program's own pages, which ones the URL opener takes, and the
// script every page gets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "murla/core/error.hpp"

namespace murla::shell::detail {

// The content-security policy of everything served to the pages: their own files only, nothing
// sent or fetched elsewhere, no plugins, frames, forms or base address. Images may also be data:
// addresses (the style sheet draws with them).
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-src 'none'; child-src 'none'; "
    "worker-src 'none'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

// The shell's page script (murla_bridge.js), embedded at build time.
extern const std::string_view bridge_script;

// "murla://localhost/" followed by `page` (a leading slash is dropped).
std::string page_uri(std::string_view page);
// True for addresses served from the embedded assets.
bool is_own_page_uri(std::string_view uri);
// The longest address the URL opener hands on.
inline constexpr std::size_t MAX_OPENABLE_URL = 2048;
// Why the URL opener refuses `url`, or nothing when it takes it. It takes http and https
// addresses with a host and without credentials, and mailto and tel addresses (the scheme in any
// case), of at most MAX_OPENABLE_URL bytes of printable ASCII without blanks, quotes, angle
// brackets, back quotes or backslashes: on Windows the address ends up in a handler's command
// line, where a quote or a blank could add arguments.
std::optional<std::string> url_refusal(std::string_view url);
bool is_openable_url(std::string_view url);
// open_url's check on both platforms: the error names the address, shortened and escaped.
Result<void> check_openable_url(std::string_view url);

// The script injected at document start: the bridge with this window's settings.
std::string page_script(std::string_view label, bool url_opener);

// The script that hands an event to a page's listeners.
std::string event_script(std::string_view event, std::string_view json_payload);

// The text a page's request gets back: "1" and the result's JSON, or "0" and the error text.
std::string reply_text(bool ok, std::string_view payload);

}  // namespace murla::shell::detail
