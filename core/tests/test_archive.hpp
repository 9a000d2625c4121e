/*
 * Writes test archives to disk, either through libarchive or through byte layouts built here that
 * can carry fields no well-behaved writer produces. ArchiveEntry describes plain entries and
 * ZipRecord describes raw ZIP entries with overridable sizes, CRCs and shared data. zip() turns
 * entries into records and zip_bytes lays the records out, while tar() builds a ustar stream with
 * pax headers and tar_gz() gzips it. write_archive uses libarchive except on Windows or for ZIP
 * entries it cannot express, and every write ends in write_bytes or in libarchive's own file
 * output.
 */
#pragma once
// Builds ZIP and gzip-compressed tar archives for tests, including entries no real release has.

#include <zlib.h>

#ifndef _WIN32
#include <archive.h>
#include <archive_entry.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace murla::test {

struct ArchiveEntry {
  // A hard link (tar only) names the entry it links to in `content`.
  enum class Type { file, folder, symlink, hardlink, fifo, device } type = Type::file;
  // Written as given for hand-built archives; a tar header keeps only its first 100 bytes, and
  // tar() adds a pax record for anything longer.
  std::string name;
  // tar() and the libarchive path write it as a body only for files, but zip() stores it as the
  // data of every record, whatever its type.
  std::string content;  // the file's bytes, or the link's target
  // Permission bits only: zip() ORs in the Unix type bits, and the libarchive path replaces the
  // value with 0755 for folders.
  int mode = 0644;
};

enum class ArchiveFormat { zip, tar_gz };

// One ZIP entry laid out by hand, with the fields a hostile archive gets wrong.
struct ZipRecord {
  std::string name;
  std::string content;               // the uncompressed bytes
  std::uint32_t mode = 0100644;      // Unix type and permissions, in the external attributes
  bool deflate = false;
  // Overrides only the header fields; the bytes actually written are still the full content.
  std::optional<std::uint32_t> size;  // the declared length, when not the content's
  std::optional<std::uint32_t> crc;   // the declared CRC-32, when not the content's
  // Must be the index of an earlier record, or placed.at throws std::out_of_range; this record's
  // own content, sizes and CRC are then ignored.
  int same_data_as = -1;              // an earlier record whose local record this entry points at
  std::optional<std::uint32_t> packed;  // the declared stored length, when not the data's
};

namespace archive_detail {

// Little-endian, as ZIP requires: 0x0800 comes out as the bytes 00 08.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8 & 0xff);
}
// Low half first, so the signature 0x04034b50 comes out as 50 4B 03 04, starting with "PK".
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Raw deflate (ZIP) or gzip (windowBits + 16), in steps so large inputs need no second copy.
inline std::string deflate_all(const std::string& in, int window_bits) {
  // Zero-initialised so zlib uses its default allocator; the sign of window_bits, or the added 16,
  // picks raw deflate or gzip.
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buffer[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t left = in.size();
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    // avail_in is a uInt, so each step offers at most 1 GiB of the input.
    const uInt step = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    z.avail_in = step;
    // Z_FINISH is passed only once the step covers all remaining input; empty input finishes at
    // once and still yields a complete empty stream.
    const int flush = step == left ? Z_FINISH : Z_NO_FLUSH;
    // Drains output 64 KiB at a time; a buffer left partly empty means zlib has nothing more to
    // give for this step.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      r = deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 && r != Z_STREAM_END);
    // Subtracts only the bytes zlib consumed; next_in was already advanced by deflate itself.
    left -= step - z.avail_in;
  }
  deflateEnd(&z);
  return out;
}

inline std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Local headers and data go into out while the central directory grows in a separate string; both
// are then joined and closed with the end record.
inline std::string zip_bytes(const std::vector<ZipRecord>& records) {
  struct Placed {
    // What the central directory will declare for a record, kept so that a later record can reuse
    // it.
    std::uint32_t offset, crc, packed, size;
    bool deflated;
  };
  std::vector<Placed> placed;
  std::string out, central;
  for (const auto& r : records) {
    Placed p{};
    if (r.same_data_as >= 0) {
      // Reuses the earlier local header's offset and declarations and writes no new local data, so
      // two central entries point at the same bytes.
      p = placed.at(static_cast<std::size_t>(r.same_data_as));
    } else {
      const std::string data = r.deflate ? deflate_all(r.content, -MAX_WBITS) : r.content;
      // CRC and size default to the uncompressed content and the stored length to the bytes
      // written, unless the record declares otherwise.
      p = {static_cast<std::uint32_t>(out.size()), r.crc.value_or(crc_of(r.content)),
           r.packed.value_or(static_cast<std::uint32_t>(data.size())),
           r.size.value_or(static_cast<std::uint32_t>(r.content.size())),
           r.deflate};
      put32(out, 0x04034b50);
      put16(out, 20);     // version needed
      put16(out, 0x800);  // UTF-8 names
      // Compression method: 8 is deflate and 0 is stored.
      put16(out, p.deflated ? 8 : 0);
      put32(out, 0);  // time and date
      put32(out, p.crc);
      put32(out, p.packed);
      put32(out, p.size);
      put16(out, static_cast<std::uint32_t>(r.name.size()));
      put16(out, 0);  // extra
      out += r.name;
      out += data;
    }
    placed.push_back(p);
    put32(central, 0x02014b50);
    // 3 << 8 | 20 is 0x0314: host system Unix with version 2.0, which tells readers to honour the
    // Unix mode.
    put16(central, 3 << 8 | 20);  // made on Unix, so the mode counts
    put16(central, 20);
    put16(central, 0x800);
    put16(central, p.deflated ? 8 : 0);
    put32(central, 0);
    put32(central, p.crc);
    put32(central, p.packed);
    put32(central, p.size);
    put16(central, static_cast<std::uint32_t>(r.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the high 16 bits of the external attributes: 0100644, or 0x81A4,
    // becomes 0x81A40000.
    put32(central, r.mode << 16);
    put32(central, p.offset);
    central += r.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // End record: one put32 covers both zero disk numbers, then the entry counts, the central
  // directory's size and offset, and a zero comment length.
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<std::uint32_t>(records.size()));
  put16(out, static_cast<std::uint32_t>(records.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// Returns the S_IF* type bits that zip() ORs into the mode; a hard link throws, so zip() rejects
// any entry list that contains one.
inline std::uint32_t unix_type(ArchiveEntry::Type t) {
  switch (t) {
    case ArchiveEntry::Type::folder: return 0040000;
    case ArchiveEntry::Type::symlink: return 0120000;
    case ArchiveEntry::Type::fifo: return 0010000;
    case ArchiveEntry::Type::device: return 0020000;
    case ArchiveEntry::Type::hardlink: throw std::invalid_argument("ZIP has no hard links");
    case ArchiveEntry::Type::file: break;
  }
  return 0100000;
}

inline std::string zip(const std::vector<ArchiveEntry>& entries) {
  std::vector<ZipRecord> records;
  for (const auto& e : entries) {
    // Short files stored, as common writers do when deflating gains nothing; the rest deflated.
    const bool deflated = e.type == ArchiveEntry::Type::file && e.content.size() >= 16;
    // Aggregate order is name, content, mode, deflate; sizes and CRC are left to default to the
    // content's.
    records.push_back({e.name, e.content, unix_type(e.type) | static_cast<std::uint32_t>(e.mode), deflated});
  }
  return zip_bytes(records);
}

inline std::string tar_header(const std::string& name, char type, std::size_t size, int mode,
                              const std::string& link) {
  // A zero-filled 512-byte ustar header; uid, gid and mtime are written as zero.
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  // Writes width - 1 octal digits right-aligned with leading zeros and leaves the last byte NUL:
  // 0644 in width 8 becomes "0000644". Digits that do not fit are dropped from the top.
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
  // The checksum counts its own field as eight spaces; six digits are then written over the first
  // six, so the last two spaces remain.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  octal(148, 7, sum);
  return h;
}

inline void tar_body(std::string& out, const std::string& body) {
  out += body;
  // Pads to the next 512-byte block: a 0-byte body gets no padding and a 513-byte one gets 511
  // bytes.
  out.append((512 - body.size() % 512) % 512, '\0');
}

// A pax header record: "LEN key=value\n" with LEN counting itself.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  // Finds the length that counts its own digits: for rest of 157 bytes, 158 gives 3 + 157 = 160,
  // which is too long, so the loop stops at 160.
  std::size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

// The tar stream before compression.
inline std::string tar(const std::vector<ArchiveEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    using T = ArchiveEntry::Type;
    // Tar type flags: 5 folder, 2 symlink, 1 hard link, 6 FIFO, 3 character device, 0 regular
    // file.
    const char type = e.type == T::folder ? '5' : e.type == T::symlink ? '2' : e.type == T::hardlink ? '1'
                      : e.type == T::fifo ? '6' : e.type == T::device ? '3' : '0';
    const std::string link = e.type == T::symlink || e.type == T::hardlink ? e.content : "";
    if (e.name.size() > 100 || link.size() > 100) {
      // A pax header carries what does not fit, as libarchive writes it.
      std::string pax;
      if (e.name.size() > 100) pax += pax_record("path", e.name);
      if (link.size() > 100) pax += pax_record("linkpath", link);
      // An 'x' header applies only to the entry right after it, which still gets its own header
      // with the truncated name.
      tar += tar_header("PaxHeader", 'x', pax.size(), 0644, "");
      tar_body(tar, pax);
    }
    // Every type other than a file gets a size of 0 and no data blocks.
    const std::string body = e.type == T::file ? e.content : "";
    tar += tar_header(e.name, type, body.size(), e.mode, link);
    tar_body(tar, body);
  }
  // Two zero blocks mark the end of the archive.
  tar.append(1024, '\0');
  return tar;
}

// MAX_WBITS + 16 asks zlib for a gzip wrapper around the deflate stream.
inline std::string tar_gz(const std::vector<ArchiveEntry>& entries) { return deflate_all(tar(entries), MAX_WBITS + 16); }

}  // namespace archive_detail

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // trunc replaces any existing file; write errors are caught by the flush check below, which
  // throws std::runtime_error.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipRecord>& records) {
  // Always hand-built, so every field a ZipRecord overrides reaches the file.
  write_bytes(path, archive_detail::zip_bytes(records));
}

#ifdef _WIN32
// No libarchive for MinGW: the archives are laid out here, with zlib for the compression.
inline void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                          const std::vector<ArchiveEntry>& entries) {
  write_bytes(path, format == ArchiveFormat::zip ? archive_detail::zip(entries) : archive_detail::tar_gz(entries));
}
#else
// Written by libarchive, as real releases are, except for ZIP entries libarchive will not write.
inline void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                          const std::vector<ArchiveEntry>& entries) {
  using T = ArchiveEntry::Type;
  // Any FIFO, device or hard link sends the whole ZIP through zip(), where a hard link throws
  // std::invalid_argument.
  if (format == ArchiveFormat::zip && std::any_of(entries.begin(), entries.end(), [](const ArchiveEntry& e) {
        return e.type == T::fifo || e.type == T::device || e.type == T::hardlink;
      })) {
    write_bytes(path, archive_detail::zip(entries));
    return;
  }
  archive* a = archive_write_new();
  if (format == ArchiveFormat::zip) {
    archive_write_set_format_zip(a);
  } else {
    // Plain ustar headers, with pax extensions only for entries that need them, then gzip.
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    // The handle is freed before the throw, because nothing else would free it.
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.type) {
      case T::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case T::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case T::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case T::hardlink:
        // A hard link gets no size, so the entry carries no data of its own and only names its
        // target.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case T::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case T::device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);  // 1:3, /dev/null
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.type == T::folder ? 0755 : e.mode));
    archive_write_header(a, entry);
    // Data is written only for files, matching the size set above.
    if (e.type == T::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing finishes the archive and its compression before the handle is freed.
  archive_write_close(a);
  archive_write_free(a);
}
#endif

}  // namespace murla::test
