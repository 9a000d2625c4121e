#pragma once
// Builds ZIP and gzip-compressed tar archives for tests, including entries no real release has.

#ifdef _WIN32
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#else
#include <archive.h>
#include <archive_entry.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace murla::test {

struct ArchiveEntry {
  enum class Type { file, folder, symlink } type = Type::file;
  std::string name;
  std::string content;  // the file's bytes, or the link's target
  int mode = 0644;
};

enum class ArchiveFormat { zip, tar_gz };

#ifdef _WIN32
// No libarchive for MinGW: the archives are laid out here, with zlib for the compression.
namespace archive_detail {

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8 & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Raw deflate (ZIP) or gzip (windowBits + 16).
inline std::string deflate_all(const std::string& in, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string zip(const std::vector<ArchiveEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::uint32_t type = e.type == ArchiveEntry::Type::folder ? 0040000
                               : e.type == ArchiveEntry::Type::symlink ? 0120000 : 0100000;
    // Short files stored, as common writers do when deflating gains nothing; the rest deflated.
    const bool deflated = e.type == ArchiveEntry::Type::file && e.content.size() >= 16;
    const std::string data = deflated ? deflate_all(e.content, -MAX_WBITS) : e.content;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& h) {
      put16(h, 20);  // version needed
      put16(h, 0x800);  // UTF-8 names
      put16(h, deflated ? 8 : 0);
      put32(h, 0);  // time and date
      put32(h, crc);
      put32(h, static_cast<std::uint32_t>(data.size()));
      put32(h, static_cast<std::uint32_t>(e.content.size()));
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += data;
    put32(central, 0x02014b50);
    put16(central, 3 << 8 | 20);  // made on Unix, so the mode counts
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, (type | static_cast<std::uint32_t>(e.mode)) << 16);
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

inline std::string tar_header(const std::string& name, char type, std::size_t size, int mode,
                              const std::string& link) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  auto octal = [&](std::size_t at, std::size_t width, unsigned long long v) {
    std::string digits;
    for (std::size_t i = 0; i + 1 < width; ++i, v /= 8) digits.insert(digits.begin(), static_cast<char>('0' + v % 8));
    std::memcpy(h.data() + at, digits.data(), digits.size());
  };
  octal(100, 8, static_cast<unsigned>(mode));
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  octal(148, 7, sum);
  return h;
}

inline void tar_body(std::string& out, const std::string& body) {
  out += body;
  out.append((512 - body.size() % 512) % 512, '\0');
}

inline std::string tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    const char type = e.type == ArchiveEntry::Type::folder ? '5' : e.type == ArchiveEntry::Type::symlink ? '2' : '0';
    const std::string link = e.type == ArchiveEntry::Type::symlink ? e.content : "";
    if (e.name.size() > 100 || link.size() > 100) {
      // A pax header carries what does not fit, as libarchive writes it.
      std::string pax;
      for (auto [key, value] : {std::pair{std::string("path"), e.name}, std::pair{std::string("linkpath"), link}}) {
        if (value.empty()) continue;
        const std::string rest = " " + key + "=" + value + "\n";
        std::size_t len = rest.size() + 1;
        while (std::to_string(len).size() + rest.size() != len) ++len;
        pax += std::to_string(len) + rest;
      }
      tar += tar_header("PaxHeader", 'x', pax.size(), 0644, "");
      tar_body(tar, pax);
    }
    const std::string body = e.type == ArchiveEntry::Type::file ? e.content : "";
    tar += tar_header(e.name, type, body.size(), e.mode, link);
    tar_body(tar, body);
  }
  tar.append(1024, '\0');
  return deflate_all(tar, MAX_WBITS + 16);
}

}  // namespace archive_detail

inline void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                          const std::vector<ArchiveEntry>& entries) {
  const std::string bytes =
      format == ArchiveFormat::zip ? archive_detail::zip(entries) : archive_detail::tar_gz(entries);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}
#else
inline void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                          const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  if (format == ArchiveFormat::zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Type::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.type == ArchiveEntry::Type::folder ? 0755 : e.mode));
    archive_write_header(a, entry);
    if (e.type == ArchiveEntry::Type::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}
#endif

}  // namespace murla::test
