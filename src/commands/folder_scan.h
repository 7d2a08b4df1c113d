#pragma once
// Collecting the movie files of a folder tree, for the folder import, and telling a folder from
// anything else.

#include "model/app_error.h"

#include <filesystem>
#include <vector>

namespace kestrel {

// True when `path` names an existing folder or a link that leads to one; false for anything else,
// an empty path and a path that cannot be looked at included.
bool is_existing_folder(const std::filesystem::path& path);

// Appends every file below `folder` whose extension is "swf" in any letter case, depth first in
// listing order, following links to folders. A folder reached a second time (through a link back
// into the tree) is not walked again. The first listing error ends the walk with an Io error;
// paths found before it stay in `found`.
Status scan_swf_folder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found);

}  // namespace kestrel
