/*
 * Drives an update in the order check, download, stage, install and restart. Updater::build checks
 * the settings once (HTTPS endpoints, a semantic running version, a public key) and stores them
 * with the resolved platform options. check asks each endpoint in turn for a manifest and returns
 * a PendingUpdate only for a strictly newer release whose signed trusted comment matches that
 * version and target. download streams the package into a Package, whose destructor deletes the
 * file unless it is moved on, and verifies its signature; stage and install then hand it to the
 * platform code in detail.
 */
#include "murla/update/updater.hpp"

#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "murla/update/manifest.hpp"
#include "murla/update/version.hpp"

namespace murla::update {

namespace fs = std::filesystem;

namespace {

bool success(int status) { return status >= 200 && status <= 299; }

// Falls back to the bare number when reason_phrase returns an empty string.
std::string status_text(int status) {
  auto reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// An address that must parse and use HTTPS.
Result<void> check_https(const std::string& address, std::string_view what) {
  auto url = parse_url(address);
  if (!url) return fail(ErrorKind::Url, fmt::format("the {} is not an address: {}", what, address));
  if (url->scheme != "https")
    return fail(ErrorKind::PlainHttpEndpoint, fmt::format("the {} does not use HTTPS: {}", what, address));
  return {};
}

// Status and body of one manifest request; for a non-2xx answer the body stays empty because the
// header callback stops the transfer.
struct Fetched {
  int status = 0;
  std::string body;
};

// The manifest's answer: its status and, for a success, its body.
Result<Fetched> fetch_manifest(const std::string& url, const Options& options) {
  Fetched out;
  // Either callback sets this when manifest_limit would be exceeded, whether by the announced
  // length or by the bytes received so far.
  bool too_large = false;
  auto r = http::get_stream(
      url, options.transport,
      [&](int status, std::optional<std::uint64_t> length) {
        out.status = status;
        // Returning false ends the transfer, so a non-2xx body is never read; that status is
        // reported after the call.
        if (!success(status)) return false;
        if (length && *length > options.manifest_limit) {
          too_large = true;
          return false;
        }
        return true;
      },
      [&](std::span<const char> data) {
        // The sum is tested before appending, so body never grows past manifest_limit, even when
        // no length was announced.
        if (out.body.size() + data.size() > options.manifest_limit) {
          too_large = true;
          return false;
        }
        out.body.append(data.data(), data.size());
        return true;
      });
  if (!r) return fail(ErrorKind::Http, fmt::format("the update manifest could not be fetched: {}", r.error().message));
  if (too_large)
    return fail(ErrorKind::Json, fmt::format("the update manifest is larger than {} bytes", options.manifest_limit));
  if (!success(out.status)) {
    // The status travels in the error as well as in the message.
    return std::unexpected(UpdateError{
        ErrorKind::Http, fmt::format("the update endpoint answered {}: {}", status_text(out.status), url), out.status});
  }
  return out;
}

}  // namespace

// Moving clears the source's path, so a given file is deleted by one Package only.
Package::Package(Package&& other) noexcept : path_(std::exchange(other.path_, {})) {}
Package& Package::operator=(Package&& other) noexcept {
  if (this != &other) {
    // The old file moves into gone and is deleted when gone leaves the block, before this object
    // takes the new path.
    Package gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}
// Removal errors go into ec and are dropped, since a destructor cannot report them.
Package::~Package() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

Staged::Staged(Staged&& other) noexcept
    : tree_(std::exchange(other.tree_, {})), installer_(std::exchange(other.installer_, std::nullopt)) {}
Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    Staged gone(std::move(*this));
    tree_ = std::exchange(other.tree_, {});
    installer_ = std::exchange(other.installer_, std::nullopt);
  }
  return *this;
}
// installer_ needs no code here, because its Package removes the installer file in its own
// destructor.
Staged::~Staged() {
  if (!tree_.folder.empty()) detail::remove_staged(tree_);
}

Result<Updater> Updater::build(const Settings& settings, std::string_view current_version, Options options) {
  // An empty endpoint list is refused here, so the loop in check always runs at least once.
  if (settings.endpoints.empty()) return fail(ErrorKind::NoEndpoints, "the updater settings list no manifest endpoint");
  for (const auto& endpoint : settings.endpoints) {
    if (auto ok = check_https(endpoint, "update endpoint"); !ok) return std::unexpected(ok.error());
  }
  if (!Version::parse(current_version))
    return fail(ErrorKind::Version, fmt::format("the running version is not a semantic version: {}", current_version));
  auto key = PublicKey::from_setting(settings.public_key);
  if (!key) return std::unexpected(key.error());
  auto target = current_target();
  if (!target) return std::unexpected(target.error());
  auto resolved = detail::resolve(std::move(options));
  if (!resolved) return std::unexpected(resolved.error());

  Updater u;
  u.settings_ = settings;
  u.key_ = *key;
  u.current_ = std::string(current_version);
  u.target_ = *target;
  u.options_ = std::move(*resolved);
  return u;
}

void Updater::step(std::string_view name) const {
  if (options_.on_step) options_.on_step(name);
}

Result<void> Updater::installable() const { return detail::installable(options_, current_); }

Result<std::optional<PendingUpdate>> Updater::check() const {
  // A program that cannot install updates sees no update rather than an error; stage reports the
  // same condition as an error.
  if (!installable()) return std::nullopt;
  std::optional<UpdateError> last_error;
  // Endpoints are tried in order. Only a failed fetch moves on to the next one; any later failure
  // ends the search with its own error.
  for (const auto& endpoint : settings_.endpoints) {
    auto fetched = fetch_manifest(endpoint, options_);
    if (!fetched) {
      last_error = fetched.error();
      continue;  // the next endpoint may answer
    }
    // Status 204 means the endpoint has no update to offer.
    if (fetched->status == 204) return std::nullopt;
    if (fetched->body.empty())
      return fail(ErrorKind::NoRelease, fmt::format("the update endpoint delivered no release manifest: {}", endpoint));

    auto manifest = parse_manifest(fetched->body);
    if (!manifest) return std::unexpected(manifest.error());
    auto entry = manifest->platforms.find(target_);
    if (entry == manifest->platforms.end())
      return fail(ErrorKind::PlatformMissing, fmt::format("the update manifest has no platform \"{}\"", target_));
    if (auto ok = check_https(entry->second.url, "update package address"); !ok) return std::unexpected(ok.error());

    // current_ was checked in build, so this parse has a value.
    const auto current = Version::parse(current_);
    // Only a strictly newer release counts: 1.2.0 is newer than a running 1.2.0-beta, while an
    // equal or older manifest version reports no update.
    if (!(manifest->version > *current)) return std::nullopt;
    // An older release's signed package served as this one is refused before anything is fetched.
    auto signature = Signature::from_manifest(entry->second.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto ok = verify_comment(key_, *signature, release_comment(manifest->version_text, target_)); !ok)
      return std::unexpected(ok.error());

    PendingUpdate p;
    p.version = manifest->version_text;
    p.current_version = current_;
    p.notes = manifest->notes;
    p.pub_date = manifest->pub_date;
    p.target = target_;
    p.url = entry->second.url;
    p.signature = entry->second.signature;
    return p;
  }
  // This line is reached only when every endpoint's fetch failed, so last_error holds the last of
  // those errors.
  return std::unexpected(*last_error);
}

Result<Package> Updater::download(const PendingUpdate& update, const ChunkCallback& on_chunk) const {
  // The signature in the PendingUpdate is checked again against that update's version and this
  // target before any byte is fetched.
  auto signature = Signature::from_manifest(update.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto ok = verify_comment(key_, *signature, release_comment(update.version, target_)); !ok)
    return std::unexpected(ok.error());

  auto path = detail::package_path(options_, package_file_name(update.version, target_));
  if (!path) return std::unexpected(path.error());
  // Package is created before the file is opened, so any early return below deletes the partial
  // download.
  Package package(*path);
  std::ofstream out(package.path(), std::ios::binary | std::ios::trunc);
  if (!out) return fail(ErrorKind::Io, fmt::format("cannot write {}", package.path().string()));

  int status = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::optional<std::string> refused;
  auto r = http::get_stream(
      update.url, options_.transport,
      [&](int s, std::optional<std::uint64_t> length) {
        status = s;
        total = length;
        // A 2xx answer that announces more than package_limit is refused before its body is read;
        // a non-2xx status only stops the transfer and is reported after the call.
        if (success(s) && length && *length > options_.package_limit) {
          refused = fmt::format("the update package would be {} bytes, more than the {} allowed", *length,
                                options_.package_limit);
          return false;
        }
        return success(s);
      },
      [&](std::span<const char> data) {
        received += data.size();
        // With 1000 bytes announced, the chunk that brings received to 1001 is refused; without an
        // announced length, only package_limit bounds the size.
        if (total && received > *total) {
          refused = fmt::format("the update package is longer than the {} bytes announced", *total);
          return false;
        }
        if (received > options_.package_limit) {
          refused = fmt::format("the update package is longer than the {} bytes allowed", options_.package_limit);
          return false;
        }
        // A failed write stops the transfer, and the check after close reports the stream's failed
        // state.
        if (!out.write(data.data(), static_cast<std::streamsize>(data.size()))) return false;
        if (on_chunk) on_chunk(data.size(), total);
        return true;
      });
  // A refusal is reported before the transport's result, so its message takes precedence.
  if (refused) return fail(ErrorKind::Network, *refused);
  if (!r) return fail(ErrorKind::Http, fmt::format("the update could not be downloaded: {}", r.error().message));
  if (!success(status))
    return fail(ErrorKind::Network, fmt::format("Download request failed with status: {}", status_text(status)));
  out.close();
  if (!out) return fail(ErrorKind::Io, fmt::format("cannot write {}", package.path().string()));
  // A body shorter than announced is refused as well, so together with the callback, received must
  // equal total exactly.
  if (total && received != *total)
    return fail(ErrorKind::Http, fmt::format("the update package ended after {} of {} bytes", received, *total));

  // Only a package whose bytes match the signature is returned; on failure, package's destructor
  // deletes the file.
  if (auto ok = verify_file(key_, *signature, package.path()); !ok) return std::unexpected(ok.error());
  step("downloaded");
  return package;
}

// Taking package by value moves ownership in. On Windows it becomes the installer; elsewhere it is
// unpacked and then deleted when package goes out of scope.
Result<Staged> Updater::stage(const PendingUpdate& update, Package package) const {
  if (auto ok = installable(); !ok) return std::unexpected(ok.error());
  Staged staged;
#ifdef _WIN32
  (void)update;
  staged.installer_ = std::move(package);
#else
  auto tree = detail::unpack(options_, update.version, package.path(), [this](std::string_view s) { step(s); });
  if (!tree) return std::unexpected(tree.error());
  staged.tree_ = std::move(*tree);
#endif
  return staged;
}

Result<void> Updater::install(Staged staged) const {
#ifdef _WIN32
  if (!staged.installer_) return fail(ErrorKind::Internal, "nothing was staged");
  return detail::run_installer(staged.installer_->path(), settings_.windows_install_mode);
#else
  // A default or moved-from Staged has an empty folder and is refused.
  if (staged.tree_.folder.empty()) return fail(ErrorKind::Internal, "nothing was staged");
  auto r = detail::swap_in(options_, current_, staged.tree_, [this](std::string_view s) { step(s); });
  // On success swap_in has removed the folder with the old tree itself.
  if (r) staged.tree_ = {};
  // Clearing tree_ keeps ~Staged from calling remove_staged on a tree now in use; after a failure
  // the staged tree is removed when staged is destroyed.
  return r;
#endif
}

Result<void> Updater::restart() const {
#ifdef _WIN32
  // On Windows the path is ignored, and the running program itself is started again.
  return detail::exec_program({});
#else
  return detail::exec_program(*options_.install_dir / *options_.program_name);
#endif
}

// A failed resolve gives an empty Leftovers rather than an error.
Leftovers remove_leftovers(const Options& options) {
  auto resolved = detail::resolve(options);
  if (!resolved) return {};
  return detail::remove_leftovers(*resolved);
}

Result<void> installable(const Options& options, std::string_view current_version) {
  auto resolved = detail::resolve(options);
  if (!resolved) return std::unexpected(resolved.error());
  return detail::installable(*resolved, current_version);
}

}  // namespace murla::update
