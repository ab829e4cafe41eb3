// A folder mounted over another for a test's length: a bind mount of a folder of the same file
// system (which keeps its device number) or a small tmpfs. Mounting needs root; where it is not
// allowed, mounted() is false and why() tells the system's reason.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tw::test {

class MountedFolder {
  public:
    // `source` is bound over `at`; an empty `source` mounts a fresh tmpfs there.
    MountedFolder(const std::filesystem::path& source, const std::filesystem::path& at) : at_(at) {
        std::filesystem::create_directories(at_);
        const int rc = source.empty()
                           ? ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=4m,mode=0700")
                           : ::mount(source.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr);
        if (rc == 0)
            mounted_ = true;
        else
            why_ = std::strerror(errno);
    }
    ~MountedFolder() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    MountedFolder(const MountedFolder&) = delete;
    MountedFolder& operator=(const MountedFolder&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace tw::test
