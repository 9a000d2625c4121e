#include <gtest/gtest.h>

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
                               "mailto:hei@example.org", "tel:+4712345678"}) {
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "murla://localhost/index.html",
                               "ftp://example.org/", "data:text/html,x", "https:", "https://", "mailto:", "example.org",
                               "", "smb://host/share", "x-scheme-handler:https://a"}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
}

TEST(PageRules, EventPayloadTravelsAsAString) {
  EXPECT_EQ(event_script("status", R"({"kind":"idle"})"),
            R"(window.__murla_dispatch__ && window.__murla_dispatch__("status", "{\"kind\":\"idle\"}");)");
  // Text that is not JSON cannot break out of the string.
  EXPECT_EQ(event_script("x", "1); alert(2"), R"(window.__murla_dispatch__ && window.__murla_dispatch__("x", "1); alert(2");)");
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
