#include "murla/core/models/archive.hpp"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "murla/core/windows/utf16.hpp"
#include "../archive_paths.hpp"
#include "../gzip_stream.hpp"
#include "../zip_directory.hpp"

namespace murla::models {

namespace fs = std::filesystem;

namespace {

// Everything is read and written in pieces of this size; nothing an archive declares decides
// how much memory the unpack takes.
constexpr std::size_t CHUNK = 64 * 1024;
// Tar name and link records and ZIP link targets are held whole, up to this length.
constexpr std::size_t RECORD_LIMIT = 1024 * 1024;

// One entry as both formats describe it; names are UTF-8 as stored in the archive.
struct Entry {
  enum class Type { file, folder, symlink, hardlink } type = Type::file;
  std::string name;
  std::string link;  // symlink target, or the hard link's entry name
};

// A file's data in pieces: fills up to `n` bytes of `buffer` and says how many; 0 at its end.
using Content = std::function<std::expected<std::size_t, Error>(char* buffer, std::size_t n)>;

Error last_error(std::string_view what) {
  const DWORD code = GetLastError();
  return Error(fmt::format("{}: {} (os error {})", what, windows::system_message(code), code));
}

fs::path from_utf8(std::string_view s) { return fs::path(windows::to_utf16(s)); }

// Paths as Windows tells them apart: ignoring case, the way `same_place` compares them.
struct PlaceLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  }
};

// An entry's name with the parts that name no folder ("", ".") left out and one separator between
// the rest, as the bytes stored: two spellings of one name in the archive give the same result.
std::string plain_name(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const auto end = std::min(name.find('/'), name.find('\\'));
    const std::string_view part = name.substr(0, end);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return out;
}

class Unpacker {
public:
  explicit Unpacker(fs::path dest) : dest_(std::move(dest)), buffer_(CHUNK) {}

  // Makes the entry; a file takes its bytes from `content` until it ends.
  std::expected<void, Error> put(const Entry& e, const Content& content) {
    auto parts = inside_parts(from_utf8(e.name));
    if (!parts || !path_has_no_links(dest_, *parts))
      return std::unexpected(Error(fmt::format("archive entry outside the destination refused: {}", e.name)));
    if (parts->empty()) {
      if (e.type == Entry::Type::folder) return {};  // the archive's own root folder
      return std::unexpected(no_usable_name(e.name));
    }
    fs::path full = dest_;
    for (const auto& p : *parts) full /= p;

    // Two names of the archive that Windows writes to one file, because they differ only in case
    // or in bytes that are no UTF-8, would leave one entry unwritten. The same name again
    // replaces the earlier entry, as elsewhere.
    const auto [written, first] = written_.try_emplace(full.native(), plain_name(e.name), e.type);
    if (!first) {
      const bool folders = e.type == Entry::Type::folder && written->second.second == Entry::Type::folder;
      if (written->second.first != plain_name(e.name) && !folders)
        return std::unexpected(Error(
            fmt::format("archive entry written to the same file as {} refused: {}", written->second.first, e.name)));
      written->second.second = e.type;
    }

    std::optional<fs::path> hard_target;
    if (e.type == Entry::Type::symlink && !link_stays_inside(*parts, from_utf8(e.link)))
      return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", e.name, e.link)));
    if (e.type == Entry::Type::hardlink) {
      hard_target = hard_link_target(dest_, from_utf8(e.link));
      if (!hard_target)
        return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", e.name, e.link)));
      // Checked before the old file is removed below, which would take the target with it.
      if (same_place(*hard_target, full)) return std::unexpected(hard_link_to_itself(e.name));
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
  std::expected<void, Error> write(const fs::path& path, const Content& content) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("writing a file failed"));
    auto fail = [&](Error e) {
      CloseHandle(h);
      return std::unexpected(std::move(e));
    };
    for (;;) {
      auto got = content(buffer_.data(), buffer_.size());
      if (!got) return fail(got.error());
      if (*got == 0) break;
      std::string_view piece(buffer_.data(), *got);
      while (!piece.empty()) {
        DWORD written = 0;
        if (!WriteFile(h, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr) || written == 0)
          return fail(last_error("writing a file failed"));
        piece.remove_prefix(written);
      }
    }
    if (!CloseHandle(h)) return std::unexpected(last_error("writing a file failed"));
    return {};
  }

  fs::path dest_;
  std::vector<char> buffer_;
  // Each path written so far: the name it was written for, and what it is.
  std::map<std::wstring, std::pair<std::string, Entry::Type>, PlaceLess> written_;
};

// Reads what `content` gives into a string, refusing more than RECORD_LIMIT bytes.
std::expected<std::string, Error> read_record(const Content& content, std::string_view name) {
  std::string out;
  char piece[4096];
  for (;;) {
    auto got = content(piece, sizeof piece);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    if (out.size() + *got > RECORD_LIMIT) return std::unexpected(damaged(fmt::format("{} is too long", name)));
    out.append(piece, *got);
  }
}

// One ZIP entry's data, stored or deflated: never more than its declared length, and checked
// against that length and its CRC-32 at the end.
class ZipData {
public:
  ZipData(ArchiveFile& file, const ZipEntry& e) : file_(file), e_(e) {
    if (e.method == 8) {
      in_.resize(CHUNK);
      inflating_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
  }
  ~ZipData() {
    if (inflating_) inflateEnd(&z_);
  }
  ZipData(const ZipData&) = delete;
  ZipData& operator=(const ZipData&) = delete;

  std::expected<std::size_t, Error> read(char* out, std::size_t n) {
    if (done_) return 0;
    std::size_t got = 0;
    if (e_.method == 0) {
      got = static_cast<std::size_t>(std::min<std::uint64_t>(n, e_.packed - pos_));
      if (auto r = file_.read_at(e_.data + pos_, out, got); !r) return std::unexpected(r.error());
      pos_ += got;
    } else {
      if (!inflating_) return std::unexpected(Error("out of memory"));
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(n);
      while (z_.avail_out == n && !ended_) {
        if (z_.avail_in == 0 && pos_ < e_.packed) {
          const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), e_.packed - pos_));
          if (auto r = file_.read_at(e_.data + pos_, in_.data(), take); !r) return std::unexpected(r.error());
          pos_ += take;
          z_.next_in = in_.data();
          z_.avail_in = static_cast<uInt>(take);
        }
        // With all input read, zlib may still hold output that did not fit the last time; only
        // when it can give nothing more does the data end early.
        const int r = inflate(&z_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) ended_ = true;
        else if (r == Z_BUF_ERROR && z_.avail_in == 0 && pos_ == e_.packed)
          return std::unexpected(damaged(fmt::format("{} ends early", e_.name)));
        else if (r != Z_OK) return std::unexpected(damaged(fmt::format("corrupt compressed data in {}", e_.name)));
      }
      got = n - z_.avail_out;
    }
    total_ += got;
    if (total_ > e_.size) return std::unexpected(damaged(fmt::format("{} is longer than declared", e_.name)));
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(got));
    if (got == 0) {
      if (total_ != e_.size) return std::unexpected(damaged(fmt::format("{} is shorter than declared", e_.name)));
      if (crc_ != e_.crc) return std::unexpected(damaged(fmt::format("checksum mismatch in {}", e_.name)));
      done_ = true;
    }
    return got;
  }

private:
  ArchiveFile& file_;
  const ZipEntry& e_;
  std::vector<unsigned char> in_;
  z_stream z_{};
  bool inflating_ = false, ended_ = false, done_ = false;
  std::uint64_t pos_ = 0, total_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
};

std::expected<void, Error> unpack_zip(ArchiveFile& file, Unpacker& out) {
  return read_zip_directory(file, [&](const ZipEntry& z) -> std::expected<void, Error> {
    if (z.flags & 1) return std::unexpected(Error(fmt::format("encrypted ZIP entry: {}", z.name)));
    if (z.method != 0 && z.method != 8)
      return std::unexpected(Error(fmt::format("unsupported ZIP compression method {}: {}", z.method, z.name)));
    const std::uint32_t unix_type = z.unix_type();
    if (!is_plain_kind(unix_type)) return std::unexpected(other_kind_refused(z.name));

    ZipData data(file, z);
    const Content content = [&](char* buffer, std::size_t n) { return data.read(buffer, n); };
    Entry entry;
    entry.name = z.name;
    if (unix_type == 0120000) {
      entry.type = Entry::Type::symlink;
      auto link = read_record(content, z.name);
      if (!link) return std::unexpected(link.error());
      entry.link = std::move(*link);
    } else if (z.name.ends_with('/') || unix_type == 0040000 ||
               ((z.made_by >> 8) == 0 && (z.external & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
      entry.type = Entry::Type::folder;
    }
    return out.put(entry, content);
  });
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

// "LEN key=value\n" records of a pax extended header. A sparse file (GNU.sparse.*) keeps its real
// name in GNU.sparse.name.
void read_pax(std::string_view body, std::string& path, std::string& linkpath, bool& sparse) {
  while (!body.empty()) {
    const auto space = body.find(' ');
    if (space == std::string_view::npos) return;
    std::size_t len = 0;
    for (char ch : body.substr(0, space)) {
      if (ch < '0' || ch > '9' || len > body.size()) return;
      len = len * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (len <= space + 1 || len > body.size()) return;
    std::string_view record = body.substr(space + 1, len - space - 2);  // without the newline
    const auto eq = record.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = record.substr(0, eq);
      if (key == "path" || key == "GNU.sparse.name") path = record.substr(eq + 1);
      if (key == "linkpath") linkpath = record.substr(eq + 1);
      if (key.starts_with("GNU.sparse.")) sparse = true;
    }
    body.remove_prefix(len);
  }
}

std::expected<void, Error> unpack_tar(GzipStream& in, Unpacker& out) {
  std::string long_name, long_link;
  bool sparse = false;  // the next entry is a sparse file, which is refused
  // Whether the archive is pax, as libarchive judges it: from an extended header on, until a GNU
  // or pre-POSIX header. Only pax gives a hard link a body; elsewhere its size is ignored, as
  // old writers put the target's size there.
  bool pax = false;
  char h[512];
  for (;;) {
    auto header = in.read_exact(h, sizeof h);
    if (!header) return std::unexpected(header.error());
    if (!*header) return {};  // some writers stop without the closing zero blocks
    // The end of the archive; the gzip stream's own end is read and checked after it.
    if (std::all_of(h, h + 512, [](char ch) { return ch == '\0'; })) return in.finish();
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (sum != tar_number(h + 148, 8)) return std::unexpected(damaged("bad tar header checksum"));
    std::uint64_t size = tar_number(h + 124, 12);
    if (size > (std::uint64_t{1} << 62)) return std::unexpected(damaged("entry past the end"));
    std::uint64_t padding = (512 - size % 512) % 512;
    const char type = h[156];

    if (type == 'L' || type == 'K' || type == 'x') {
      if (size > RECORD_LIMIT) return std::unexpected(damaged("tar header record too long"));
      std::string body(static_cast<std::size_t>(size), '\0');
      auto got = in.read_exact(body.data(), body.size());
      if (!got) return std::unexpected(got.error());
      if (!*got && size > 0) return std::unexpected(damaged("tar archive ends early"));
      if (auto r = in.skip(padding); !r) return r;
      if (type == 'x') {
        pax = true;
        read_pax(body, long_name, long_link, sparse);
      } else {
        (type == 'L' ? long_name : long_link) = tar_string(body.data(), body.size());
      }
      continue;
    }
    if (type == 'g') {
      pax = true;
      if (auto r = in.skip(size + padding); !r) return r;
      continue;
    }
    if (std::memcmp(h + 257, "ustar  \0", 8) == 0 || std::memcmp(h + 257, "ustar", 5) != 0) pax = false;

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
    // Its data is the sparse map and the blocks that are not holes: written as it stands, the
    // file would not be the one archived.
    if (std::exchange(sparse, false)) return std::unexpected(Error(fmt::format("sparse file refused: {}", entry.name)));
    switch (type) {
      case '0': case '\0': case '7':
        // Old writers have no folder type and end a folder's name with a slash instead.
        entry.type = entry.name.ends_with('/') ? Entry::Type::folder : Entry::Type::file;
        break;
      case '1': entry.type = Entry::Type::hardlink; break;
      case '2': entry.type = Entry::Type::symlink; break;
      case '5': entry.type = Entry::Type::folder; break;
      default: return std::unexpected(other_kind_refused(entry.name));
    }
    // A folder has no data whatever size its header gives; the next header follows.
    if (entry.type == Entry::Type::folder) size = padding = 0;
    if (entry.type == Entry::Type::hardlink && size > 0) {
      if (pax) return std::unexpected(hard_link_with_data(entry.name));
      size = padding = 0;
    }
    std::uint64_t left = entry.type == Entry::Type::file ? size : 0;
    const Content content = [&](char* buffer, std::size_t n) -> std::expected<std::size_t, Error> {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      if (take == 0) return 0;
      auto got = in.read_exact(buffer, take);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(damaged("tar archive ends early"));
      left -= take;
      return take;
    };
    if (auto r = out.put(entry, content); !r) return r;
    // Whatever the entry did not take: the body of a link or folder, and the padding.
    if (auto r = in.skip((entry.type == Entry::Type::file ? left : size) + padding); !r) return r;
  }
}

}  // namespace

std::expected<void, Error> extract_archive(const fs::path& archive_path, const fs::path& destination) {
  auto file = ArchiveFile::open(archive_path);
  if (!file) return std::unexpected(file.error());

  std::error_code ec;
  const fs::path dest = fs::absolute(destination, ec).lexically_normal();
  if (ec) return std::unexpected(io_error(ec));
  Unpacker out(dest);
  if (archive_path.extension() == ".zip") return unpack_zip(*file, out);
  GzipStream tar(*file);
  return unpack_tar(tar, out);
}

}  // namespace murla::models
