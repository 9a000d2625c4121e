/*
 * Maps the pages' own origin onto the embedded assets, and reads and writes the text messages
 * between a page and the program. An address counts as the program's own only when PAGE_ORIGIN, in
 * any letter case, is followed by nothing or by "/", "?" or "#". asset_path and web_response build
 * on that check, so any other address gets a 404. Page messages start with a one-letter kind, and
 * commands add an id and a colon; replies echo that id so the page can match them.
 */
#include "windows/web_origin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "page_rules.hpp"

namespace murla::shell::detail {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::string page_address(std::string_view page) {
  if (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}", PAGE_ORIGIN, page);
}

bool is_own_address(std::string_view uri) {
  if (!starts_with_nocase(uri, PAGE_ORIGIN)) return false;
  // The host ends here: "https://murla.localhost.example/" is someone else's.
  const std::string_view rest = uri.substr(PAGE_ORIGIN.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool navigation_allowed(std::string_view uri) {
  return is_own_address(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

std::optional<std::string> asset_path(std::string_view uri) {
  if (!is_own_address(uri)) return std::nullopt;
  std::string_view path = uri.substr(PAGE_ORIGIN.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::string("/");
  return std::string(path);
}

WebResponse web_response(std::span<const Asset> assets, std::string_view uri) {
  WebResponse response;
  const auto path = asset_path(uri);
  std::optional<std::string> bytes;
  if (path) bytes = asset_bytes(assets, *path);
  // A foreign address and a path with no asset both get the 404, which still carries the content
  // security policy.
  if (!bytes) {
    response.status = 404;
    response.reason = "Not Found";
    response.headers = fmt::format("Content-Type: text/plain\r\nContent-Security-Policy: {}", CONTENT_SECURITY_POLICY);
    response.body = "not found";
    return response;
  }
  response.status = 200;
  response.reason = "OK";
  // The program's own files change only with the program: nothing is kept between runs.
  response.headers = fmt::format("Content-Type: {}\r\nCache-Control: no-store\r\nContent-Security-Policy: {}",
                                 content_type_for(*path), CONTENT_SECURITY_POLICY);
  response.body = std::move(*bytes);
  return response;
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  if (text.empty()) return std::nullopt;
  PageMessage message;
  if (text.front() == 'o') {
    message.kind = PageMessage::Kind::OpenUrl;
    message.body = std::string(text.substr(1));
    return message;
  }
  if (text.front() != 'i') return std::nullopt;
  const auto colon = text.find(':');
  // colon < 2 refuses "i:" with no digits. from_chars must consume every character up to the
  // colon, so "i12:{}" gives id 12 and body "{}", while "i-1:" and "i1x:" are refused.
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  const char* first = text.data() + 1;
  const char* last = text.data() + colon;
  auto [end, ec] = std::from_chars(first, last, message.id);
  if (ec != std::errc() || end != last) return std::nullopt;
  message.kind = PageMessage::Kind::Invoke;
  message.body = std::string(text.substr(colon + 1));
  return message;
}

std::string reply_message(std::uint64_t id, bool ok, std::string_view payload) {
  return fmt::format("{}:{}", id, reply_text(ok, payload));
}

std::string webview2_page_script(std::string_view label, bool url_opener) {
  return fmt::format("{}\n{}\ndelete window.webkit;\n", webview2_channel_script, page_script(label, url_opener));
}

}  // namespace murla::shell::detail
