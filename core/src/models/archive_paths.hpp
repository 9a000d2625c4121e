#pragma once
// Where an archive entry may go: the path checks that both unpackers make before writing.

#include <filesystem>
#include <optional>
#include <vector>

namespace murla::models {

// The components of a relative path that stays below its base; nullopt for an absolute path
// or one that climbs out with "..". On Windows also for a drive-relative name or a stream.
std::optional<std::vector<std::filesystem::path>> inside_parts(const std::filesystem::path& p);

// A link's target, taken from the folder that holds the link, stays inside the destination.
bool link_stays_inside(const std::vector<std::filesystem::path>& entry_parts, const std::filesystem::path& target);

// A symbolic link; on Windows any reparse point (links and junctions alike lead elsewhere).
bool is_link(const std::filesystem::path& p);

// No folder on the way to the entry is a link on disk, so nothing is written through one.
bool path_has_no_links(const std::filesystem::path& destination, const std::vector<std::filesystem::path>& parts);

}  // namespace murla::models
