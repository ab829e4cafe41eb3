#include "database/wal_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"

namespace tw::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "twinscope::database::wal_owner";
constexpr std::string_view kMagic = "twinscope-walowner-1";

int64_t nanos(const struct statx_timestamp& t) {
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The file at `path` (links followed), or the one open at `dirfd` when `path` is empty.
std::optional<FileStamp> stamp_of(int dirfd, const char* path) {
    struct statx st {};
    const int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::nullopt;
    return FileStamp{FileId{static_cast<dev_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                            static_cast<ino_t>(st.stx_ino)},
                     static_cast<int64_t>(st.stx_size), nanos(st.stx_mtime), nanos(st.stx_ctime),
                     (st.stx_mask & STATX_BTIME) ? nanos(st.stx_btime) : 0};
}

std::optional<FileStamp> stamp_at(const fs::path& path) {
    return stamp_of(AT_FDCWD, path.c_str());
}

// Whether the note's file is the one now at the path. The note lies beside it, on the same file
// system, so the device number is not compared: the same disk may come back under another one
// (a reboot, another loop or USB device). A number the file system gave a file made later is
// told apart by the birth time, where both are known.
bool same_file(const FileStamp& noted, const FileStamp& present) {
    if (noted.id.ino != present.id.ino) return false;
    return noted.btime_ns == 0 || present.btime_ns == 0 || noted.btime_ns == present.btime_ns;
}

fs::path note_path(const fs::path& db) {
    fs::path note = db;
    note += kWalOwnerSuffix;
    return note;
}

struct Note {
    bool writing = false;
    FileStamp stamp;
};

std::string note_text(const Note& note) {
    const FileStamp& s = note.stamp;
    return fmt::format("{} {} {} {} {} {} {} {}\n", kMagic, note.writing ? "writing" : "rest",
                       static_cast<uint64_t>(s.id.dev), static_cast<uint64_t>(s.id.ino), s.size,
                       s.mtime_ns, s.ctime_ns, s.btime_ns);
}

// The note as this user wrote it; none when it is missing. One of another user, or one that does
// not read as a note, vouches for nothing. Its mode is not judged: umask 002 and disks without
// Unix modes give the user's own note group or world write bits.
struct ReadNote {
    bool present = false;
    std::optional<Note> note;
};
ReadNote read_note(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return ReadNote{errno != ENOENT, std::nullopt};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return ReadNote{true, std::nullopt};
    auto text = read_opened_file(fd.get(), 4096);
    if (!text) return ReadNote{true, std::nullopt};
    char magic[32] = {}, state[16] = {};
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime = 0, ctime = 0, btime = 0;  // no birth time in an earlier note
    if (std::sscanf(text->c_str(), "%31s %15s %llu %llu %lld %lld %lld %lld", magic, state, &dev,
                    &ino, &size, &mtime, &ctime, &btime) < 7 ||
        magic != kMagic)
        return ReadNote{true, std::nullopt};
    Note note;
    note.writing = std::string_view(state) == "writing";
    note.stamp = FileStamp{FileId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)}, size, mtime,
                           ctime, btime};
    return ReadNote{true, note};
}

// Whether what stands at `path` may be replaced by a note: nothing, or a note (told by its first
// bytes, whoever made it). Anything else there is a file of the user's that only shares the name,
// say a database called "x-walowner" beside a new database "x": the note must not replace it.
bool note_or_nothing_at(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        struct stat st {};
        return errno == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char head[kMagic.size()];
    ssize_t n;
    do n = ::pread(fd.get(), head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof head) && std::string_view(head, sizeof head) == kMagic;
}

// Written whole in a temporary of its own and put in place by a rename, so that a crash leaves
// the old note or the new one; `durable` waits until it is on disk. The temporary gets a name no
// other file has (made exclusively), and only that file is ever removed.
Status write_note(const fs::path& path, const Note& note, bool durable, const ShownPath& shown) {
    if (!note_or_nothing_at(path))
        return Error(
            fmt::format("{} is not a note of the program's; it is left as it is and the database "
                        "is used without a note",
                        shown(path)));
    std::string temp = path.string() + ".new-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return Error(fmt::format("{}: {}", shown(temp), os_error_text(errno)));
    auto fail = [&](Error error) {
        (void)::unlink(temp.c_str());
        return error;
    };
    if (auto written = write_all(fd.get(), note_text(note)); !written)
        return fail(std::move(written).error());
    if (durable && ::fsync(fd.get()) != 0)
        return fail(Error(fmt::format("{}: {}", shown(temp), os_error_text(errno))));
    if (auto closed = fd.close(); !closed) return fail(std::move(closed).error());
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(Error(fmt::format("{}: {}", shown(path), os_error_text(errno))));
    return {};
}

// "-wal.set-aside-20240501T101500Z", or with "-2", "-3"… when that name is taken.
Result<fs::path> set_aside(const fs::path& companion, const ShownPath& shown) {
    char when[32];
    std::time_t now = std::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = companion;
        aside +=
            n == 1 ? fmt::format(".set-aside-{}", when) : fmt::format(".set-aside-{}-{}", when, n);
        if (::renameat2(AT_FDCWD, companion.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) ==
            0)
            return aside;
        if (errno != EEXIST)
            return Error(
                fmt::format("failed to set aside {}: {}", shown(companion), os_error_text(errno)));
    }
    return Error(fmt::format("failed to set aside {}: no free name", shown(companion)));
}

}  // namespace

WalOwner::WalOwner(fs::path path, FileId id, ShownPath shown)
    : path_(std::move(path)), id_(id), shown_(std::move(shown)) {
    if (auto now = stamp_at(path_)) noted_ = *now;
}

bool WalOwner::at_its_path() const {
    return file_id_at(path_.string()) == id_;
}

void WalOwner::write_locked(bool writing) {
    auto now = stamp_at(path_);
    if (!now || now->id != id_) return;  // moved away: the note now speaks for another file
    if (auto done = write_note(note_path(path_), Note{writing, *now}, writing, shown_); !done) {
        if (!failed_said_)
            TW_LOG_WARN(kTarget, "failed to write the note of the database's log: {}",
                        done.error().message());
        failed_said_ = true;
        return;
    }
    noted_ = *now;
}

void WalOwner::begin_write() {
    std::lock_guard lock(mu_);
    if (writers_++ == 0) write_locked(true);
}

void WalOwner::end_write() {
    std::lock_guard lock(mu_);
    if (--writers_ == 0) write_locked(false);
}

void WalOwner::refresh() {
    std::lock_guard lock(mu_);
    if (writers_ > 0) return;
    auto now = stamp_at(path_);
    if (now && *now != noted_) write_locked(false);
}

Result<std::vector<SetAside>> set_aside_foreign_companions(const fs::path& path, int fd,
                                                           const ShownPath& shown) {
    const std::optional<FileStamp> stamp = stamp_of(fd, "");
    if (!stamp)
        return Error(fmt::format("failed to read {}: {}", shown(path), os_error_text(errno)));
    const FileStamp& present = *stamp;
    std::vector<fs::path> companions;
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = path;
        companion += suffix;
        struct stat cst {};
        if (::lstat(companion.c_str(), &cst) == 0) companions.push_back(companion);
    }
    std::vector<SetAside> set;
    if (!companions.empty()) {
        ReadNote read = read_note(note_path(path));
        // Only this user's note naming another file proves them another file's. Without a note
        // (an earlier build), with one that vouches for nothing, or with one that names this
        // file, they are the file's own: another program's checkpoint or a note that a full disk
        // kept from being written changes the file's times, and setting its log aside then would
        // hide committed rows or leave a half-checkpointed file malformed.
        const bool own = !read.note || same_file(read.note->stamp, present);
        if (!own)
            for (const fs::path& companion : companions) {
                TW_ASSIGN_OR_RETURN(fs::path aside, set_aside(companion, shown));
                set.push_back({companion, std::move(aside)});
            }
    }
    // Without it a later start still opens the file, only judging its log by an older note.
    if (auto done = write_note(note_path(path), Note{false, present}, true, shown); !done)
        TW_LOG_WARN(kTarget, "failed to write the note of the database's log: {}",
                    done.error().message());
    return set;
}

}  // namespace tw::db
