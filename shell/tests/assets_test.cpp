/*
 * Tests content_type_for, which maps a path's extension to a MIME type without regard to case and
 * falls back to application/octet-stream, and asset_bytes, which gives an asset's bytes
 * decompressed only for an exact path whose data decompresses to exactly its recorded size.
 * testing::AssetTable builds the asset lists the lookups run on, and add_with_size records a size
 * other than the text's own. The last test pins the wording of the framework's error messages.
 */
#include <gtest/gtest.h>

#include "murla/shell/shell.hpp"
#include "test_assets.hpp"

namespace murla::shell {
namespace {

TEST(ContentType, ByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BqR9ZsQE.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-BkU5DCrq.css", "text/css"},
      {"/icons/logo.svg", "image/svg+xml"},
      {"/icons/32x32.png", "image/png"},
      {"/data/strings.json", "application/json"},
      {"/fonts/Inter.woff2", "font/woff2"},
      {"/INDEX.HTML", "text/html"},
      {"/assets/app.JS", "text/javascript"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(ContentType, UnknownOrMissingExtensionIsBinary) {
  // An extension must be in the last path segment and not empty: a dotted folder name, a trailing
  // dot and a name that starts with its only dot all count as having none.
  for (std::string_view path : {"/README", "/archive.xyz", "/folder.js/file", "/trailing.", "/.hidden"}) {
    EXPECT_EQ(content_type_for(path), "application/octet-stream") << path;
  }
}

TEST(AssetBytes, ExactPathDecompressed) {
  testing::AssetTable table;
  // The filler makes the page several thousand bytes long, so a long text must come back whole and
  // not just a short one.
  const std::string page = "<!doctype html><title>Murla</title>" + std::string(5000, 'x');
  table.add("/index.html", page);
  table.add("/assets/app.js", "export const a = 1;\n");
  EXPECT_EQ(asset_bytes(table.assets(), "/index.html"), page);
  EXPECT_EQ(asset_bytes(table.assets(), "/assets/app.js"), "export const a = 1;\n");
}

TEST(AssetBytes, OnlyExactPaths) {
  testing::AssetTable table;
  table.add("/index.html", "page");
  // No normalising is done: a missing, doubled or trailing slash, a change of case, a dot segment,
  // a near name and the empty path all miss, although content_type_for ignores case.
  for (std::string_view path : {"index.html", "/", "/index.html/", "/INDEX.html", "/index.htm", "//index.html",
                                "/./index.html", "/assets/../index.html", ""}) {
    EXPECT_EQ(asset_bytes(table.assets(), path), std::nullopt) << path;
  }
}

TEST(AssetBytes, EmptyFile) {
  testing::AssetTable table;
  table.add("/empty.css", "");
  // An empty file is found and gives an empty string, not nullopt.
  EXPECT_EQ(asset_bytes(table.assets(), "/empty.css"), "");
}

TEST(AssetBytes, WrongRecordedSizeOrBrokenDataIsRefused) {
  testing::AssetTable table;
  // The real text is ten bytes, so these sizes are one short and one over: a mismatch either way
  // refuses the asset.
  table.add_with_size("/short.js", "0123456789", 9);
  table.add_with_size("/long.js", "0123456789", 11);
  EXPECT_EQ(asset_bytes(table.assets(), "/short.js"), std::nullopt);
  EXPECT_EQ(asset_bytes(table.assets(), "/long.js"), std::nullopt);

  const std::uint8_t garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  // Bytes that are not valid compressed data, with a recorded size of 4.
  const Asset broken[] = {{"/broken.js", garbage, 4}};
  EXPECT_EQ(asset_bytes(broken, "/broken.js"), std::nullopt);

  auto packed = testing::brotli_compress("a longer text that is cut short");
  // Halving the stream leaves a valid start that ends early; 31 is the text's full length, so only
  // the cut can make it fail.
  packed.resize(packed.size() / 2);
  const Asset truncated[] = {{"/cut.js", packed, 31}};
  EXPECT_EQ(asset_bytes(truncated, "/cut.js"), std::nullopt);
}

TEST(FrameworkErrors, NameWhatWentWrong) {
  EXPECT_EQ(unknown_command("get_sttings").message(), "command get_sttings not found");
  EXPECT_EQ(invalid_argument("save_settings", "settings", "missing field `language` at line 1 column 2").message(),
            "invalid args `settings` for command `save_settings`: missing field `language` at line 1 column 2");
  EXPECT_EQ(state_not_registered("get_status").message(),
            "state not registered for command `get_status`: the program's state is not set up yet");
  EXPECT_EQ(loop_not_running().message(), "the event loop is not running");
}

}  // namespace
}  // namespace murla::shell
