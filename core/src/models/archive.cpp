#include "murla/core/models/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive_paths.hpp"
#include "gzip_stream.hpp"
#include "zip_directory.hpp"

namespace murla::models {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Error archive_error(archive* a, std::string_view what) {
  std::string_view text = archive_error_string(a) != nullptr ? archive_error_string(a) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (!text.empty()) return Error(std::string(text));
  return Error(fmt::format("{} failed", what));
}

// The tar stream handed to libarchive, decompressed here: libarchive's gzip reader checks
// neither the CRC-32 nor the length at the end of the stream.
struct TarSource {
  explicit TarSource(ArchiveFile f) : file(std::move(f)), gzip(file), buffer(64 * 1024) {}
  ArchiveFile file;
  GzipStream gzip;
  std::vector<char> buffer;
  std::optional<Error> error;  // why the last read failed
};

la_ssize_t read_tar(archive* a, void* data, const void** block) {
  auto& source = *static_cast<TarSource*>(data);
  auto got = source.gzip.read(source.buffer.data(), source.buffer.size());
  if (!got) {
    archive_set_error(a, EIO, "%s", got.error().message().c_str());
    source.error = std::move(got.error());
    return -1;
  }
  *block = source.buffer.data();
  return static_cast<la_ssize_t>(*got);
}

// libarchive turns names into the locale's own charset, and in the C locale it has no name at
// all for a ZIP entry marked as UTF-8. The unpack runs in a UTF-8 locale on its own thread.
class Utf8Locale {
public:
  Utf8Locale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_ != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8_);
  }
  ~Utf8Locale() {
    if (utf8_ == static_cast<locale_t>(nullptr)) return;
    uselocale(previous_);
    freelocale(utf8_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace

std::expected<void, Error> extract_archive(const fs::path& archive_path, const fs::path& destination) {
  const bool zip = archive_path.extension() == ".zip";
  // libarchive unpacks only one of several names that share a record and reports success, so the
  // ZIP layout is checked first; its count of entries is then held against libarchive's.
  std::optional<std::uint64_t> zip_entries;
  if (zip) {
    auto file = ArchiveFile::open(archive_path);
    if (!file) return std::unexpected(file.error());
    std::uint64_t n = 0;
    if (auto r = read_zip_directory(*file, [&](const ZipEntry& e) -> std::expected<void, Error> {
          // libarchive reads some of these modes as a plain file, others as a device.
          if (!is_plain_kind(e.unix_type())) return std::unexpected(other_kind_refused(e.name));
          ++n;
          return {};
        });
        !r)
      return r;
    zip_entries = n;
  }

  const Utf8Locale locale;  // before libarchive first asks for the charset
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(Error("out of memory"));

  std::unique_ptr<TarSource> tar;
  if (zip) {
    archive_read_support_format_zip(in.get());
  } else {
    auto file = ArchiveFile::open(archive_path);
    if (!file) return std::unexpected(file.error());
    tar = std::make_unique<TarSource>(std::move(*file));
    archive_read_support_format_tar(in.get());
  }
  // A failed read of the tar stream tells its own reason.
  auto read_error = [&](std::string_view what) {
    return tar && tar->error ? *tar->error : archive_error(in.get(), what);
  };
  // Replace what is there instead of writing through it; keep modes (the server must stay
  // executable) within the umask.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());

  const int opened = tar ? archive_read_open(in.get(), tar.get(), nullptr, read_tar, nullptr)
                         : archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024);
  if (opened != ARCHIVE_OK) return std::unexpected(read_error("opening the archive"));

  std::error_code ec;
  const fs::path dest = fs::absolute(destination, ec).lexically_normal();
  if (ec) return std::unexpected(io_error(ec));
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A damaged header is ARCHIVE_RETRY, which libarchive leaves to the caller to skip.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(read_error("reading the archive"));
    ++entries;

    // A name libarchive could not read in this locale (not UTF-8 though marked so) is missing.
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return std::unexpected(no_usable_name(fmt::format("entry {}", entries)));
    const std::string name = raw_name;
    auto parts = inside_parts(fs::path(name));
    if (!parts || !path_has_no_links(dest, *parts))
      return std::unexpected(Error(fmt::format("archive entry outside the destination refused: {}", name)));
    // libarchive would make device nodes (as root), FIFOs and sockets from a tar or from a ZIP
    // entry's mode: only files, folders and links are unpacked.
    const char* hard = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hard == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(other_kind_refused(name));
    if (parts->empty()) {
      if (type == AE_IFDIR && hard == nullptr) continue;  // the archive's own root folder
      return std::unexpected(no_usable_name(name));
    }
    fs::path full = dest;
    for (const auto& p : *parts) full /= p;

    if (const char* link = archive_entry_symlink(entry); link != nullptr) {
      if (!link_stays_inside(*parts, fs::path(link)))
        return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", name, link)));
    }
    if (hard != nullptr) {
      auto target = hard_link_target(dest, fs::path(hard));
      if (!target)
        return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", name, hard)));
      if (same_place(*target, full)) return std::unexpected(hard_link_to_itself(name));
      // libarchive keeps a hard link's size only in a pax archive (elsewhere old writers put the
      // target's size there), and would write the body through the link into the file it names.
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
        return std::unexpected(hard_link_with_data(name));
      archive_entry_copy_hardlink(entry, target->c_str());
    }
    archive_entry_copy_pathname(entry, full.c_str());

    // The entry's data may not run past its declared length. libarchive would extend a file
    // that comes out short to that length, so it is left to the check below instead.
    const std::uint64_t declared =
        archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    const bool whole_file = hard == nullptr && type == AE_IFREG && archive_entry_sparse_count(entry) == 0;
    if (whole_file) archive_entry_unset_size(entry);

    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) return std::unexpected(archive_error(out.get(), "writing an entry"));
    std::uint64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      r = archive_read_data_block(in.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // A bad CRC-32 or a wrong length is only a warning to libarchive.
      if (r != ARCHIVE_OK) return std::unexpected(read_error("reading the archive"));
      if (offset < 0 || size > declared || static_cast<std::uint64_t>(offset) > declared - size)
        return std::unexpected(damaged(fmt::format("{} is longer than declared", name)));
      end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
        return std::unexpected(archive_error(out.get(), "writing a file"));
    }
    if (whole_file && end != declared) return std::unexpected(damaged(fmt::format("{} is shorter than declared", name)));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return std::unexpected(archive_error(out.get(), "writing a file"));
  }
  if (zip_entries && entries != *zip_entries) return std::unexpected(damaged("entries missing"));
  // The gzip stream goes on past the tar end blocks; its end holds the checks of all of it.
  if (tar)
    if (auto r = tar->gzip.finish(); !r) return r;
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return std::unexpected(archive_error(out.get(), "finishing"));
  return {};
}

}  // namespace murla::models
