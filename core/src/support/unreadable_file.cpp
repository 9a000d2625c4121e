/*
 * Moves a file that could not be read out of the way. It is renamed in its own folder to
 * "<name>.unreadable-<UTC stamp>", with a "-N" suffix when more than one is made in the same
 * second. The oldest such copies beyond UNREADABLE_COPIES_KEPT are then deleted. copies_of lists
 * and orders the existing copies, set_aside_unreadable picks the next free name and prunes, and
 * set_aside_after_failed_read wraps it with logging and treats a missing file as nothing to do.
 */
#include "murla/core/unreadable_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "murla/core/error.hpp"
#include "murla/core/log.hpp"

namespace murla {

namespace fs = std::filesystem;

namespace {

std::string utc_stamp() {
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  // The stamp has fixed-width digits and no dash. Text order of stamps therefore matches time
  // order, and the first dash in a copy's name marks where the counter starts.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

struct Copy {
  std::string stamp;
  unsigned n = 1;  // 1 for the plain name, N for "-N"
  fs::path path;
};

// The copies of `name` set aside earlier in `folder`, oldest first: by stamp, then by number
// within the same second.
std::vector<Copy> copies_of(const fs::path& folder, const std::string& name) {
  const std::string prefix = name + ".unreadable-";
  std::vector<Copy> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(prefix)) continue;
    const std::string key = file.substr(prefix.size());
    const auto dash = key.find('-');
    Copy copy{key.substr(0, dash), 1, it->path()};
    // strtoul yields 0 for a counter that is not a number, which sorts such a copy before the
    // plain name of the same second.
    if (dash != std::string::npos) copy.n = static_cast<unsigned>(std::strtoul(key.c_str() + dash + 1, nullptr, 10));
    found.push_back(std::move(copy));
  }
  std::sort(found.begin(), found.end(),
            [](const Copy& a, const Copy& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n; });
  return found;
}

}  // namespace

std::expected<fs::path, std::error_code> set_aside_unreadable(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string name = path.filename().string();
  const std::string stamp = utc_stamp();
  // After the copies of this second, so that it counts as the newest.
  unsigned n = 0;
  for (const Copy& copy : copies_of(folder, name)) {
    // Example: if "x.unreadable-S" and "x.unreadable-S-2" exist for this second S, n ends at 2 and
    // the new copy gets "-3".
    if (copy.stamp == stamp) n = std::max(n, copy.n);
  }
  ++n;
  const std::string base = fmt::format("{}.unreadable-{}", name, stamp);
  // This uses path.parent_path() rather than folder, so a bare filename gives a bare target in the
  // working directory.
  const fs::path target = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return std::unexpected(ec);

  auto copies = copies_of(folder, name);
  // copies is ordered oldest first, so this removes the first size minus UNREADABLE_COPIES_KEPT
  // entries. The copy just made is among them only when the limit is zero. Removal errors are
  // ignored.
  for (std::size_t i = 0; i + UNREADABLE_COPIES_KEPT < copies.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(copies[i].path, ignored);
  }
  return target;
}

bool set_aside_after_failed_read(const fs::path& path, std::string_view reason, std::string_view target,
                                 std::error_code read_error) {
  std::error_code ec;
  // symlink_status checks the link itself, so a dangling link still counts as present and is set
  // aside. Without a read error the existence check is skipped.
  if (read_error && !fs::exists(fs::symlink_status(path, ec))) return false;  // simply missing
  auto log = log::get(target);
  auto moved = set_aside_unreadable(path);
  if (!moved) {
    log->warn("could not read {}: {}; could not set it aside either: {}", path.string(), reason,
              os_error_text(moved.error()));
    // The result is true only when the file could not be moved. It is false when the file was
    // missing or was set aside.
    return true;
  }
  log->warn("could not read {}: {}; set it aside as {}", path.string(), reason, moved->string());
  return false;
}

}  // namespace murla
