// The unpackers' memory does not grow with what an archive declares or holds. Each case runs in a
// process of its own (ctest starts one per test), whose peak memory the system keeps: the peak
// after the unpack is held against the peak before it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "murla/core/models/archive.hpp"
#include "../temp_dir.hpp"
#include "../test_archive.hpp"

namespace fs = std::filesystem;
using murla::models::extract_archive;
using murla::test::TempDir;
namespace detail = murla::test::archive_detail;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
// Far above what streaming takes, far below what holding an entry whole takes.
constexpr std::uint64_t GROWTH_LIMIT = 48 * MiB;
constexpr std::uint64_t BIG = 256 * MiB;

struct Peaks {
  std::uint64_t resident = 0;  // the most memory in use at once
  std::uint64_t address = 0;   // the most address space taken, touched or not
};

Peaks peaks() {
  Peaks p;
#ifdef _WIN32
  // The virtual peak is not in GetProcessMemoryInfo's counters.
  VM_COUNTERS c{};
  if (NtQueryInformationProcess(GetCurrentProcess(), ProcessVmCounters, &c, sizeof c, nullptr) == 0) {
    p.resident = c.PeakWorkingSetSize;
    p.address = c.PeakVirtualSize;
  }
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    auto kib = [&] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
    if (line.starts_with("VmHWM:")) p.resident = kib();
    if (line.starts_with("VmPeak:")) p.address = kib();
  }
#endif
  return p;
}

// Unpacks `archive` and checks that neither peak grew by GROWTH_LIMIT or more.
void expect_bounded_unpack(const fs::path& archive, const fs::path& dest, bool succeeds) {
  const Peaks before = peaks();
  ASSERT_GT(before.resident, 0u);
  auto r = extract_archive(archive, dest);
  const Peaks after = peaks();
  EXPECT_EQ(static_cast<bool>(r), succeeds) << (r ? std::string("unpacked") : r.error().message());
  EXPECT_LT(after.resident - before.resident, GROWTH_LIMIT) << before.resident << " -> " << after.resident;
  EXPECT_LT(after.address - before.address, GROWTH_LIMIT) << before.address << " -> " << after.address;
}

// Zeros fed to zlib a piece at a time, so writing the archive takes no memory of its own.
template <class Sink>
void zeros(std::uint64_t n, Sink&& sink) {
  const std::string piece(MiB, '\0');
  for (; n > 0; n -= std::min<std::uint64_t>(n, piece.size()))
    sink(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size())));
}

}  // namespace

TEST(ArchiveMemory, AZipDeclaringFourGiBInAFewBytes) {
  TempDir dir;
  murla::test::write_zip(dir / "x.zip", {{"a.bin", std::string(100, 'x'), 0100644, true, 0xfffffff0u}});
  ASSERT_LT(fs::file_size(dir / "x.zip"), 300u);
  expect_bounded_unpack(dir / "x.zip", dir / "dest", false);
}

TEST(ArchiveMemory, ATarGzOfZerosIsWrittenAsItIsRead) {
  TempDir dir;
  const fs::path path = dir / "x.tar.gz";
#ifdef _WIN32
  gzFile gz = gzopen_w(path.c_str(), "wb9");
#else
  gzFile gz = gzopen(path.c_str(), "wb9");
#endif
  ASSERT_NE(gz, nullptr);
  const std::string header = detail::tar_header("zeros.bin", '0', BIG, 0644, "");
  gzwrite(gz, header.data(), static_cast<unsigned>(header.size()));
  zeros(BIG + 1024, [&](const char* p, std::size_t n) { gzwrite(gz, p, static_cast<unsigned>(n)); });
  ASSERT_EQ(gzclose(gz), Z_OK);

  expect_bounded_unpack(path, dir / "dest", true);
  EXPECT_EQ(fs::file_size(dir / "dest/zeros.bin"), BIG);
}

TEST(ArchiveMemory, AZipEntryOfZerosIsWrittenAsItIsRead) {
  TempDir dir;
  // Raw deflate of the zeros, small enough to hold.
  std::string packed;
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  uLong crc = crc32(0, nullptr, 0);
  char out[64 * 1024];
  std::uint64_t left = BIG;
  zeros(BIG, [&](const char* p, std::size_t n) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(n);
    int r = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      r = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      packed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0 || (left == 0 && r != Z_STREAM_END));
  });
  deflateEnd(&z);

  std::string zip;
  const std::string name = "zeros.bin";
  auto fields = [&](std::string& h) {
    detail::put16(h, 20);
    detail::put16(h, 0);
    detail::put16(h, 8);
    detail::put32(h, 0);
    detail::put32(h, static_cast<std::uint32_t>(crc));
    detail::put32(h, static_cast<std::uint32_t>(packed.size()));
    detail::put32(h, static_cast<std::uint32_t>(BIG));
    detail::put16(h, static_cast<std::uint32_t>(name.size()));
    detail::put16(h, 0);
  };
  detail::put32(zip, 0x04034b50);
  fields(zip);
  zip += name + packed;
  const auto central = static_cast<std::uint32_t>(zip.size());
  detail::put32(zip, 0x02014b50);
  detail::put16(zip, 3 << 8 | 20);
  fields(zip);
  for (int i = 0; i < 3; ++i) detail::put16(zip, 0);  // comment, disk, internal attributes
  detail::put32(zip, 0100644u << 16);
  detail::put32(zip, 0);
  zip += name;
  const auto central_size = static_cast<std::uint32_t>(zip.size() - central);
  detail::put32(zip, 0x06054b50);
  detail::put32(zip, 0);
  detail::put16(zip, 1);
  detail::put16(zip, 1);
  detail::put32(zip, central_size);
  detail::put32(zip, central);
  detail::put16(zip, 0);
  murla::test::write_bytes(dir / "x.zip", zip);
  packed = std::string();

  expect_bounded_unpack(dir / "x.zip", dir / "dest", true);
  EXPECT_EQ(fs::file_size(dir / "dest/zeros.bin"), BIG);
}
