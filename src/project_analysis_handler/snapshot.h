// The snapshot repository of a project copied into a folder of the program's own
// (`copy_to_local_git`): set up once, then refreshed before each run (free-disk check, work
// tree emptied but `.git`, files copied again locally or over SFTP with the ignore rules,
// `.gitignore` rewritten, everything staged, and a commit only when something changed).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "database/db_pool.h"
#include "entities/project.h"
#include "util/disk.h"
#include "util/event_emitter.h"
#include "util/git_util.h"
#include "util/result.h"
#include "util/ssh_session.h"
#include "util/stop_check.h"
#include "util/time_util.h"

namespace tw::project_analysis_handler {

// Makes the project's `directory_path` a repository with its initial commit, once; like the
// refresh, only when it is the project's snapshot folder (snapshot_dir::check_snapshot_folder),
// so that no `.git` is made in a folder of the user's. Both this and the refresh first remove
// the lock files (`*.lock` in `.git`, but under `objects`) that a run cut off by a kill or a
// power cut left: in this folder nothing but the one run in progress writes.
Status git_init_if_needed(const entities::Project& project, const Clock& clock = system_clock());

// What tests replace; the defaults are the machine's disks, the SSH time-out and the clock.
// `stop` is the run's: asked between the files of the copy and of the staging.
struct SnapshotRefreshOptions {
    std::function<std::vector<disk::Disk>()> list_disks = disk::list_disks;
    std::chrono::milliseconds ssh_timeout = ssh::kTimeout;
    const Clock* clock = &system_clock();
    const StopCheck* stop = &never_stop();
};

// Brings the snapshot of `project` up to date and commits it ("Detect and track code clones",
// on top of HEAD) when the staged state differs from HEAD; otherwise logs
// "diff not exist. quit." and leaves HEAD alone. Progress events of the copy go through
// `app_handle`. Before anything is removed, `directory_path` must be the project's snapshot
// folder (see snapshot_dir::check_snapshot_folder). Errors carry the failed step's context.
// When `options.stop` asks for it, the refresh ends between two files with
// file_util::copy_stopped(), leaving the snapshot as a failed copy leaves it: HEAD as it was,
// the work tree partly copied, for the next refresh to empty.
Status git_add_commit(EventEmitter& app_handle, const db::DbPool& pool,
                      const entities::Project& project, const SnapshotRefreshOptions& options = {});

}  // namespace tw::project_analysis_handler
