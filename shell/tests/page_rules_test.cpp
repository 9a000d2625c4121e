#include <gtest/gtest.h>

#include <fmt/format.h>

#include "linux/desktop_entry.hpp"
#include "page_rules.hpp"

namespace murla::shell::detail {
namespace {

TEST(PageRules, OwnPagesAreThoseOfOurSchemeAndHost) {
  EXPECT_EQ(page_uri("index.html"), "murla://localhost/index.html");
  EXPECT_EQ(page_uri("/index.html"), "murla://localhost/index.html");
  EXPECT_TRUE(is_own_page_uri("murla://localhost/index.html"));
  EXPECT_TRUE(is_own_page_uri("murla://localhost/index.html?view=overlay#top"));
  for (std::string_view uri : {"murla://localhost.evil/index.html", "murla://evil/index.html", "http://localhost/",
                               "about:blank", "data:text/html,hi", "murla:/localhost/index.html", ""}) {
    EXPECT_FALSE(is_own_page_uri(uri)) << uri;
  }
}

TEST(PageRules, OpenableUrls) {
  for (std::string_view url : {"https://example.org/a?b#c", "http://127.0.0.1:8080/", "HTTPS://EXAMPLE.ORG",
                               "mailto:hei@example.org", "tel:+4712345678", "https://[::1]:8080/x",
                               "https://example.org/a%20b%22c", "http://my-host_1.example/~kari/"}) {
    EXPECT_FALSE(url_refusal(url)) << url << ": " << url_refusal(url).value_or("");
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  const std::string longest = "https://example.org/" + std::string(MAX_OPENABLE_URL - 20, 'a');
  EXPECT_TRUE(is_openable_url(longest));

  constexpr std::string_view scheme = "only http, https, mailto and tel addresses are opened";
  constexpr std::string_view host = "a web address needs a host";
  constexpr std::string_view malformed = "its host or port is not valid";
  constexpr std::string_view characters = "it holds a blank, a quote, a control character or a character outside ASCII";
  const struct {
    std::string url;
    std::string_view why;
  } refused[] = {
      {"file:///etc/passwd", scheme},
      {"javascript:alert(1)", scheme},
      {"murla://localhost/index.html", scheme},
      {"ftp://example.org/", scheme},
      {"data:text/html,x", scheme},
      {"example.org", scheme},
      {"", scheme},
      {"smb://host/share", scheme},
      {"x-scheme-handler:https://a", scheme},
      {"https:", host},
      {"https://", host},
      {"https:example.org", host},
      {"http:///etc/passwd", host},
      {"http://:80/", host},
      {"https://?q", host},
      {"https://#top", host},
      {"https://[::1/", malformed},
      {"https://exa%6dple.org/", malformed},
      {"https://example.org:8o/", malformed},
      {"https://example.org:123456/", malformed},
      {"mailto:", "the address is empty"},
      {"tel:", "the address is empty"},
      {"https://user:secret@example.org/", "it carries credentials"},
      {"https://user@example.org/", "it carries credentials"},
      {"https://example.org/a b", characters},
      {"https://example.org/\"onload=x", characters},
      {"https://example.org/it's", characters},
      {"https://example.org/<b>", characters},
      {"https://example.org/`id`", characters},
      {"https://example.org\\@evil.example/", characters},
      {"https://exa\tmple.org/", characters},
      {"https://example.org/\n", characters},
      {"https://example.org/\x7f", characters},
      {std::string("https://example.org/\0x", 22), characters},
      {"https://example.org/\xc3\xa6\xc3\xb8\xc3\xa5", characters},
      {"mailto:\"a\"@example.org", characters},
      {"tel:12 34", characters},
      {longest + "a", "longer than 2048 bytes"},
      {"https://example.org/" + std::string(100'000, 'a'), "longer than 2048 bytes"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(url_refusal(c.url).value_or("(taken)"), c.why) << c.url;
    EXPECT_FALSE(is_openable_url(c.url)) << c.url;
  }
}

TEST(PageRules, ARefusedAddressIsShownShortAndEscaped) {
  EXPECT_EQ(check_openable_url("https://example.org/").has_value(), true);
  EXPECT_EQ(check_openable_url("ftp://x/").error().message(),
            "refusing to open ftp://x/: only http, https, mailto and tel addresses are opened");
  EXPECT_EQ(check_openable_url("https://a/\r\nX\"").error().message(),
            "refusing to open https://a/\\x0d\\x0aX\": it holds a blank, a quote, a control character or a "
            "character outside ASCII");
  const std::string huge = "https://example.org/" + std::string(100'000, 'a');
  EXPECT_EQ(check_openable_url(huge).error().message(),
            fmt::format("refusing to open {}…: longer than 2048 bytes", huge.substr(0, 200)));
}

TEST(PageRules, EventPayloadTravelsAsAString) {
  EXPECT_EQ(event_script("status", R"({"kind":"idle"})"),
            R"(window.__murla_dispatch__ && window.__murla_dispatch__("status", "{\"kind\":\"idle\"}");)");
  // Text that is not JSON cannot break out of the string.
  EXPECT_EQ(event_script("x", "1); alert(2"), R"(window.__murla_dispatch__ && window.__murla_dispatch__("x", "1); alert(2");)");
  // A script is UTF-8: bytes that are not (a cut character, a stray byte) become U+FFFD.
  EXPECT_EQ(event_script("x\xff", "\"a\xc3\" \"\xe2\x80\" \"\xf0\x9f\x98\x80\xed\xa0\x80\""),
            "window.__murla_dispatch__ && window.__murla_dispatch__(\"x\ufffd\", "
            "\"\\\"a\ufffd\\\" \\\"\ufffd\\\" \\\"\U0001F600\ufffd\ufffd\ufffd\\\"\");");
}

TEST(PageRules, PageScriptCarriesTheWindowsSettingsBeforeTheBridge) {
  const std::string script = page_script("overlay", true);
  EXPECT_TRUE(script.starts_with(R"(window.__murlaBridgeConfig = {"label":"overlay","urlOpener":true};)")) << script;
  EXPECT_NE(script.find(bridge_script), std::string::npos);
  EXPECT_NE(bridge_script.find("window.murla"), std::string_view::npos);
  EXPECT_TRUE(page_script("a\"b", false).starts_with(R"(window.__murlaBridgeConfig = {"label":"a\"b","urlOpener":false};)"));
}

TEST(DesktopEntry, ExecValueQuotesForBothLevels) {
  EXPECT_EQ(desktop_exec_value("/usr/bin/murla"), R"("/usr/bin/murla")");
  EXPECT_EQ(desktop_exec_value("/opt/My Apps/murla"), R"("/opt/My Apps/murla")");
  // '$' -> '\$' on the command line, then the backslash doubled for the string: '\\$'.
  EXPECT_EQ(desktop_exec_value("/a$b/`c`/d\"e"), R"("/a\\$b/\\`c\\`/d\\"e")");
  EXPECT_EQ(desktop_exec_value("/a\\b"), R"("/a\\\\b")");
  EXPECT_EQ(desktop_exec_value("/100%/murla"), R"("/100%%/murla")");
}

TEST(DesktopEntry, Entry) {
  EXPECT_EQ(autostart_entry("Murla", "/usr/bin/murla"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Murla\nExec=\"/usr/bin/murla\"\n"
            "Terminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_NE(autostart_entry("Mur\nla", "/x").find("Name=Mur la\n"), std::string::npos);
}

}  // namespace
}  // namespace murla::shell::detail
