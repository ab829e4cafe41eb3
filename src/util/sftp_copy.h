// The copy of a remote project's folder over SFTP into its snapshot work tree, with the local
// copy's rules: target patterns, the exclude pattern, gitignore matchers (the caller's, then
// each remote folder's own `.gitignore`), the 2 GiB running total and one progress event per
// folder. Remote paths are joined with "/", as the server writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/event_emitter.h"
#include "util/file_util.h"
#include "util/gitignore.h"
#include "util/result.h"
#include "util/ssh_session.h"

namespace tw::file_util {

// Copies the remote folder `src` into `dst` (created with its parents) and returns the new
// running total. An entry is a folder or a file by the type bits of its listing (a link is
// neither folder nor regular file: it is never entered, and copied as a file when its name is
// selected). A selected FIFO, socket or device, or a link to one, is never opened, only left out
// with warn_left_out. Files are read in chunks; a file that would
// take the total past the limit ends the copy and leaves nothing of itself behind. A listed name
// that is no plain name ("/" or NUL inside, ".", "..") ends the copy. Before each entry the copy
// asks `stop`, and ends with copy_stopped() when it says so. Errors end the whole copy; what was
// copied before stays.
Result<std::uint64_t> ssh_copy_dir_to_dir_using_ignore(
    EventEmitter& emitter, ssh::Sftp& sftp, const std::string& src,
    const std::filesystem::path& dst, const TargetPatterns* targets, const NamePattern* exclude,
    const std::vector<gitignore::Gitignore>& matchers, std::uint64_t total,
    const StopCheck& stop = never_stop());

}  // namespace tw::file_util
