#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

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

TEST(ExtractArchive, RefusesTarHeaderRecordsOverOneMiB) {
  namespace detail = murla::test::archive_detail;
  // A record is held whole while it is read, so its length is bounded; real ones are short.
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* what;
    char type;
    std::string body;
  };
  const Case cases[] = {
      {"pax header", 'x', detail::pax_record("comment", big)},
      {"GNU long name", 'L', big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string tar = detail::tar_header("././@LongLink", c.type, c.body.size(), 0644, "");
    detail::tar_body(tar, c.body);
    tar += detail::tar_header("a.txt", '0', 5, 0644, "");
    detail::tar_body(tar, "hello");
    tar.append(1024, '\0');
    murla::test::write_bytes(dir / "x.tar.gz", detail::deflate_all(tar, MAX_WBITS + 16));
    auto r = extract_archive(dir / "x.tar.gz", dir / "dest");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_FALSE(fs::exists(dir / "dest/a.txt"));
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
