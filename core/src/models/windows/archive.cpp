#include "murla/core/models/archive.hpp"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "murla/core/fs.hpp"
#include "murla/core/windows/utf16.hpp"
#include "../archive_paths.hpp"

namespace murla::models {

namespace fs = std::filesystem;

namespace {

// One entry as both formats describe it; names are UTF-8 as stored in the archive.
struct Entry {
  enum class Type { file, folder, symlink, hardlink } type = Type::file;
  std::string name;
  std::string link;  // symlink target, or the hard link's entry name
};

Error last_error(std::string_view what) {
  const DWORD code = GetLastError();
  return Error(fmt::format("{}: {} (os error {})", what, windows::system_message(code), code));
}

fs::path from_utf8(std::string_view s) { return fs::path(windows::to_utf16(s)); }

class Unpacker {
public:
  explicit Unpacker(fs::path dest) : dest_(std::move(dest)) {}

  std::expected<void, Error> put(const Entry& e, std::string_view content) {
    auto parts = inside_parts(from_utf8(e.name));
    if (!parts || !path_has_no_links(dest_, *parts))
      return std::unexpected(Error(fmt::format("archive entry outside the destination refused: {}", e.name)));
    if (parts->empty()) return {};  // the archive's own root folder
    fs::path full = dest_;
    for (const auto& p : *parts) full /= p;

    std::optional<fs::path> hard_target;
    if (e.type == Entry::Type::symlink && !link_stays_inside(*parts, from_utf8(e.link)))
      return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", e.name, e.link)));
    if (e.type == Entry::Type::hardlink) {
      hard_target = hard_link_target(dest_, from_utf8(e.link));
      if (!hard_target)
        return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", e.name, e.link)));
    }

    std::error_code ec;
    fs::create_directories(full.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    // Replace what is there instead of writing through it.
    if (e.type != Entry::Type::folder || is_link(full)) {
      if (is_link(full) || (e.type != Entry::Type::folder && !fs::is_directory(full, ec))) fs::remove(full, ec);
      if (ec) return std::unexpected(io_error(ec));
    }

    switch (e.type) {
      case Entry::Type::folder:
        fs::create_directories(full, ec);
        if (ec) return std::unexpected(io_error(ec));
        return {};
      case Entry::Type::file:
        return write(full, content);
      case Entry::Type::symlink: {
        std::wstring target = windows::to_utf16(e.link);
        for (auto& c : target)
          if (c == L'/') c = L'\\';
        if (!CreateSymbolicLinkW(full.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
          return std::unexpected(last_error(fmt::format("creating the link {} failed", e.name)));
        return {};
      }
      case Entry::Type::hardlink:
        if (!CreateHardLinkW(full.c_str(), hard_target->c_str(), nullptr)) {
          fs::copy_file(*hard_target, full, fs::copy_options::overwrite_existing, ec);
          if (ec) return std::unexpected(io_error(ec));
        }
        return {};
    }
    return {};
  }

private:
  static std::expected<void, Error> write(const fs::path& path, std::string_view content) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("writing a file failed"));
    while (!content.empty()) {
      const DWORD n = content.size() < (1u << 30) ? static_cast<DWORD>(content.size()) : (1u << 30);
      DWORD written = 0;
      if (!WriteFile(h, content.data(), n, &written, nullptr) || written == 0) {
        auto err = last_error("writing a file failed");
        CloseHandle(h);
        return std::unexpected(err);
      }
      content.remove_prefix(written);
    }
    if (!CloseHandle(h)) return std::unexpected(last_error("writing a file failed"));
    return {};
  }

  fs::path dest_;
};

Error broken(std::string_view what) { return Error(fmt::format("damaged archive: {}", what)); }

std::uint32_t le16(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t le32(const char* p) { return le16(p) | le16(p + 2) << 16; }

std::expected<std::string, Error> inflate_all(std::string_view in, int window_bits, std::size_t size_hint) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::unexpected(Error("out of memory"));
  std::string out;
  out.reserve(size_hint);
  char buffer[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
      inflateEnd(&z);
      return std::unexpected(broken("truncated or corrupt compressed data"));
    }
  }
  inflateEnd(&z);
  return out;
}

std::expected<void, Error> unpack_zip(std::string_view data, Unpacker& out) {
  // The end-of-central-directory record sits in the last 64 KiB + 22 bytes.
  if (data.size() < 22) return std::unexpected(broken("not a ZIP archive"));
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = data.size() > 22 + 0xffff ? data.size() - 22 - 0xffff : 0;
  for (std::size_t i = data.size() - 22 + 1; i-- > lowest;) {
    if (le32(data.data() + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::unexpected(broken("not a ZIP archive"));
  const char* e = data.data() + eocd;
  const std::uint32_t count = le16(e + 10);
  std::size_t pos = le32(e + 16);
  if (count == 0xffff || pos == 0xffffffffu) return std::unexpected(Error("ZIP64 archives are not supported"));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos + 46 > data.size() || le32(data.data() + pos) != 0x02014b50)
      return std::unexpected(broken("bad central directory"));
    const char* c = data.data() + pos;
    const std::uint32_t made_by = le16(c + 4), flags = le16(c + 8), method = le16(c + 10), crc = le32(c + 16);
    const std::size_t packed = le32(c + 20), size = le32(c + 24);
    const std::size_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
    const std::uint32_t external = le32(c + 38);
    const std::size_t local = le32(c + 42);
    if (packed == 0xffffffffu || size == 0xffffffffu || local == 0xffffffffu)
      return std::unexpected(Error("ZIP64 archives are not supported"));
    if (pos + 46 + name_len > data.size()) return std::unexpected(broken("bad central directory"));
    Entry entry;
    entry.name.assign(c + 46, name_len);
    pos += 46 + name_len + extra_len + comment_len;
    if (flags & 1) return std::unexpected(Error(fmt::format("encrypted ZIP entry: {}", entry.name)));

    if (local + 30 > data.size() || le32(data.data() + local) != 0x04034b50)
      return std::unexpected(broken("bad local header"));
    const std::size_t start = local + 30 + le16(data.data() + local + 26) + le16(data.data() + local + 28);
    if (start > data.size() || packed > data.size() - start) return std::unexpected(broken("entry past the end"));
    const std::string_view raw = data.substr(start, packed);
    std::string content;
    if (method == 0) {
      content.assign(raw);
    } else if (method == 8) {
      auto inflated = inflate_all(raw, -MAX_WBITS, size);
      if (!inflated) return std::unexpected(inflated.error());
      content = std::move(*inflated);
    } else {
      return std::unexpected(Error(fmt::format("unsupported ZIP compression method {}: {}", method, entry.name)));
    }
    if (content.size() != size ||
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())) != crc)
      return std::unexpected(broken(fmt::format("checksum mismatch in {}", entry.name)));

    const std::uint32_t unix_type = (external >> 16) & 0170000;
    if ((made_by >> 8) == 3 && unix_type == 0120000) {
      entry.type = Entry::Type::symlink;
      entry.link = std::move(content);
    } else if (entry.name.ends_with('/') || ((made_by >> 8) == 3 && unix_type == 0040000) ||
               ((made_by >> 8) == 0 && (external & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
      entry.type = Entry::Type::folder;
    }
    if (auto r = out.put(entry, content); !r) return r;
  }
  return {};
}

std::uint64_t tar_number(const char* p, std::size_t n) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {  // base-256 for large sizes
    std::uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (std::size_t i = 1; i < n; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && p[i] != '\0'; ++i) {
    if (p[i] == ' ') continue;
    if (p[i] < '0' || p[i] > '7') break;
    v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
  }
  return v;
}

std::string tar_string(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// "LEN key=value\n" records of a pax extended header.
void read_pax(std::string_view body, std::string& path, std::string& linkpath) {
  while (!body.empty()) {
    const auto space = body.find(' ');
    if (space == std::string_view::npos) return;
    std::size_t len = 0;
    for (char ch : body.substr(0, space)) {
      if (ch < '0' || ch > '9') return;
      len = len * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (len <= space + 1 || len > body.size()) return;
    std::string_view record = body.substr(space + 1, len - space - 2);  // without the newline
    const auto eq = record.find('=');
    if (eq != std::string_view::npos) {
      if (record.substr(0, eq) == "path") path = record.substr(eq + 1);
      if (record.substr(0, eq) == "linkpath") linkpath = record.substr(eq + 1);
    }
    body.remove_prefix(len);
  }
}

std::expected<void, Error> unpack_tar(std::string_view data, Unpacker& out) {
  std::string long_name, long_link;
  std::size_t pos = 0;
  while (pos + 512 <= data.size()) {
    const char* h = data.data() + pos;
    if (std::all_of(h, h + 512, [](char ch) { return ch == '\0'; })) return {};
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (sum != tar_number(h + 148, 8)) return std::unexpected(broken("bad tar header checksum"));
    const std::uint64_t size = tar_number(h + 124, 12);
    pos += 512;
    if (size > data.size() - pos) return std::unexpected(broken("entry past the end"));
    const std::string_view body = data.substr(pos, size);
    pos += (size + 511) / 512 * 512;
    const char type = h[156];

    if (type == 'L' || type == 'K') {
      (type == 'L' ? long_name : long_link) = tar_string(body.data(), body.size());
      continue;
    }
    if (type == 'x') {
      read_pax(body, long_name, long_link);
      continue;
    }
    if (type == 'g') continue;

    Entry entry;
    if (!long_name.empty()) {
      entry.name = std::move(long_name);
    } else {
      entry.name = tar_string(h, 100);
      const std::string prefix = std::memcmp(h + 257, "ustar", 5) == 0 ? tar_string(h + 345, 155) : "";
      if (!prefix.empty()) entry.name = prefix + "/" + entry.name;
    }
    entry.link = !long_link.empty() ? std::move(long_link) : tar_string(h + 157, 100);
    long_name.clear();
    long_link.clear();
    switch (type) {
      case '0': case '\0': case '7': entry.type = Entry::Type::file; break;
      case '1': entry.type = Entry::Type::hardlink; break;
      case '2': entry.type = Entry::Type::symlink; break;
      case '5': entry.type = Entry::Type::folder; break;
      default: return std::unexpected(Error(fmt::format("unsupported tar entry type '{}': {}", type, entry.name)));
    }
    if (auto r = out.put(entry, entry.type == Entry::Type::file ? body : std::string_view{}); !r) return r;
  }
  // Some writers stop without the closing zero blocks.
  if (pos == data.size()) return {};
  return std::unexpected(broken("tar archive ends early"));
}

}  // namespace

std::expected<void, Error> extract_archive(const fs::path& archive_path, const fs::path& destination) {
  auto data = read_file(archive_path);
  if (!data) return std::unexpected(io_error(data.error()));

  std::error_code ec;
  const fs::path dest = fs::absolute(destination, ec).lexically_normal();
  if (ec) return std::unexpected(io_error(ec));
  Unpacker out(dest);
  if (archive_path.extension() == ".zip") return unpack_zip(*data, out);
  auto tar = inflate_all(*data, MAX_WBITS + 16, data->size() * 4);
  if (!tar) return std::unexpected(tar.error());
  return unpack_tar(*tar, out);
}

}  // namespace murla::models
