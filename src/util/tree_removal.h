// The one walk that removes what lies in a folder. It never follows a link (a link goes as
// itself), never goes below a mount point (the mounted folder is left whole and the removal fails
// with the system's "Device or resource busy", as `rm --one-file-system` would) and holds a
// bounded number of descriptors however deep the tree is nested.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.h"

namespace tw {

// Names of the folder's own entries that the removal leaves in place.
using KeptName = std::function<bool(std::string_view name)>;

// Removes every entry of the folder `dir` with everything beneath it, but those `keep` names of
// its own entries. `dir` itself stays; a link in its place is refused ("Not a directory"). Stops
// at the first entry that cannot be removed, with the system's text.
Status empty_folder(const std::filesystem::path& dir, const KeptName& keep = {});

// Removes the folder `dir` with everything beneath it (empty_folder, then the folder itself). A
// folder that is itself a mount point is left untouched: "Device or resource busy".
Status remove_folder_tree(const std::filesystem::path& dir);

}  // namespace tw
