#include "murla/core/models/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive_paths.hpp"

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
  const char* text = archive_error_string(a);
  if (text != nullptr && *text != '\0') return Error(text);
  return Error(fmt::format("{} failed", what));
}

}  // namespace

std::expected<void, Error> extract_archive(const fs::path& archive_path, const fs::path& destination) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(Error("out of memory"));

  if (archive_path.extension() == ".zip") {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  // Replace what is there instead of writing through it; keep modes (the server must stay
  // executable) within the umask.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());

  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(archive_error(in.get(), "opening the archive"));

  std::error_code ec;
  const fs::path dest = fs::absolute(destination, ec).lexically_normal();
  if (ec) return std::unexpected(io_error(ec));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(archive_error(in.get(), "reading the archive"));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    auto parts = inside_parts(fs::path(name));
    if (!parts || !path_has_no_links(dest, *parts))
      return std::unexpected(Error(fmt::format("archive entry outside the destination refused: {}", name)));
    if (parts->empty()) continue;  // the archive's own root folder
    fs::path full = dest;
    for (const auto& p : *parts) full /= p;

    if (const char* link = archive_entry_symlink(entry); link != nullptr) {
      if (!link_stays_inside(*parts, fs::path(link)))
        return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", name, link)));
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      auto target = hard_link_target(dest, fs::path(hard));
      if (!target)
        return std::unexpected(Error(fmt::format("link leading outside the destination refused: {} -> {}", name, hard)));
      archive_entry_copy_hardlink(entry, target->c_str());
    }
    archive_entry_copy_pathname(entry, full.c_str());

    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) return std::unexpected(archive_error(out.get(), "writing an entry"));
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      r = archive_read_data_block(in.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return std::unexpected(archive_error(in.get(), "reading the archive"));
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
        return std::unexpected(archive_error(out.get(), "writing a file"));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return std::unexpected(archive_error(out.get(), "writing a file"));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return std::unexpected(archive_error(out.get(), "finishing"));
  return {};
}

}  // namespace murla::models
