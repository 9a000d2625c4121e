#pragma once
// Which addresses belong to the program's own pages, which ones the URL opener takes, and the
// script every page gets.

#include <string>
#include <string_view>

namespace murla::shell::detail {

// The shell's page script (murla_bridge.js), embedded at build time.
extern const std::string_view bridge_script;

// "murla://localhost/" followed by `page` (a leading slash is dropped).
std::string page_uri(std::string_view page);
// True for addresses served from the embedded assets.
bool is_own_page_uri(std::string_view uri);
// True for http, https, mailto and tel addresses (the scheme in any case).
bool is_openable_url(std::string_view url);

// The script injected at document start: the bridge with this window's settings.
std::string page_script(std::string_view label, bool url_opener);

// The script that hands an event to a page's listeners.
std::string event_script(std::string_view event, std::string_view json_payload);

// The text a page's request gets back: "1" and the result's JSON, or "0" and the error text.
std::string reply_text(bool ok, std::string_view payload);

}  // namespace murla::shell::detail
