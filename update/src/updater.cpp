#include "murla/update/updater.hpp"

#include <fmt/format.h>

#include "murla/update/manifest.hpp"
#include "murla/update/version.hpp"

namespace murla::update {

namespace {

bool success(int status) { return status >= 200 && status <= 299; }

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

struct Fetched {
  int status = 0;
  std::string body;
};

// The manifest's answer: its status and, for a success, its body.
Result<Fetched> fetch_manifest(const std::string& url, const Options& options) {
  Fetched out;
  bool too_large = false;
  auto r = http::get_stream(
      url, options.transport,
      [&](int status, std::optional<std::uint64_t> length) {
        out.status = status;
        if (!success(status)) return false;
        if (length && *length > options.manifest_limit) {
          too_large = true;
          return false;
        }
        return true;
      },
      [&](std::span<const char> data) {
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
    return std::unexpected(UpdateError{
        ErrorKind::Http, fmt::format("the update endpoint answered {}: {}", status_text(out.status), url), out.status});
  }
  return out;
}

}  // namespace

Result<Updater> Updater::build(const Settings& settings, std::string_view current_version, Options options) {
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

  Updater u;
  u.settings_ = settings;
  u.key_ = *key;
  u.current_ = std::string(current_version);
  u.target_ = *target;
#ifndef _WIN32
  if (!options.install_dir || !options.program_name) {
    auto program = detail::running_program();
    if (!program) return std::unexpected(program.error());
    if (!options.install_dir) options.install_dir = program->parent_path();
    if (!options.program_name) options.program_name = program->filename().string();
  }
#endif
  u.options_ = std::move(options);
  return u;
}

Result<std::optional<PendingUpdate>> Updater::check() const {
  std::optional<UpdateError> last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto fetched = fetch_manifest(endpoint, options_);
    if (!fetched) {
      last_error = fetched.error();
      continue;  // the next endpoint may answer
    }
    if (fetched->status == 204) return std::nullopt;
    if (fetched->body.empty())
      return fail(ErrorKind::NoRelease, fmt::format("the update endpoint delivered no release manifest: {}", endpoint));

    auto manifest = parse_manifest(fetched->body);
    if (!manifest) return std::unexpected(manifest.error());
    auto entry = manifest->platforms.find(target_);
    if (entry == manifest->platforms.end())
      return fail(ErrorKind::PlatformMissing, fmt::format("the update manifest has no platform \"{}\"", target_));
    if (auto ok = check_https(entry->second.url, "update package address"); !ok) return std::unexpected(ok.error());

    const auto current = Version::parse(current_);
    if (!(manifest->version > *current)) return std::nullopt;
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
  return std::unexpected(*last_error);
}

Result<std::string> Updater::download(const PendingUpdate& update, const ChunkCallback& on_chunk) const {
  std::string package;
  int status = 0;
  std::optional<std::uint64_t> total;
  auto r = http::get_stream(
      update.url, options_.transport,
      [&](int s, std::optional<std::uint64_t> length) {
        status = s;
        total = length;
        if (success(s) && length) package.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1ull << 30)));
        return success(s);
      },
      [&](std::span<const char> data) {
        package.append(data.data(), data.size());
        if (on_chunk) on_chunk(data.size(), total);
        return true;
      });
  if (!r) return fail(ErrorKind::Http, fmt::format("the update could not be downloaded: {}", r.error().message));
  if (!success(status))
    return fail(ErrorKind::Network, fmt::format("Download request failed with status: {}", status_text(status)));

  auto signature = Signature::from_manifest(update.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto ok = verify(key_, *signature, package); !ok) return std::unexpected(ok.error());
  return package;
}

Result<void> Updater::install(const PendingUpdate& update, std::string_view package) const {
#ifdef _WIN32
  std::string_view path = update.url;
  path = path.substr(0, path.find_first_of("?#"));
  std::string_view file = path.substr(path.rfind('/') + 1);
  return detail::run_installer(package, file, settings_.windows_install_mode);
#else
  (void)update;
  return detail::install_tree(package, *options_.install_dir, *options_.program_name);
#endif
}

Result<void> Updater::restart() const {
#ifdef _WIN32
  return detail::exec_program({});
#else
  return detail::exec_program(*options_.install_dir / *options_.program_name);
#endif
}

}  // namespace murla::update
