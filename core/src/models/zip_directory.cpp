/*
 * Opens an archive for positioned reads and walks a ZIP central directory, refusing layouts that
 * two readers could see differently. ArchiveFile holds a read-only OS handle and the file's size:
 * read_some does one clamped positioned read, and read_at repeats it until exactly `n` bytes
 * arrive. find_directory locates the end record in the file's tail, and walk reads each central
 * entry together with its local header. read_zip_directory walks the directory twice, first to
 * collect every record's span and reject overlaps, then to hand the entries to the caller, so the
 * caller sees nothing until the whole directory has passed.
 */
#include "zip_directory.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace murla::models {

namespace fs = std::filesystem;

// Wraps `what` under the shared "damaged archive" prefix; the two hard-link errors below are built
// on it.
Error damaged(std::string_view what) { return Error(fmt::format("damaged archive: {}", what)); }

Error other_kind_refused(std::string_view name) {
  return Error(fmt::format("archive entry that is no file, folder or link refused: {}", name));
}

Error no_usable_name(std::string_view name) {
  return Error(fmt::format("archive entry with no usable name refused: {}", name));
}

Error hard_link_to_itself(std::string_view name) { return damaged(fmt::format("hard link to itself: {}", name)); }

Error hard_link_with_data(std::string_view name) { return damaged(fmt::format("hard link {} carries data", name)); }

namespace {

// Must run right after the failing call, before any other call can overwrite the thread's last
// error.
std::error_code last_os_error() {
#ifdef _WIN32
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  return std::error_code(errno, std::system_category());
#endif
}

}  // namespace

// On any early return `f` is destroyed, and its destructor closes a handle that was already
// opened.
std::expected<ArchiveFile, Error> ArchiveFile::open(const fs::path& path) {
  ArchiveFile f;
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(io_error(last_os_error()));
  f.handle_ = h;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return std::unexpected(io_error(last_os_error()));
  f.size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd_ < 0) return std::unexpected(io_error(last_os_error()));
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return std::unexpected(io_error(last_os_error()));
  // A folder, pipe or device has no stored size to trust, so anything but a regular file is
  // refused.
  if (!S_ISREG(st.st_mode)) return std::unexpected(damaged("not a file"));
  f.size_ = static_cast<std::uint64_t>(st.st_size);
#endif
  return f;
}

// The moved-from object is left with the closed value (null or -1), so only one destructor closes
// the handle.
ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
#ifdef _WIN32
    : handle_(std::exchange(other.handle_, nullptr)),
#else
    : fd_(std::exchange(other.fd_, -1)),
#endif
      size_(other.size_) {
}

ArchiveFile::~ArchiveFile() {
#ifdef _WIN32
  if (handle_ != nullptr) CloseHandle(handle_);
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

std::expected<std::size_t, Error> ArchiveFile::read_some(std::uint64_t offset, void* buffer, std::size_t n) {
  // An offset at or past the stored size reads nothing. Otherwise `n` is clamped to the bytes
  // left, then to 1 GiB so it fits a DWORD; for example, size 100, offset 90 and n 50 give n 10.
  if (offset >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  n = std::min<std::size_t>(n, 1u << 30);
#ifdef _WIN32
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // On Windows, reaching end of file is not an error, and `got` holds what was read, possibly 0.
  if (!ReadFile(handle_, buffer, static_cast<DWORD>(n), &got, &at) && GetLastError() != ERROR_HANDLE_EOF)
    return std::unexpected(io_error(last_os_error()));
  return got;
#else
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    // A read interrupted by a signal is retried; any other failure is returned.
    if (errno != EINTR) return std::unexpected(io_error(last_os_error()));
  }
#endif
}

std::expected<void, Error> ArchiveFile::read_at(std::uint64_t offset, void* buffer, std::size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    auto got = read_some(offset, p, n);
    if (!got) return std::unexpected(got.error());
    // A 0 means the file ended before `n` bytes; without this check the loop would never end.
    if (*got == 0) return std::unexpected(damaged("ends early"));
    p += *got;
    offset += *got;
    n -= *got;
  }
  return {};
}

namespace {

// Little-endian, as ZIP stores its numbers; `p` must have 2 (le16) or 4 (le32) readable bytes.
std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50, CENTRAL_SIGNATURE = 0x02014b50, END_SIGNATURE = 0x06054b50;

struct Directory {
  std::uint64_t offset = 0, size = 0, end = 0;  // end: where the end record starts
  std::uint32_t count = 0;
};

std::expected<Directory, Error> find_directory(ArchiveFile& file) {
  // The end record (22 bytes and a comment of up to 64 KiB) closes the archive; the last
  // signature whose comment reaches exactly to the end is it.
  const std::uint64_t size = file.size();
  if (size < 22) return std::unexpected(damaged("not a ZIP archive"));
  // The tail covers the 22-byte record plus the longest possible comment; a 100-byte file is read
  // whole.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 0xffff));
  std::vector<unsigned char> tail(tail_len);
  if (auto r = file.read_at(size - tail_len, tail.data(), tail_len); !r) return std::unexpected(r.error());
  // Scans backwards from the last place a 22-byte record fits: with tail_len 100, `i` starts at
  // 78. A candidate counts only when its comment length reaches exactly the tail's end.
  for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
    const unsigned char* e = tail.data() + i;
    if (le32(e) != END_SIGNATURE || i + 22 + le16(e + 20) != tail_len) continue;
    Directory d;
    d.count = le16(e + 10);
    d.size = le32(e + 12);
    d.offset = le32(e + 16);
    // The tail starts at size - tail_len, so this is the record's absolute position.
    d.end = size - tail_len + i;
    // All ones in any of these fields is the ZIP64 marker, which leaves the true value to another
    // record.
    if (d.count == 0xffff || d.size == 0xffffffffu || d.offset == 0xffffffffu)
      return std::unexpected(Error("ZIP64 archives are not supported"));
    // Both disk numbers must be 0, and the count on this disk must equal the total count.
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != d.count)
      return std::unexpected(Error("ZIP archives on several disks are not supported"));
    // The directory ends where the end record starts; anything else means data we would not see
    // the same way as another reader.
    if (d.offset + d.size != d.end) return std::unexpected(damaged("bad central directory"));
    return d;
  }
  return std::unexpected(damaged("not a ZIP archive"));
}

// Walks the directory, handing each entry and the end of its data to `each`.
std::expected<void, Error> walk(ArchiveFile& file, const Directory& d,
                                const std::function<std::expected<void, Error>(const ZipEntry&, std::uint64_t)>& each) {
  // Each bound is checked against `end` before reading, so a count larger than the directory holds
  // stops as damage instead of reading past it.
  std::uint64_t pos = d.offset;
  std::vector<unsigned char> name;
  for (std::uint32_t i = 0; i < d.count; ++i) {
    unsigned char c[46];
    if (pos + 46 > d.end) return std::unexpected(damaged("bad central directory"));
    if (auto r = file.read_at(pos, c, sizeof c); !r) return std::unexpected(r.error());
    if (le32(c) != CENTRAL_SIGNATURE) return std::unexpected(damaged("bad central directory"));
    ZipEntry e;
    e.made_by = le16(c + 4);
    e.flags = le16(c + 8);
    e.method = le16(c + 10);
    e.crc = le32(c + 16);
    e.packed = le32(c + 20);
    e.size = le32(c + 24);
    // These variable lengths follow the fixed 46 bytes in the order name, extra field, comment.
    const std::uint32_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
    e.external = le32(c + 38);
    const std::uint64_t local = le32(c + 42);
    if (e.packed == 0xffffffffu || e.size == 0xffffffffu || local == 0xffffffffu)
      return std::unexpected(Error("ZIP64 archives are not supported"));
    if (pos + 46 + name_len + extra_len + comment_len > d.end) return std::unexpected(damaged("bad central directory"));
    e.name.resize(name_len);
    if (auto r = file.read_at(pos + 46, e.name.data(), name_len); !r) return std::unexpected(r.error());
    // The extra field and the comment are skipped unread.
    pos += 46 + name_len + extra_len + comment_len;

    unsigned char l[30];
    // The whole 30-byte local header must lie before the central directory.
    if (local + 30 > d.offset) return std::unexpected(damaged(fmt::format("bad local header for {}", e.name)));
    if (auto r = file.read_at(local, l, sizeof l); !r) return std::unexpected(r.error());
    if (le32(l) != LOCAL_SIGNATURE) return std::unexpected(damaged(fmt::format("bad local header for {}", e.name)));
    // The data follows the local header's own name and extra field, whose lengths may differ from
    // the central ones: with local 0, a 5-byte name and 4 extra bytes, data is 39.
    e.data = local + 30 + le16(l + 26) + le16(l + 28);
    // The subtraction cannot overflow, unlike a sum would: with offset 1000 and data 900, packed
    // may be at most 100.
    if (e.data > d.offset || e.packed > d.offset - e.data)
      return std::unexpected(damaged(fmt::format("{} runs past its data", e.name)));
    // `local` is passed so that the first walk can record where each record starts.
    if (auto r = each(e, local); !r) return r;
  }
  // The entries must fill the directory exactly; trailing bytes are refused as well.
  if (pos != d.end) return std::unexpected(damaged("bad central directory"));
  return {};
}

}  // namespace

std::expected<void, Error> read_zip_directory(ArchiveFile& file,
                                              const std::function<std::expected<void, Error>(const ZipEntry&)>& each) {
  auto d = find_directory(file);
  if (!d) return std::unexpected(d.error());

  // First the layout: the records, each from its local header to the end of its data, sorted,
  // must not touch one another. Many names for one record would unpack it many times over.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  // Each span runs from the local header to the end of the stored data, half-open.
  auto checked = walk(file, *d, [&](const ZipEntry& e, std::uint64_t local) -> std::expected<void, Error> {
    spans.emplace_back(local, e.data + e.packed);
    return {};
  });
  if (!checked) return checked;
  // After sorting by start, each span must begin at or after the previous span's end: (0,50) then
  // (50,90) pass, but (0,50) then (40,90) fail.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) return std::unexpected(damaged("entries overlap"));

  // The second walk reads the directory again; only now does the caller get the entries, and its
  // first error ends the walk.
  return walk(file, *d, [&](const ZipEntry& e, std::uint64_t) { return each(e); });
}

}  // namespace murla::models
