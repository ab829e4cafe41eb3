// Which database file the "-wal" and "-shm" beside a path belong to. SQLite finds both by name:
// a new opening applies whatever "<path>-wal" holds, and the last connection's close writes the
// log back and removes both by name. A file put at the path (a restored copy, while the program
// was stopped or while it ran on the file it held) would be read through another file's log.
// A private note beside the database, "<database>-walowner", records the file the companions
// belong to (its inode number and birth time) and how that file looked (size, times) when nothing
// wrote it; a start sets aside companions that the note does not tie to the file now there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "util/result.h"

namespace tw::db {

// The suffix of the note beside the database file.
inline constexpr const char* kWalOwnerSuffix = "-walowner";

// How texts name a path beside the database: through the location's own text, which hides a
// password that the path repeats.
using ShownPath = std::function<std::string(const std::filesystem::path&)>;

// How a file looked: any write (SQLite writing back its log, a copy put over it) changes the
// change time, which no tool can set back.
struct FileStamp {
    FileId id;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    // When the file was made (0 when the file system does not say): a file made anew at the path
    // may get the number of the one deleted before it, never its birth time.
    int64_t btime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The note of one held database file, kept while the program writes it. Thread-safe.
class WalOwner {
  public:
    // `path` is the database's real path (SQLite names the companions after it), `id` the file
    // this copy holds there.
    WalOwner(std::filesystem::path path, FileId id, ShownPath shown);

    // Around anything that may write the database file itself (a checkpoint, a connection's
    // close, which checkpoints when it is the last): while one is under way the note says so, so
    // that after a crash in the middle the log is still this file's own. The first begin waits
    // until the note is on disk.
    void begin_write();
    void end_write();
    // After a commit: records the file anew when something else changed it meanwhile (another
    // process's checkpoint on the same file).
    void refresh();
    // Whether the path still leads to the held file; a note for the file now there is not this
    // copy's to write.
    bool at_its_path() const;

  private:
    void write_locked(bool writing);

    const std::filesystem::path path_;
    const FileId id_;
    const ShownPath shown_;
    mutable std::mutex mu_;
    int writers_ = 0;
    FileStamp noted_{};
    bool failed_said_ = false;
};

// At start, with the database file's lock held and before SQLite opens it: "-wal" and "-shm"
// beside `path` that the note does not tie to the file open at `fd` are renamed to
// "<name>.set-aside-<UTC time>" (kept, never deleted), and the note is written for that file.
// Companions without any note (left by an earlier build) are the file's own. Answers what was
// set aside.
struct SetAside {
    std::filesystem::path from, to;
};
Result<std::vector<SetAside>> set_aside_foreign_companions(const std::filesystem::path& path,
                                                           int fd, const ShownPath& shown);

}  // namespace tw::db
