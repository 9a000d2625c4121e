#pragma once
// Where an archive entry may go: the path checks that both unpackers make before writing.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace murla::models {

// The components of a relative path that stays below its base; nullopt for an absolute path
// or one that climbs out with "..". On Windows also for a drive-relative name, a stream, a
// device name (CON, NUL, COM1, ... with or without an extension) or a name Windows would trim.
std::optional<std::vector<std::filesystem::path>> inside_parts(const std::filesystem::path& p);

// A symbolic link's target, taken from the folder that holds the link, stays inside the
// destination. The target may climb with ".." only before its first name: a ".." after a name
// would climb out of wherever that name leads, and the name may be another link of the archive,
// made before or after this one.
bool link_stays_inside(const std::vector<std::filesystem::path>& entry_parts, const std::filesystem::path& target);

// A symbolic link; on Windows any reparse point (links and junctions alike lead elsewhere).
bool is_link(const std::filesystem::path& p);

// No folder on the way to the entry is a link on disk, so nothing is written through one.
bool path_has_no_links(const std::filesystem::path& destination, const std::vector<std::filesystem::path>& parts);

// Whether two paths made by joining parts below the destination name one place: as Windows
// compares names (ignoring case) there, exactly elsewhere.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

// Where a hard link's target lies: a path below the destination with no link on the way or at
// its end; nullopt otherwise.
std::optional<std::filesystem::path> hard_link_target(const std::filesystem::path& destination,
                                                      const std::filesystem::path& target);

}  // namespace murla::models
