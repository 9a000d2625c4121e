/*
 * Tests how the update library reads release manifests, RFC 3339 dates, addresses, this build's
 * target, package file names and the `.update-tree` marker. Each test calls a free parser or
 * formatter and checks either the fields it returns or that it refuses malformed input. Every
 * refused manifest must also count as a configuration error.
 */
#include <gtest/gtest.h>

#include "murla/update/manifest.hpp"
#include "murla/update/tree_marker.hpp"

using namespace murla::update;

TEST(Manifest, ReadsTheReleaseAndItsPlatforms) {
  // The manifest keeps the version as written, with its leading "v", in version_text, while
  // version holds the parsed form, which prints without it.
  auto m = parse_manifest(R"({"version":"v0.4.0","notes":"Nytt","pub_date":"2025-01-31T12:00:00.25+01:00",
    "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"},
                 "windows-x86_64":{"url":"https://h/p.exe","signature":"c2lnMg=="}}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version_text, "v0.4.0");
  EXPECT_EQ(m->version.to_string(), "0.4.0");
  EXPECT_EQ(m->notes, "Nytt");
  EXPECT_EQ(m->pub_date, "2025-01-31T12:00:00.25+01:00");
  ASSERT_EQ(m->platforms.size(), 2u);
  EXPECT_EQ(m->platforms.at("windows-x86_64").url, "https://h/p.exe");
  EXPECT_EQ(m->platforms.at("windows-x86_64").signature, "c2lnMg==");

  // A null notes and an absent pub_date become empty optionals rather than errors, and an empty
  // platforms object is accepted.
  auto bare = parse_manifest(R"({"version":"1.0.0","notes":null,"platforms":{}})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(Manifest, WrongShapesAreJsonErrorsAndBadVersionsVersionErrors) {
  struct Case {
    const char* text;
    ErrorKind kind;
  };
  // Every shape fault is a Json error: cut-short text, a non-object, a missing or non-string
  // version, missing or non-object platforms, a platform without its signature, or a pub_date that
  // is not RFC 3339. Only a two-part version, which is well-formed JSON, is a Version error.
  const Case cases[] = {
      {"{\"version\":\"1.0.0\",", ErrorKind::Json},
      {"[]", ErrorKind::Json},
      {R"({"platforms":{}})", ErrorKind::Json},
      {R"({"version":1,"platforms":{}})", ErrorKind::Json},
      {R"({"version":"1.0.0"})", ErrorKind::Json},
      {R"({"version":"1.0.0","platforms":[]})", ErrorKind::Json},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", ErrorKind::Json},
      {R"({"version":"1.0.0","pub_date":"yesterday","platforms":{}})", ErrorKind::Json},
      {R"({"version":"1.0","platforms":{}})", ErrorKind::Version},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind, c.kind) << c.text << ": " << m.error().message;
    // Both kinds must count as configuration errors.
    EXPECT_TRUE(is_config_error(m.error()));
  }
}

TEST(Manifest, Rfc3339Dates) {
  // Accepted forms include a lowercase t and z, a leap second of 60, fractional seconds and a
  // signed offset with a colon.
  for (const char* ok : {"2025-01-31T12:00:00Z", "2025-01-31t12:00:00z", "2025-12-31T23:59:60.123-05:30"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  // Refused: a date alone, month 13, no zone, an offset without a colon, a dot with no digits
  // after it, and hour 24.
  for (const char* bad : {"2025-01-31", "2025-13-01T00:00:00Z", "2025-01-31T12:00:00", "2025-01-31T12:00:00+0100",
                          "2025-01-31T12:00:00.Z", "2025-01-31T24:00:00Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

TEST(Manifest, Addresses) {
  // The scheme is lowercased, the user part is left out of host, and the port is read as a number.
  auto u = parse_url("HTTPS://user@example.org:8443/a/latest.json?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.org");
  EXPECT_EQ(u->port, 8443);
  // An IPv6 host keeps its brackets.
  EXPECT_EQ(parse_url("https://[::1]:9/x")->host, "[::1]");
  // Refused: no scheme, an empty host, port 0 or above 65535, a port with a letter, a space in the
  // path, a scheme starting with a digit, and a stray bracket.
  for (const char* bad : {"example.org/latest.json", "https://", "https:///x", "https://h:0/", "https://h:99999/",
                          "https://h:8a/", "https://h/a b", "1https://h/", "https://h]/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(Manifest, TargetOfThisBuild) {
  auto target = current_target();
  // On any other build the test only requires that some target is known.
  ASSERT_TRUE(target);
#if defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(*target, "windows-x86_64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(*target, "linux-x86_64");
#endif
}

TEST(Manifest, PackageNamesAndTheCommentThatBindsTheirSignatures) {
  EXPECT_EQ(package_file_name("0.4.0", "linux-x86_64"), "Murla_0.4.0_linux-x86_64.tar.gz");
  // The windows-x86_64 name drops the target and ends in x64-setup.exe, while the Linux name keeps
  // the target and ends in .tar.gz.
  EXPECT_EQ(package_file_name("1.0.0-rc.1", "windows-x86_64"), "Murla_1.0.0-rc.1_x64-setup.exe");
  // The comment is the product, version and package file name joined by spaces, so a signature
  // made with it names exactly one package.
  EXPECT_EQ(release_comment("0.4.0", "windows-x86_64"), "Murla 0.4.0 Murla_0.4.0_x64-setup.exe");
}

TEST(TreeMarker, ListsPlainPathsOfOneRelease) {
  auto m = TreeMarker::parse("version 0.4.0\nfile murla\nfile icons/32x32.png\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.4.0");
  // Parsing sorts the files, so "murla", written first, comes last.
  EXPECT_EQ(m->files, (std::vector<std::string>{"icons/32x32.png", "murla"}));
  EXPECT_TRUE(m->lists("murla"));
  // lists matches whole paths only: "icons" is not listed, although a file under it is.
  EXPECT_FALSE(m->lists("icons"));
  EXPECT_EQ(TreeMarker::parse(m->text())->files, m->files);
  EXPECT_TRUE(TreeMarker::parse("version 0.4.0\n")) << "a release of no files";

  // Refused: an empty text, no version line, a two-part version, a last line without its newline,
  // a line without "file", an empty, absolute, "..", "." or doubled-slash path, a trailing slash,
  // a backslash, the marker itself, a duplicate file, and a second version line.
  for (const char* bad : {"", "0.4.0\n", "version 0.4\nfile murla\n", "version 0.4.0\nfile murla",
                          "version 0.4.0\nmurla\n", "version 0.4.0\nfile \n", "version 0.4.0\nfile /etc/passwd\n",
                          "version 0.4.0\nfile ../murla\n", "version 0.4.0\nfile a/./b\n", "version 0.4.0\nfile a//b\n",
                          "version 0.4.0\nfile a/\n", "version 0.4.0\nfile a\\b\n", "version 0.4.0\nfile .update-tree\n",
                          "version 0.4.0\nfile murla\nfile murla\n", "version 0.4.0\nversion 0.4.0\n"})
    EXPECT_FALSE(TreeMarker::parse(bad)) << bad;
}
