// The machine's disks and the free-space check made before a project is copied into its
// snapshot: the disk that holds the project's folder (longest mount point that is a
// whole-component prefix of it) must have at least 20 GiB free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::disk {

enum class DiskKind { HDD, SSD, Unknown };

struct Disk {
    std::string name;         // the mounted device, as the mount table gives it
    std::string file_system;  // "ext4", ...
    std::string mount_point;  // "/", "/home", ...
    DiskKind kind = DiskKind::Unknown;
    bool removable = false;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // all free bytes, those reserved for root included
};

struct MountEntry {
    std::string device;
    std::string mount_point;
    std::string file_system;
};

inline constexpr std::uint64_t kRequiredFreeBytes = 20ULL * 1024 * 1024 * 1024;

// The lines of a mount table (/proc/self/mounts form, octal escapes such as "\040" decoded).
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Whether a file system is left out of the disk list: pseudo, RAM and network ones.
bool is_listed_file_system(std::string_view file_system);

// The local disks, read fresh: one entry per listed mount whose sizes can be read and whose
// total is not 0.
std::vector<Disk> list_disks();

// "Disk("/dev/sda1")[FS: "ext4"][Type: SSD][removable: no] mounted on "/": 10/20 B"
std::string describe(const Disk& disk);

// Whether `mount_point` is a prefix of `path` by whole components ("/", "." and repeated or
// trailing separators ignored).
bool is_component_prefix(std::string_view mount_point, std::string_view path);

// The disk that holds `folder`, logging each disk looked at; none for a remote folder, which
// names no local disk.
std::optional<Disk> find_target_disk(const std::vector<Disk>& disks, std::string_view folder,
                                     bool is_remote);

// The check: an error "20GB or more free disk space required" when the disk that holds
// `folder` has less than kRequiredFreeBytes free; success when it has enough or no disk holds
// the folder.
Status check_free_disk_space(const std::vector<Disk>& disks, std::string_view folder,
                             bool is_remote);
Status check_free_disk_space(std::string_view folder, bool is_remote);

}  // namespace tw::disk
