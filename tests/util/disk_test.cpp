/*
 * Tests the check for enough free disk space before work starts in a folder, and the listing of
 * disks it relies on. The check picks the disk whose mount point is the longest match for the
 * folder, compares its free bytes with the required amount and logs its steps. When no disk can be
 * picked, it passes. Most tests feed it made-up disks; the last one reads the real mount table of
 * the machine.
 */
#include "util/disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "util/log.h"

namespace tw::disk {
namespace {

// Builds a disk in which just the mount point and free space vary. The total is 2^40 =
// 1099511627776 bytes, the number that the log test expects.
Disk disk(std::string mount_point, std::uint64_t available) {
    Disk d;
    d.name = "/dev/x";
    d.file_system = "ext4";
    d.mount_point = std::move(mount_point);
    d.total_bytes = 1ULL << 40;
    d.available_bytes = available;
    return d;
}

constexpr std::uint64_t kEnough = kRequiredFreeBytes;
const std::string kError = "20GB or more free disk space required";

using test::LogCapture;

// The limit is binary: 20 * 2^30 = 21474836480 bytes pass and one byte less fails. The 20000000000
// bytes of a decimal 20 GB aren't enough, although the message says GB.
TEST(DiskCheck, TwentyGibibytesFreeAreRequired) {
    struct Case {
        std::uint64_t available;
        bool passes;
    };
    for (const Case& c : std::vector<Case>{{21474836480ULL, true},
                                           {21474836479ULL, false},
                                           {20000000000ULL, false},
                                           {0, false}}) {
        Status s = check_free_disk_space({disk("/", c.available)}, "/home/u/p", false);
        EXPECT_EQ(s.ok(), c.passes) << c.available;
        if (!s.ok()) {
            EXPECT_EQ(s.error().message(), kError);
        }
    }
}

// Matching goes by whole path components: "/data/bigger" belongs to "/data", not to "/data/big".
// Doubled slashes and "." are ignored, and a relative path matches no mount point.
TEST(DiskCheck, TheLongestWholeComponentMountPointDecides) {
    const std::vector<Disk> disks = {disk("/", 0), disk("/data", kEnough),
                                     disk("/data/big", kEnough - 1)};
    struct Case {
        std::string folder;
        std::string mount_point;  // "" for none
    };
    const std::vector<Case> cases = {
        {"/data/proj", "/data"},
        {"/data", "/data"},
        {"/database/proj", "/"},  // a sibling that only begins with the same letters
        {"/data/big/p", "/data/big"},
        {"//data//./proj/", "/data"},
        {"/data/bigger", "/data"},
        {"relative/path", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto target = find_target_disk(disks, c.folder, false);
        EXPECT_EQ(target ? target->mount_point : "", c.mount_point) << c.folder;
    }
    // The free space tells which disk was chosen: "/data" has enough and "/" has none. The
    // relative path finds no disk and so passes.
    EXPECT_TRUE(check_free_disk_space(disks, "/data/proj", false).ok());
    EXPECT_EQ(check_free_disk_space(disks, "/database/proj", false).error().message(), kError);
    EXPECT_TRUE(check_free_disk_space(disks, "relative/path", false).ok());
}

// The first disk has 1 byte free and the second enough, so the error shows that the first was
// used.
TEST(DiskCheck, OfTwoEqualMountPointsTheFirstListedStays) {
    const std::vector<Disk> disks = {disk("/mnt", 1), disk("/mnt", kEnough)};
    EXPECT_EQ(check_free_disk_space(disks, "/mnt/p", false).error().message(), kError);
}

// The full disk at "/" would fail a local check. With the remote flag set no target is chosen, so
// the check passes and stops after three log lines.
TEST(DiskCheck, ARemoteFolderNamesNoLocalDisk) {
    LogCapture logs;
    EXPECT_TRUE(check_free_disk_space({disk("/", 0)}, "/home/u/p", true).ok());
    ASSERT_EQ(logs.messages().size(), 3u);
    EXPECT_EQ(logs.messages()[0],
              "Checking if there is enough free space on the disk. Working dir is \"/home/u/p\"");
    EXPECT_EQ(logs.messages()[1], "checking disk " + describe(disk("/", 0)));
    EXPECT_EQ(logs.messages()[2], "target_disk: None");
}

TEST(DiskCheck, LogLinesDescribeTheChosenDisk) {
    LogCapture logs;
    Disk d = disk("/mnt/it's \"disk\"\xC2\x85", 5);
    d.kind = DiskKind::SSD;
    d.removable = true;
    EXPECT_FALSE(check_free_disk_space({d}, "/mnt/it's \"disk\"\xC2\x85/p", false).ok());
    const std::string text =
        "Disk(\"/dev/x\")[FS: \"ext4\"][Type: SSD][removable: yes] mounted on "
        "\"/mnt/it\\'s \\\"disk\\\"\\u{85}\": 5/1099511627776 B";
    EXPECT_EQ(describe(d), text);
    ASSERT_EQ(logs.messages().size(), 4u);
    EXPECT_EQ(logs.messages()[2], "target_disk: Some(" + text + ")");
    EXPECT_EQ(logs.messages()[3], "target_disk does not have enough space");
    d.kind = DiskKind::Unknown;
    d.removable = false;
    EXPECT_NE(describe(d).find("[Type: Unknown(-1)][removable: no]"), std::string::npos);
}

// The mount table writes a space as the octal escape \040, which must be decoded. The blank line
// gives no entry. Parsing keeps proc; leaving out such file systems is the work of
// is_listed_file_system.
TEST(DiskList, MountTableLines) {
    auto entries = parse_mount_table(
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n"
        "\n"
        "proc /proc proc rw 0 0\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].mount_point, "/mnt/my disk");
    EXPECT_EQ(entries[1].file_system, "vfat");
    EXPECT_EQ(entries[2].device, "proc");
    for (const char* fs : {"proc", "sysfs", "tmpfs", "nfs4", "cifs", "fuse.sshfs", "cgroup2"})
        EXPECT_FALSE(is_listed_file_system(fs)) << fs;
    for (const char* fs : {"ext4", "xfs", "btrfs", "vfat", "overlay"})
        EXPECT_TRUE(is_listed_file_system(fs)) << fs;
}

TEST(DiskList, ThisMachineHasADiskForTheTemporaryFolder) {
    // In a chroot the mount table may hold nothing above the temporary folder: no disk to find.
    const std::string tmp = std::filesystem::temp_directory_path().string();
    bool held = false;
    // Uses the same whole-component rule as the disk search, over the raw table before file
    // systems are filtered.
    for (const MountEntry& m : parse_mount_table(test::read_file("/proc/self/mounts")))
        held = held || is_component_prefix(m.mount_point, tmp);
    if (!held) GTEST_SKIP() << "the mount table lists no mount holding " << tmp;
    auto disks = list_disks();
    ASSERT_FALSE(disks.empty());
    for (const Disk& d : disks) {
        EXPECT_GT(d.total_bytes, 0u) << d.mount_point;
        EXPECT_LE(d.available_bytes, d.total_bytes) << d.mount_point;
        EXPECT_TRUE(is_listed_file_system(d.file_system)) << d.file_system;
    }
    EXPECT_TRUE(find_target_disk(disks, tmp + "/p", false).has_value());
}

}  // namespace
}  // namespace tw::disk
