#pragma once
// What the WebView2 pages are served from and how they talk to the program, without any COM:
// the pages' own origin, the answer to a request for an embedded file, and the text form of the
// messages between a page and the program.
//
// WebView2 serves no scheme of a program's own without registering it up front, so the pages
// live under a host name that never reaches the network: every request for it is answered from
// the embedded assets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "murla/shell/shell.hpp"

namespace murla::shell::detail {

inline constexpr std::string_view PAGE_ORIGIN = "https://murla.localhost";

// The WebView2 page script: the channel over chrome.webview, embedded at build time.
extern const std::string_view webview2_channel_script;

// PAGE_ORIGIN + "/" + `page` (a leading slash is dropped).
std::string page_address(std::string_view page);
// True for addresses of the pages' own origin (scheme and host in any case).
bool is_own_address(std::string_view uri);
// Where a page may go: its own origin and the blank frames that take the page's origin.
bool navigation_allowed(std::string_view uri);
// The request path of an own address ("/assets/x.js"), without query or fragment.
std::optional<std::string> asset_path(std::string_view uri);

struct WebResponse {
  int status = 404;
  std::string reason;
  std::string headers;  // "Name: value" lines joined by CRLF
  std::string body;
};

// The answer to a page's request for `uri`: the decompressed asset, or 404 for what is not one.
WebResponse web_response(std::span<const Asset> assets, std::string_view uri);

// A page's message: "i<id>:<request JSON>" asks a command, "o<url>" asks the URL opener.
struct PageMessage {
  enum class Kind { Invoke, OpenUrl };
  Kind kind = Kind::Invoke;
  std::uint64_t id = 0;
  std::string body;
};
std::optional<PageMessage> parse_page_message(std::string_view text);

// The answer to request `id`: "<id>:" followed by the reply text of the page script.
std::string reply_message(std::uint64_t id, bool ok, std::string_view payload);

// The script every WebView2 page gets at document creation: the channel, then the page script
// with this window's settings.
std::string webview2_page_script(std::string_view label, bool url_opener);

}  // namespace murla::shell::detail
