// A file that its folder cannot lose while the helper lives, so that removing the folder fails:
// immutable for root (who removes anything from a folder without write permission), a folder
// without write permission for anyone else. The file stays removable again afterwards.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace tw::test {

class PinnedFile {
  public:
    // Writes `path` and pins it; pinned() tells whether that took (some file systems have no
    // immutable flag).
    explicit PinnedFile(std::filesystem::path path) : path_(std::move(path)) {
        write_file(path_, "x");
        pinned_ =
            geteuid() == 0 ? set_immutable(true) : ::chmod(path_.parent_path().c_str(), 0555) == 0;
    }
    ~PinnedFile() {
        if (!pinned_) return;
        if (geteuid() == 0)
            set_immutable(false);
        else
            ::chmod(path_.parent_path().c_str(), 0755);
    }
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    bool pinned() const { return pinned_; }

  private:
    bool set_immutable(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    std::filesystem::path path_;
    bool pinned_ = false;
};

}  // namespace tw::test
