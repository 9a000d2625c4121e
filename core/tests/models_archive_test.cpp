#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "murla/core/fs.hpp"
#include "murla/core/models/archive.hpp"
#include "temp_dir.hpp"
#include "test_archive.hpp"

namespace fs = std::filesystem;
using murla::models::extract_archive;
using murla::test::ArchiveEntry;
using murla::test::ArchiveFormat;
using murla::test::TempDir;
using Type = ArchiveEntry::Type;

namespace {

std::string read(const fs::path& p) { return murla::read_file(p).value_or("<missing>"); }

#ifdef _WIN32
// An entry's name, UTF-8 as stored, as the path Windows writes it to.
fs::path entry_path(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }
#else
fs::path entry_path(const std::string& name) { return fs::path(name); }  // the bytes as stored
#endif

// Every link under `dest` resolves to a place inside it (or to nothing at all).
void expect_links_stay_inside(const fs::path& dest) {
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::error_code missing;
    const fs::path resolved = fs::weakly_canonical(it->path(), missing);
    if (missing) continue;
    const auto rel = resolved.lexically_relative(root);
    EXPECT_TRUE(!rel.empty() && *rel.begin() != "..") << it->path() << " leads to " << resolved;
  }
}

// Bytes of all regular files under `dest`.
std::uintmax_t bytes_under(const fs::path& dest) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) n += it->file_size();
  return n;
}

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

}  // namespace

TEST(ExtractArchive, UnpacksZipAndTarGzOverWhatIsThere) {
  for (auto [format, name] : {std::pair{ArchiveFormat::zip, "b1.zip"}, std::pair{ArchiveFormat::tar_gz, "b1.tar.gz"}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path dest = dir / "b1";
    fs::create_directories(dest / "rel");
    dir.file("b1/rel/old.txt", "from an earlier unpack");
    dir.file("b1/keep.txt", "stays");
    const std::string long_name = "rel/" + std::string(120, 'l') + "/" + "æøå-" + std::string(90, 'n') + ".txt";
    std::vector<ArchiveEntry> entries = {
        {Type::folder, "rel/", "", 0755},
        {Type::file, "rel/llama-server", "#!/bin/sh\nexit 0\n", 0755},
        {Type::file, "rel/lib/libggml.so.1", "library", 0644},
        {Type::file, "rel/old.txt", "new", 0644},
        {Type::file, long_name, std::string(200'000, 'x'), 0644},
    };
    // Links on Windows need a privilege (or developer mode) the tests cannot count on.
    if (!WINDOWS) entries.push_back({Type::symlink, "rel/lib/libggml.so", "libggml.so.1", 0777});
    murla::test::write_archive(dir / name, format, entries);

    auto r = extract_archive(dir / name, dest);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(read(dest / "rel/llama-server"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(read(dest / "rel/lib/libggml.so.1"), "library");
    if (!WINDOWS) {
      EXPECT_NE(fs::status(dest / "rel/llama-server").permissions() & fs::perms::owner_exec, fs::perms::none);
      EXPECT_EQ(read(dest / "rel/lib/libggml.so"), "library");  // through the link inside
      EXPECT_TRUE(fs::is_symlink(dest / "rel/lib/libggml.so"));
    }
    EXPECT_EQ(read(dest / fs::path(std::u8string(long_name.begin(), long_name.end()))), std::string(200'000, 'x'));
    EXPECT_EQ(read(dest / "rel/old.txt"), "new");
    EXPECT_EQ(read(dest / "keep.txt"), "stays");
  }
}

TEST(ExtractArchive, RefusesEntriesThatLeaveTheDestination) {
  TempDir dir;
  const fs::path outside = dir / "outside.txt";
  dir.file("secret.txt", "not for the archive");
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    bool tar_only = false;  // ZIP has no hard links
  };
  std::vector<Case> cases = {
      {"climbs out", {{Type::file, "ok.txt", "fine"}, {Type::file, "sub/../../outside.txt", "evil"}}},
      {"absolute", {{Type::file, outside.string(), "evil"}}},
      {"relative link out", {{Type::symlink, "sub/escape", "../../"}, {Type::file, "sub/escape/outside.txt", "evil"}}},
      {"absolute link", {{Type::symlink, "escape", dir.path().string()}, {Type::file, "escape/outside.txt", "evil"}}},
      // Each link stays inside when read alone; through the ones before it, x is the parent.
      {"link through an earlier link", {{Type::symlink, "y", "."}, {Type::symlink, "x", "y/.."}, {Type::symlink, "z", "x/.."}}},
      // z is checked while x is no link yet; x becomes one afterwards.
      {"link through a later link", {{Type::symlink, "z", "x/.."}, {Type::symlink, "y", "."}, {Type::symlink, "x", "y"}}},
      {"hard link through links",
       {{Type::symlink, "y", "."}, {Type::symlink, "x", "y/.."}, {Type::hardlink, "escape", "x/secret.txt"}}, true},
      {"hard link climbs out", {{Type::hardlink, "escape", "../secret.txt"}}, true},
  };
  if (WINDOWS) {
    // Names that only Windows reads as leading elsewhere.
    const std::string drive_relative = outside.root_name().string() + "outside.txt";
    cases.push_back({"backslashes climb out", {{Type::file, "sub\\..\\..\\outside.txt", "evil"}}});
    cases.push_back({"drive letter", {{Type::file, drive_relative, "evil"}}});
    cases.push_back({"drive letter later on", {{Type::file, "sub/" + drive_relative, "evil"}}});
    cases.push_back({"link to a drive", {{Type::symlink, "escape", outside.root_name().string()}}});
    // Device names, with any extension and in any case, open the device instead of a file.
    for (const char* device : {"NUL", "nul.txt", "sub/Aux.json", "CON", "PRN.tar.gz", "COM1", "com9.log", "LPT1",
                               "lpt5.dll", "NUL .txt", "CONIN$"})
      cases.push_back({"device name", {{Type::file, device, "evil"}}});
    // Windows drops trailing dots and blanks, so these are not the names they seem.
    cases.push_back({"trailing dot", {{Type::file, "sub./x.txt", "evil"}}});
    cases.push_back({"trailing blank", {{Type::file, "x.txt ", "evil"}}});
  }
  for (const auto& c : cases) {
    for (auto [format, name] : {std::pair{ArchiveFormat::zip, "x.zip"}, std::pair{ArchiveFormat::tar_gz, "x.tar.gz"}}) {
      if (c.tar_only && format == ArchiveFormat::zip) continue;
      SCOPED_TRACE(std::string(c.what) + " (" + c.entries.back().name + ") in " + name);
      const fs::path dest = dir / "dest";
      fs::remove_all(dest);
      fs::create_directories(dest);
      murla::test::write_archive(dir / name, format, c.entries);
      auto r = extract_archive(dir / name, dest);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
      EXPECT_FALSE(fs::exists(outside));
      EXPECT_FALSE(fs::exists(dir / "escape"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "escape")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "sub/escape")));
      expect_links_stay_inside(dest);
    }
  }
}

TEST(ExtractArchive, RefusesEntriesThatAreNotFilesFoldersOrLinks) {
  // Once made, a FIFO blocks whoever opens it; a device node (made when running as root) is the
  // device itself.
  for (Type type : {Type::fifo, Type::device}) {
    for (auto [format, name] : {std::pair{ArchiveFormat::zip, "x.zip"}, std::pair{ArchiveFormat::tar_gz, "x.tar.gz"}}) {
      SCOPED_TRACE(std::string(type == Type::fifo ? "FIFO" : "device") + " in " + name);
      TempDir dir;
      murla::test::write_archive(dir / name, format, {{Type::file, "ok.txt", "fine"}, {type, "node", "", 0666}});
      auto r = extract_archive(dir / name, dir / "dest");
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dest/node")));
    }
  }
}

TEST(ExtractArchive, RefusesDamagedOrOverlappingZipEntries) {
  using murla::test::ZipRecord;
  const std::string zeros(1 << 20, '\0');
  struct Case {
    const char* what;
    std::vector<ZipRecord> records;
    std::uintmax_t most_written;  // the unpack stops before writing more than this
  };
  std::vector<Case> cases = {
      {"bad CRC-32", {{"a.txt", "hello", 0100644, false, {}, 0x12345678}}, 5},
      {"bad CRC-32, deflated", {{"a.bin", zeros, 0100644, true, {}, 0x12345678}}, zeros.size()},
      {"longer than declared", {{"a.bin", std::string(4096, 'x'), 0100644, false, 10}}, 10},
      {"longer than declared, deflated", {{"a.bin", zeros, 0100644, true, 10}}, 10},
      {"shorter than declared", {{"a.txt", "hello", 0100644, false, 1000}}, 5},
      // 300 bytes that declare 4 GiB.
      {"declares 4 GiB", {{"a.bin", std::string(100, 'x'), 0100644, true, 0xfffffff0u}}, 100},
  };
  // Stored data said to reach into the next record, or past the directory's start.
  cases.push_back({"runs into the next record",
                   {{"a.txt", std::string(100, 'a'), 0100644, false, {}, {}, -1, 150}, {"b.txt", "bbbb"}}, 0});
  cases.push_back({"runs into the directory", {{"a.txt", std::string(100, 'a'), 0100644, false, {}, {}, -1, 1000}}, 0});
  // The compressed data stops before its end: zlib runs out of input with output still to come.
  cases.push_back({"compressed data cut short", {{"a.bin", zeros, 0100644, true, {}, {}, -1, 100}}, zeros.size()});
  // Many names for one local record: unpacked, the archive would be many times its size.
  Case shared{"names sharing one record", {{"0.bin", zeros, 0100644, true}}, 0};
  for (int i = 1; i < 50; ++i) shared.records.push_back({std::to_string(i) + ".bin", "", 0100644, false, {}, {}, 0});
  cases.push_back(shared);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    murla::test::write_zip(dir / "x.zip", c.records);
    auto r = extract_archive(dir / "x.zip", dir / "dest");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_LE(bytes_under(dir / "dest"), c.most_written);
  }
}

TEST(ExtractArchive, HandMadeArchives) {
  namespace detail = murla::test::archive_detail;
  using Files = std::vector<std::pair<std::string, std::string>>;  // name, content or "<missing>"
  auto entry = [](const std::string& name, char type, const std::string& body, const std::string& link = "",
                  std::size_t declared = std::string::npos) {
    std::string t = detail::tar_header(name, type, declared == std::string::npos ? body.size() : declared, 0644, link);
    detail::tar_body(t, body);
    return t;
  };
  const std::string end(1024, '\0');
  auto gz = [](const std::string& tar) { return detail::deflate_all(tar, MAX_WBITS + 16); };
  // The gzip stream of a good archive with its end changed: the trailer is its last 8 bytes,
  // the CRC-32 and then the length of the data.
  const std::string good = gz(entry("a.txt", '0', "hello") + end);
  auto changed = [&](std::size_t from_end, std::size_t cut) {
    std::string bytes = good.substr(0, good.size() - cut);
    if (from_end > 0) bytes[good.size() - from_end] ^= 0x01;
    return bytes;
  };
  std::string damaged_header = entry("b.txt", '0', "world");
  damaged_header[0] ^= 0x01;  // the name no longer matches the header's checksum
  // A record is held whole while it is read, so its length is bounded; real ones are short.
  const std::string big(2 << 20, 'x');

  auto zip = [](const std::vector<murla::test::ZipRecord>& records) { return detail::zip_bytes(records); };
  // A tar header as written before the ustar format: without its magic.
  auto old_style = [](std::string header) {
    std::memset(header.data() + 257, 0, 8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char ch : header) sum += static_cast<unsigned char>(ch);
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    return header;
  };
  // A sparse file in the pax form GNU tar writes: the real name and length in the extended
  // header, a stand-in name in the tar header, and the map of data blocks ahead of the data.
  const std::string sparse_map = "1\n1024\n5\n" + std::string(512 - 9, '\0');
  const std::string sparse =
      entry("PaxHeaders/s.bin", 'x',
            detail::pax_record("GNU.sparse.major", "1") + detail::pax_record("GNU.sparse.minor", "0") +
                detail::pax_record("GNU.sparse.name", "s.bin") + detail::pax_record("GNU.sparse.realsize", "2048")) +
      entry("GNUSparseFile.0/s.bin", '0', sparse_map + "hello");
  const std::string zeros(65'636, '\0');
  // Names as Windows writes them: Latin-1 bytes that are no UTF-8 come out as U+FFFD.
  const std::string replaced = "\xef\xbf\xbd.txt";

  struct Case {
    const char* what;
    std::string archive;
    const char* error;  // a piece of the message ("": any); nullptr when the unpack succeeds
    Files files;
    const char* file = "x.tar.gz";
  };
  const Case cases[] = {
      {"pax header over 1 MiB",
       gz(entry("././@LongLink", 'x', detail::pax_record("comment", big)) + entry("a.txt", '0', "hello") + end), "",
       {{"a.txt", "<missing>"}}},
      {"GNU long name over 1 MiB", gz(entry("././@LongLink", 'L', big) + entry("a.txt", '0', "hello") + end), "",
       {{"a.txt", "<missing>"}}},
      // The tar end blocks come before the gzip end: it is read and checked all the same.
      {"cut by its last byte", changed(0, 1), "compressed data", {}},
      {"no gzip trailer", changed(0, 8), "compressed data", {}},
      {"bad trailer CRC-32", changed(8, 0), "compressed data", {}},
      {"bad trailer length", changed(4, 0), "compressed data", {}},
      {"damaged header", gz(entry("a.txt", '0', "hello") + damaged_header + end), "amaged",
       {{"a.txt", "hello"}, {"b.txt", "<missing>"}}},
      // Only pax gives a hard link a body, which would be written through the link into the file
      // it names. Elsewhere its size is ignored (old writers put the target's size there), so
      // the body is read as the next header.
      {"pax hard link carrying data",
       gz(entry("a.txt", '0', "hello") + entry("PaxHeader", 'x', detail::pax_record("comment", "-")) +
          entry("b.txt", '1', "HELLO", "a.txt") + end),
       "hard link b.txt carries data", {{"a.txt", "hello"}, {"b.txt", "<missing>"}}},
      {"ustar hard link carrying data",
       gz(entry("a.txt", '0', "hello") + entry("b.txt", '1', "HELLO", "a.txt") + end), "amaged",
       {{"a.txt", "hello"}, {"b.txt", "hello"}}},
      {"ustar hard link declaring a size without a body",
       gz(entry("a.txt", '0', "hello") + entry("b.txt", '1', "", "a.txt", 5) + entry("c.txt", '0', "world") + end),
       nullptr, {{"a.txt", "hello"}, {"b.txt", "hello"}, {"c.txt", "world"}}},
      {"hard link to itself", gz(entry("h", '0', "body") + entry("h", '1', "", "h") + end), "hard link to itself",
       {{"h", "body"}}},
      {"hard link to itself by another spelling", gz(entry("d/h", '0', "body") + entry("d/h", '1', "", "d/./h") + end),
       "hard link to itself", {{"d/h", "body"}}},
      // Old writers mark a folder by the slash that ends its name; the size of a folder is no body.
      {"old-style folder", gz(old_style(entry("d/", '\0', "", "", 1)) + entry("d/a.txt", '0', "hello") + end), nullptr,
       {{"d/a.txt", "hello"}}},
      {"folder declaring a size", gz(entry("d", '5', "", "", 1) + entry("d/a.txt", '0', "hello") + end), nullptr,
       {{"d/a.txt", "hello"}}},
      {"file without a name", gz(entry(".", '0', "x") + entry("a.txt", '0', "hello") + end), "no usable name", {}},
      {"same name twice", gz(entry("a.txt", '0', "old") + entry("a.txt", '0', "new") + end), nullptr,
       {{"a.txt", "new"}}},
      {"pax sparse file", gz(sparse + end), WINDOWS ? "sparse file refused: s.bin" : nullptr,
       {{"s.bin", WINDOWS ? "<missing>" : std::string(1024, '\0') + "hello" + std::string(1019, '\0')},
        {"GNUSparseFile.0/s.bin", "<missing>"}}},
      {"names that are no UTF-8", gz(entry("\xe6.txt", '0', "ae") + entry("\xf8.txt", '0', "oe") + end),
       WINDOWS ? "\xf8.txt" : nullptr,
       WINDOWS ? Files{{replaced, "ae"}} : Files{{"\xe6.txt", "ae"}, {"\xf8.txt", "oe"}}},
      {"names that differ in case only", gz(entry("a.txt", '0', "lower") + entry("A.txt", '0', "upper") + end),
       WINDOWS ? "A.txt" : nullptr, WINDOWS ? Files{{"a.txt", "lower"}} : Files{{"a.txt", "lower"}, {"A.txt", "upper"}}},
      // zlib still holds output when the last compressed bytes are read.
      {"deflated zeros past one read", zip({{"zeros.bin", zeros, 0100644, true}, {"b.txt", "b"}}), nullptr,
       {{"zeros.bin", zeros}, {"b.txt", "b"}}, "x.zip"},
      {"deflated zeros past two reads", zip({{"zeros.bin", std::string(131'232, '\0'), 0100644, true}}), nullptr,
       {{"zeros.bin", std::string(131'232, '\0')}}, "x.zip"},
      {"deflated zeros past four reads", zip({{"zeros.bin", std::string(262'304, '\0'), 0100644, true}}), nullptr,
       {{"zeros.bin", std::string(262'304, '\0')}}, "x.zip"},
      {"UTF-8 names", zip({{"\xc3\xa6\xc3\xb8\xc3\xa5.txt", "hei"}, {"b/\xc3\xa5.txt", "du"}}), nullptr,
       {{"\xc3\xa6\xc3\xb8\xc3\xa5.txt", "hei"}, {"b/\xc3\xa5.txt", "du"}}, "x.zip"},
      // Marked as UTF-8 but no UTF-8: no name to write it under on Linux.
      {"name marked UTF-8 that is none", zip({{"a.txt", "a"}, {"\xe6.txt", "ae"}}), WINDOWS ? nullptr : "no usable name",
       WINDOWS ? Files{{"a.txt", "a"}, {replaced, "ae"}} : Files{{"\xe6.txt", "<missing>"}}, "x.zip"},
  };
  // The program runs in the locale its environment names, which may well be plain C; Windows
  // names files in UTF-16 whatever the locale.
  std::vector<const char*> locales = {"C"};
  if (!WINDOWS) locales.push_back("C.UTF-8");
  struct RestoreLocale {
    ~RestoreLocale() { std::setlocale(LC_ALL, "C"); }
  } restore;
  for (const char* locale : locales) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "no " << locale << " locale";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in the " + locale + " locale");
      TempDir dir;
      murla::test::write_bytes(dir / c.file, c.archive);
      auto r = extract_archive(dir / c.file, dir / "dest");
      if (c.error) {
        EXPECT_FALSE(r) << "unpacked";
        if (!r) {
          EXPECT_FALSE(r.error().message().empty());
          EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
      } else {
        EXPECT_TRUE(r) << r.error().chain();
      }
      for (const auto& [name, content] : c.files) {
        const std::string got = read(dir / "dest" / entry_path(name));
        // Long contents are shown by their length only.
        if (content.size() > 100) EXPECT_TRUE(got == content) << name << ": " << got.size() << " bytes";
        else EXPECT_EQ(got, content) << name;
      }
    }
  }
}

TEST(ExtractArchive, OnlyALowerCaseZipExtensionMeansZip) {
  TempDir dir;
  murla::test::write_archive(dir / "b10909.ZIP", ArchiveFormat::zip, {{Type::file, "llama-server.exe", "MZ"}});
  auto r = extract_archive(dir / "b10909.ZIP", dir / "out");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_FALSE(fs::exists(dir / "out/llama-server.exe"));

  auto missing = extract_archive(dir / "nothing.zip", dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message().empty());
}
