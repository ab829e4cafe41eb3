/*
 * Reads the mounted file systems from the kernel's mount table and decides whether the one holding
 * a folder has enough free space. list_disks parses the table, drops unlisted file system types
 * and adds sizes and device flags to what is left. find_target_disk then picks the deepest mount
 * point above the folder, and check_free_disk_space turns that disk's free bytes into success or
 * an error. No state is kept between calls, so each check through the two-argument overload sees
 * the mounts and sizes of that moment.
 */
#include "util/disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <sstream>

#include <fmt/format.h>

#include "util/log.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::disk {

namespace {

// The check is a step of the snapshot refresh and logs under its name.
constexpr const char* kLog = "twinscope::project_analysis_handler";

// Matched by exact name against the table's type field, so a FUSE type needs its full "fuse.xxx"
// form here. The array size is written out and must grow with the list.
constexpr std::array<std::string_view, 40> kUnlistedFileSystems{
    // pseudo file systems
    "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs", "tracefs",
    "configfs", "fusectl", "pstore", "bpf", "hugetlbfs", "mqueue", "autofs", "binfmt_misc", "nsfs",
    "rpc_pipefs", "efivarfs", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs",
    // RAM disks and optical media
    "tmpfs", "ramfs", "iso9660", "udf",
    // network file systems
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "fuse.sshfs",
    "davfs"};

// Turns "\040" into the byte 0*64 + 4*8 + 0 = 32, a space. The first digit stops at 3 because
// "\377" is already 255, the largest byte. A backslash without three such digits after it is
// copied as it stands.
std::string decode_octal_escapes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            // Skips the three digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A file that cannot be read gives the same empty text as an empty one, which block_device_flag
// takes as no answer.
std::string read_first_line(const std::string& path) {
    auto text = read_regular_file(path, kMaxSmallFileBytes);
    if (!text) return "";
    return text->substr(0, text->find('\n'));
}

// A flag of the block device under /sys/dev/block, or of its parent device for a partition.
std::optional<bool> block_device_flag(dev_t dev, const std::string& rel) {
    // For a partition such as 8:1 the entry is a link into its disk's directory, so "/.." reaches
    // the whole disk, where queue/rotational is found. The device itself is asked first, and the
    // parent only when that gives neither "0" nor "1".
    std::string base = fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev));
    for (const std::string& dir : {base, base + "/.."}) {
        std::string v = read_first_line(dir + "/" + rel);
        if (v == "0") return false;
        if (v == "1") return true;
    }
    return std::nullopt;
}

const char* kind_text(DiskKind k) {
    switch (k) {
        case DiskKind::HDD:
            return "HDD";
        case DiskKind::SSD:
            return "SSD";
        case DiskKind::Unknown:
            break;
    }
    return "Unknown(-1)";
}

// The components of a path: the root (when absolute) as "/", then the names.
std::vector<std::string_view> components(std::string_view p) {
    // "/home//a/./b/" gives "/", "home", "a", "b". A ".." is kept as an ordinary name, and the
    // views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    if (!p.empty() && p[0] == '/') out.push_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
    std::vector<MountEntry> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mount_point, fs;
        // Splitting comes before decoding: a space inside a mount point is still "\040" here, and
        // decoding first would cut the path in two. Lines with fewer than three fields are
        // skipped, and fields after the third are ignored.
        if (!(fields >> device >> mount_point >> fs)) continue;
        out.push_back({decode_octal_escapes(device), decode_octal_escapes(mount_point),
                       decode_octal_escapes(fs)});
    }
    return out;
}

bool is_listed_file_system(std::string_view fs) {
    for (auto unlisted : kUnlistedFileSystems)
        if (fs == unlisted) return false;
    return true;
}

std::vector<Disk> list_disks() {
    std::vector<Disk> disks;
    for (const MountEntry& m :
         parse_mount_table(read_regular_file("/proc/self/mounts").value_or(""))) {
        if (!is_listed_file_system(m.file_system)) continue;
        struct statvfs vfs;
        struct stat st;
        // Both calls go by the mount point's path; a mount that fails either is left out and the
        // rest are still listed.
        if (::statvfs(m.mount_point.c_str(), &vfs) != 0 || ::stat(m.mount_point.c_str(), &st) != 0)
            continue;
        Disk d;
        d.name = m.device;
        d.file_system = m.file_system;
        d.mount_point = m.mount_point;
        // Block counts are in units of f_frsize, not f_bsize. The cast comes before the
        // multiplication so that the product is computed in 64 bits.
        d.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        d.available_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
        if (d.total_bytes == 0) continue;
        // Without a readable flag the kind stays Unknown, while removable below falls back to
        // false.
        if (auto rotational = block_device_flag(st.st_dev, "queue/rotational"))
            d.kind = *rotational ? DiskKind::HDD : DiskKind::SSD;
        d.removable = block_device_flag(st.st_dev, "removable").value_or(false);
        disks.push_back(std::move(d));
    }
    return disks;
}

std::string describe(const Disk& d) {
    return fmt::format("Disk({})[FS: {}][Type: {}][removable: {}] mounted on {}: {}/{} B",
                       quoted_path_text(d.name), quoted_path_text(d.file_system), kind_text(d.kind),
                       d.removable ? "yes" : "no", quoted_path_text(d.mount_point),
                       d.available_bytes, d.total_bytes);
}

bool is_component_prefix(std::string_view mount_point, std::string_view path) {
    auto m = components(mount_point), p = components(path);
    // Comparing whole components keeps "/home" from matching "/home2/x", which a plain text prefix
    // would accept.
    if (m.size() > p.size()) return false;
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i] != p[i]) return false;
    // An empty mount point has no components and would otherwise match every path.
    return !m.empty();
}

std::optional<Disk> find_target_disk(const std::vector<Disk>& disks, std::string_view folder,
                                     bool is_remote) {
    std::optional<Disk> target;
    for (const Disk& d : disks) {
        TW_LOG_INFO(kLog, "checking disk {}", describe(d));
        if (is_remote || !is_component_prefix(d.mount_point, folder)) continue;
        // For "/home/u/p" with "/" and "/home" mounted, "/home" wins with 5 characters against 1.
        // On equal lengths the earlier entry stays.
        if (!target || d.mount_point.size() > target->mount_point.size()) target = d;
    }
    if (target)
        TW_LOG_INFO(kLog, "target_disk: Some({})", describe(*target));
    else
        TW_LOG_INFO(kLog, "target_disk: None");
    return target;
}

Status check_free_disk_space(const std::vector<Disk>& disks, std::string_view folder,
                             bool is_remote) {
    TW_LOG_INFO(kLog, "Checking if there is enough free space on the disk. Working dir is {}",
                quoted_path_text(folder));
    std::optional<Disk> target = find_target_disk(disks, folder, is_remote);
    // No matching disk, a remote folder or an unreadable mount table all end here as success: the
    // check refuses only on a measured shortage.
    if (!target) return {};
    if (target->available_bytes >= kRequiredFreeBytes) {
        TW_LOG_INFO(kLog, "target_disk has enough space");
        return {};
    }
    TW_LOG_INFO(kLog, "target_disk does not have enough space");
    // The shift by 30 turns bytes into GiB, 20 * 2^30 >> 30 = 20, so the message follows the
    // constant.
    return Error(fmt::format("{}GB or more free disk space required", kRequiredFreeBytes >> 30));
}

Status check_free_disk_space(std::string_view folder, bool is_remote) {
    return check_free_disk_space(list_disks(), folder, is_remote);
}

}  // namespace tw::disk
