/*
 * Downloads a file over HTTP into a ".part" file beside its target, counting and optionally
 * hashing the bytes as they are written, and renames it into place only once its size and hash
 * match. PartFile hides the platform file calls. The status callback creates the part file and the
 * body callback buffers data into fixed chunks, so nothing is created for a refused response.
 * install_llama_release uses download_model for the release archive, unpacks it into a sibling
 * ".unpack" folder and moves that folder into place. DownloadError turns each failure kind into a
 * user message, a debug string or an Error.
 */
#include "murla/core/models/download.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "models/sha256.hpp"
#include "murla/core/models/archive.hpp"

namespace murla::models {

namespace fs = std::filesystem;

namespace {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(ch));
        else
          out += ch;
    }
  }
  return out + '"';
}

// Upper bound on the bytes passed to a single write call on both platforms.
constexpr std::size_t kWriteSlice = 128 * 1024;

#ifdef _WIN32

// Must run directly after the failing call, before anything else can overwrite the thread's last
// error.
Error last_error() { return io_error(std::error_code(static_cast<int>(GetLastError()), std::system_category())); }

// The "part" file: written whole or not at all per call, flushed to disk before it is renamed.
class PartFile {
public:
  ~PartFile() { close(); }

  std::expected<void, Error> create(const fs::path& path) {
    // CREATE_ALWAYS truncates a part file left by an earlier attempt; others may read it but not
    // write it.
    h_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, Error> write_all(std::span<const char> data) {
    while (!data.empty()) {
      DWORD n = 0;
      if (!WriteFile(h_, data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size(), kWriteSlice)), &n,
                     nullptr))
        return std::unexpected(last_error());
      // A zero-byte write would otherwise repeat the loop forever.
      if (n == 0) return std::unexpected(Error("failed to write whole buffer"));
      data = data.subspan(n);
    }
    return {};
  }

  std::expected<void, Error> finish() {
    // The handle is cleared first so the destructor never closes it a second time, whatever
    // happens below.
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    // On disk before it can get the final name, so a crash never leaves a short file under it.
    if (!FlushFileBuffers(h)) {
      // Taken before CloseHandle, which could replace the last error.
      Error e = last_error();
      CloseHandle(h);
      return std::unexpected(e);
    }
    if (!CloseHandle(h)) return std::unexpected(last_error());
    return {};
  }

  // Drops the file without flushing; refuse relies on this before deleting the part file.
  void close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

#else

Error errno_error(int e) { return io_error(std::error_code(e, std::generic_category())); }

// The "part" file: written whole or not at all per call, flushed to disk before it is renamed.
class PartFile {
public:
  ~PartFile() { close(); }

  std::expected<void, Error> create(const fs::path& path) {
    // O_TRUNC restarts any earlier part file; 0600 keeps it private to the user.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(errno_error(errno));
    return {};
  }

  std::expected<void, Error> write_all(std::span<const char> data) {
    while (!data.empty()) {
      // Slices of 128 KiB: larger single writes into the page cache cost several times the
      // system time on the Linux machines measured (1 GiB in 1 MiB writes: 2-4 s against 0.5 s).
      const ssize_t n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), kWriteSlice));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error(errno));
      }
      if (n == 0) return std::unexpected(Error("failed to write whole buffer"));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, Error> finish() {
    const int fd = fd_;
    fd_ = -1;
    // On disk before it can get the final name, so a crash never leaves a short file under it.
    if (::fsync(fd) != 0 && errno != EINVAL) {
      // Saved before close can change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(errno_error(e));
    }
    if (::close(fd) != 0) return std::unexpected(errno_error(errno));
    return {};
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

#endif

// Lets a hash given in upper case match the lower-case hex digest.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// A regular file or anything else that is not a folder, links followed.
bool is_present_file(const fs::path& p) {
  // A missing path or a status error both count as absent.
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

// One Norwegian message per variant; the final branch is the Io case.
std::string DownloadError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Network>)
          return fmt::format("Nettverksfeil: {}", v.message);
        else if constexpr (std::is_same_v<T, Status>)
          return fmt::format("Serveren svarte {} for {}", v.code, v.file_name);
        else if constexpr (std::is_same_v<T, Truncated>)
          return fmt::format("Nedlastingen av {} ble avbrutt før filen var komplett", v.file_name);
        else
          return fmt::format("Kunne ikke skrive modellfilen: {}", v.error);
      },
      v_);
}

std::string DownloadError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Network>)
          return fmt::format("Network({})", debug_quoted(v.message));
        else if constexpr (std::is_same_v<T, Status>)
          return fmt::format("Status({}, {})", v.code, debug_quoted(v.file_name));
        else if constexpr (std::is_same_v<T, Truncated>)
          return fmt::format("Truncated({})", debug_quoted(v.file_name));
        else
          return fmt::format("Io({})", debug_quoted(v.error.chain()));
      },
      v_);
}

// Only the Io case keeps its underlying error as the cause.
Error DownloadError::to_error() const {
  if (const auto* io = std::get_if<Io>(&v_)) return Error(message(), io->error);
  return Error(message());
}

// Checks the size alone, not the hash; a missing file yields an error code and so false.
bool is_installed(const ModelInfo& info, const fs::path& folder) {
  std::error_code ec;
  const auto size = fs::file_size(model_path(info, folder), ec);
  return !ec && size == info.size;
}

fs::path model_path(const ModelInfo& info, const fs::path& folder) { return folder / info.file_name; }

// Replaces only the last extension: "x.bin" becomes "x.part" and "t.tar.gz" becomes "t.tar.part".
fs::path part_path(const fs::path& target) {
  fs::path p = target;
  p.replace_extension("part");
  return p;
}

std::expected<void, DownloadError> download_model(const ModelInfo& info, const fs::path& target,
                                                  const ByteProgress& progress, std::optional<std::string_view> sha256,
                                                  const http::StreamOptions& transport) {
  const fs::path part = part_path(target);
  const std::string name(info.file_name);

  http::StreamOptions options = transport;
  // Redirects are followed whatever the caller's options say.
  options.follow_https_redirects = true;

  PartFile file;
  std::optional<DownloadError> failure;
  std::optional<Sha256> digest;
  if (sha256) digest.emplace();
  std::vector<char> buffer;  // one reused buffer; a full one is one read of the body
  buffer.reserve(DOWNLOAD_CHUNK_BYTES);
  std::uint64_t received = 0;
  std::uint64_t last_report = 0;
  bool too_long = false;

  // Returns false on a write failure (with failure set) or once the count passes the catalogue
  // size; the chunk that crosses the limit is still written and counted first.
  auto write_buffer = [&]() -> bool {
    if (buffer.empty()) return true;
    if (auto w = file.write_all(buffer); !w) {
      failure = DownloadError(DownloadError::Io{w.error()});
      return false;
    }
    if (digest) digest->update(buffer);
    received += buffer.size();
    buffer.clear();
    // Progress fires only after at least PROGRESS_STEP_BYTES since the last report.
    if (received - last_report >= PROGRESS_STEP_BYTES) {
      progress(received);
      last_report = received;
    }
    // More than the catalogue's size can only end as a refused file; stop fetching it.
    if (received > info.size) {
      too_long = true;
      return false;
    }
    return true;
  };

  auto result = http::get_stream(
      std::string(info.url), options,
      [&](int status, std::optional<std::uint64_t>) {
        // A non-2xx status stops the transfer before any part file exists.
        if (status < 200 || status > 299) {
          failure = DownloadError(DownloadError::Status{static_cast<std::uint16_t>(status), name});
          return false;
        }
        if (auto c = file.create(part); !c) {
          failure = DownloadError(DownloadError::Io{c.error()});
          return false;
        }
        return true;
      },
      [&](std::span<const char> data) {
        while (!data.empty()) {
          // Fills the buffer up to one chunk: with 10 bytes of room and 100 arriving, 10 complete
          // a chunk that is written, and 90 start the next.
          const std::size_t take = std::min<std::size_t>(data.size(), DOWNLOAD_CHUNK_BYTES - buffer.size());
          buffer.insert(buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
          data = data.subspan(take);
          if (buffer.size() == DOWNLOAD_CHUNK_BYTES && !write_buffer()) return false;
        }
        return true;
      });

  // A failure set by a callback is reported in place of the transport error that returning false
  // causes.
  if (failure) return std::unexpected(*failure);
  // When the stop came from too_long, the transport error is expected and ignored.
  if (!result && !too_long) return std::unexpected(DownloadError(DownloadError::Network{result.error().message}));

  std::error_code ignored;
  // Oversized, short and wrongly hashed downloads all end here: the part file is closed without
  // flushing, deleted, and reported as Truncated.
  auto refuse = [&]() -> std::expected<void, DownloadError> {
    file.close();
    fs::remove(part, ignored);
    return std::unexpected(DownloadError(DownloadError::Truncated{name}));
  };
  // The final flush can itself overrun the size or fail to write.
  if (too_long || !write_buffer()) {
    if (failure) return std::unexpected(*failure);
    return refuse();
  }
  if (auto f = file.finish(); !f) return std::unexpected(DownloadError(DownloadError::Io{f.error()}));
  // Size and hash are checked only after the data is on disk; a mismatch discards the file.
  if (received != info.size || (digest && digest->hex_digest() != lower(*sha256))) return refuse();

  // Any existing target is deleted first, ignoring errors, so the rename puts the new file in its
  // place.
  fs::remove(target, ignored);
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(DownloadError(DownloadError::Io{io_error(ec)}));
  // A last report with the full count, since the step rule may have skipped it.
  progress(received);
  return {};
}

std::expected<fs::path, Error> install_llama_release(const fs::path& models_dir, const FractionProgress& progress,
                                                     const LlamaRelease& release, const http::StreamOptions& transport) {
  fs::path models = models_dir;
  if (!models.has_filename()) models = models.parent_path();  // "a/models/" is "a/models"
  // The release goes beside the models folder: "a/models" gives "a/llama/<tag>/<executable>".
  const fs::path data = models.has_parent_path() ? models.parent_path() : models;
  const fs::path folder = data / "llama" / release.tag;
  const fs::path exe = folder / release.executable;

  // An existing executable means no download at all.
  if (is_present_file(exe)) return exe;

  fs::path archive = folder;
  archive += ".";
  archive += release.archive_suffix;
  std::error_code ec;
  fs::create_directories(archive.parent_path(), ec);
  if (ec) return std::unexpected(DownloadError(DownloadError::Io{io_error(ec)}).to_error());

  const ModelInfo info{RELEASE_LABEL, release.archive_url, release.archive_size};
  auto downloaded = download_model(
      info, archive,
      [&](std::uint64_t n) {
        // Progress is reported as a fraction of the archive's catalogue size.
        progress(static_cast<float>(static_cast<double>(n) / static_cast<double>(release.archive_size)),
                 RELEASE_LABEL);
      },
      release.archive_sha256, transport);
  if (!downloaded) return std::unexpected(downloaded.error().to_error());

  // Unpacked beside the folder and moved in only when complete: a quit or a crash during the
  // unpack must not leave a half-written server that the first step would take from then on.
  auto io = [](const Error& e) { return std::unexpected(DownloadError(DownloadError::Io{e}).to_error()); };
  fs::path unpacking = folder;
  unpacking += ".unpack";
  // Clears a folder left by an unpack that was cut short.
  fs::remove_all(unpacking, ec);  // left by an unpack that was cut short
  if (ec) return io(io_error(ec));
  fs::create_directories(unpacking, ec);
  if (ec) return io(io_error(ec));
  std::error_code ignored;
  if (auto x = extract_archive(archive, unpacking); !x) {
    fs::remove_all(unpacking, ignored);
    return io(x.error());
  }
  // If the old folder cannot be removed, the rename is skipped and the fresh unpack is deleted.
  fs::remove_all(folder, ec);  // an earlier release folder without the server
  if (!ec) fs::rename(unpacking, folder, ec);
  if (ec) {
    fs::remove_all(unpacking, ignored);
    return io(io_error(ec));
  }
  // A failure to delete the archive does not fail the install.
  fs::remove(archive, ec);

  // The archive may lack the executable at the expected path; the error names it as missing from
  // the archive.
  if (is_present_file(exe)) return exe;
  return std::unexpected(Error(fmt::format("{} manglet i arkivet", exe.filename().string())));
}

}  // namespace murla::models
