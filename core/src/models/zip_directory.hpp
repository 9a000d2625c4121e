#pragma once
// An archive file read in place, and the central directory of a ZIP archive, read and checked
// the same way by both unpackers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "murla/core/error.hpp"

namespace murla::models {

// A damaged or hostile archive: "damaged archive: <what>".
Error damaged(std::string_view what);

// The archive open for reading at any offset; nothing is held in memory.
class ArchiveFile {
public:
  static std::expected<ArchiveFile, Error> open(const std::filesystem::path& path);
  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile& operator=(ArchiveFile&&) = delete;
  ~ArchiveFile();

  std::uint64_t size() const { return size_; }
  // Up to `n` bytes at `offset`; 0 at the end.
  std::expected<std::size_t, Error> read_some(std::uint64_t offset, void* buffer, std::size_t n);
  // Exactly `n` bytes at `offset`; fewer is a damaged archive.
  std::expected<void, Error> read_at(std::uint64_t offset, void* buffer, std::size_t n);

private:
  ArchiveFile() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
};

// One entry of the central directory.
struct ZipEntry {
  std::string name;  // as stored (UTF-8 for the archives we read)
  std::uint32_t made_by = 0, flags = 0, method = 0, crc = 0, external = 0;
  std::uint64_t packed = 0;  // the length of the data as stored
  std::uint64_t size = 0;    // the declared length once unpacked
  std::uint64_t data = 0;    // where the stored data starts in the archive

  // The Unix file type bits (S_IFMT) when the entry was made on Unix, else 0.
  std::uint32_t unix_type() const { return (made_by >> 8) == 3 ? (external >> 16) & 0170000 : 0; }
};

// A Unix file type (S_IFMT bits, 0 for none given) that an unpacker makes: a file, a folder or a
// symbolic link. Devices, FIFOs and sockets are refused.
constexpr bool is_plain_kind(std::uint32_t unix_type) {
  return unix_type == 0 || unix_type == 0100000 || unix_type == 0040000 || unix_type == 0120000;
}
Error other_kind_refused(std::string_view name);
// An entry with no name to write it under: none that could be read, or one that names the
// destination itself though the entry is no folder.
Error no_usable_name(std::string_view name);
// A hard link that names its own entry: making it would first remove the file it names.
Error hard_link_to_itself(std::string_view name);
// A hard link with a body, which would be written through the link into the file it names.
Error hard_link_with_data(std::string_view name);

// Reads the central directory, checks that every entry's local record and data lie in the
// archive before the directory and that no two entries share any byte of it, and only then calls
// `each` for every entry in order (stopping at its first error). ZIP64, archives on several
// disks and a directory that does not end where the end record starts are refused.
std::expected<void, Error> read_zip_directory(ArchiveFile& file,
                                              const std::function<std::expected<void, Error>(const ZipEntry&)>& each);

}  // namespace murla::models
