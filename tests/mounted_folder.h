// A folder mounted over another for a test's length: a bind mount of a folder of the same file
// system (which keeps its device number) or a small tmpfs; or a small disk without Unix modes
// (exFAT, NTFS) mounted through FUSE with umask=000, on which every file shows mode 0777.
// Mounting needs root; where it is not allowed, mounted() is false and why() tells the reason.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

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

// A 64 MiB image in `image_dir` formatted exFAT or NTFS and mounted at `at` through FUSE
// (exfat-fuse, which needs a block device: a loop device on the image; ntfs-3g on the image
// itself), umask=000: what a data drive shared with another system looks like. Unmounted, and
// its loop device freed, at the end.
class FuseDisk {
  public:
    enum class Kind { ExFat, Ntfs };

    FuseDisk(Kind kind, const std::filesystem::path& image_dir, const std::filesystem::path& at)
        : at_(at) {
        namespace fs = std::filesystem;
        const bool exfat = kind == Kind::ExFat;
        const char* tools[] = {exfat ? "mount.exfat-fuse" : "ntfs-3g",
                               exfat ? "mkfs.exfat" : "mkntfs", "losetup"};
        for (const char* tool : tools)
            if (!tool_installed(tool)) {
                why_ = std::string(tool) + " is not installed";
                return;
            }
        if (!fs::exists("/dev/fuse")) {
            why_ = "there is no /dev/fuse";
            return;
        }
        fs::create_directories(image_dir);
        fs::create_directories(at_);
        const std::string image = (image_dir / (exfat ? "exfat.img" : "ntfs.img")).string();
        std::ofstream(image).close();
        fs::resize_file(image, 64 << 20);
        auto made = run_shell(exfat ? "mkfs.exfat '" + image + "' 2>&1"
                                    : "mkntfs -F -Q '" + image + "' 2>&1");
        if (made.exit_code != 0) {
            why_ = "the file system could not be made: " + made.output;
            return;
        }
        std::string device = image;
        if (exfat) {
            auto loop = run_shell("losetup -f --show '" + image + "' 2>&1");
            if (loop.exit_code != 0) {
                why_ = "no loop device: " + loop.output;
                return;
            }
            loop_ = device = loop.output.substr(0, loop.output.find('\n'));
        }
        auto mounted = run_shell(std::string(exfat ? "mount.exfat-fuse" : "ntfs-3g") +
                                 " -o umask=000 '" + device + "' '" + at_.string() + "' 2>&1");
        if (mounted.exit_code != 0) {
            why_ = "the mount failed: " + mounted.output;
            return;
        }
        mounted_ = true;
    }
    ~FuseDisk() {
        if (mounted_)
            run_shell("umount '" + at_.string() + "' 2>/dev/null || umount -l '" + at_.string() +
                      "'");
        if (!loop_.empty()) run_shell("losetup -d '" + loop_ + "' 2>/dev/null");
    }
    FuseDisk(const FuseDisk&) = delete;
    FuseDisk& operator=(const FuseDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path at_;
    std::string loop_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace tw::test
