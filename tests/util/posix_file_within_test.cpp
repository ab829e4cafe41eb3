// Opening a file that must lie in a folder: what decides is what was opened, so an entry swapped
// for a link (to a file, or a folder on the way) after its name was checked is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "util/posix_file.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class OpenedWithin : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_file(out / "1-L.json", "inside");
        test::write_file(out / "sub" / "2-L.json", "inside too");
        test::write_file(elsewhere / "secret.env", "KEY=do-not-read");
        test::write_file(dir / "out-2" / "3-L.json", "beside");
    }
    // Whether the file at `path` opens and lies in `out`; "refused at open" when it does not open.
    std::string outcome(const fs::path& path) {
        auto fd = open_for_reading_no_link(path);
        if (!fd) return "refused at open";
        return opened_within(fd->get(), out) ? "within" : "outside";
    }

    test::TempDir dir;
    fs::path out = fs::canonical(dir.path()) / "out";
    fs::path elsewhere = fs::canonical(dir.path()) / "elsewhere";
};

TEST_F(OpenedWithin, WhatWasOpenedDecides) {
    fs::create_symlink(elsewhere / "secret.env", out / "9-L.json");
    fs::create_directory_symlink(elsewhere, out / "linked");
    fs::create_symlink(out / "1-L.json", out / "4-L.json");
    const struct {
        fs::path path;
        const char* expected;
    } cases[] = {
        {out / "1-L.json", "within"},
        {out / "sub" / "2-L.json", "within"},
        {out / "sub" / ".." / "1-L.json", "within"},
        {out / "9-L.json", "refused at open"},  // a link, wherever it points
        {out / "4-L.json", "refused at open"},
        {out / "linked" / "secret.env", "outside"},  // a linked folder on the way
        {out / ".." / "elsewhere" / "secret.env", "outside"},
        {dir / "out-2" / "3-L.json", "outside"},  // its name begins like the folder's
        {out, "outside"},                         // the folder is not in itself
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.path), c.expected) << c.path;
}

// The name is checked, then the entry is swapped before the open, as another process could:
// whichever way it is swapped, nothing outside is taken.
TEST_F(OpenedWithin, AnEntrySwappedAfterItsNameWasCheckedIsRefused) {
    const fs::path name = out / "sub" / "2-L.json";
    ASSERT_EQ(outcome(name), "within");  // the check of the name

    fs::remove(name);
    fs::create_symlink(elsewhere / "secret.env", name);
    EXPECT_EQ(outcome(name), "refused at open");

    fs::remove_all(out / "sub");
    fs::create_directory_symlink(elsewhere, out / "sub");
    fs::rename(elsewhere / "secret.env", elsewhere / "2-L.json");
    auto fd = open_for_reading_no_link(name);
    ASSERT_TRUE(fd.ok());
    EXPECT_FALSE(opened_within(fd->get(), out));

    // A file opened in the folder stays within, whatever its name turns into afterwards.
    auto kept = open_for_reading_no_link(out / "1-L.json");
    ASSERT_TRUE(kept.ok());
    fs::remove(out / "1-L.json");
    fs::create_symlink(elsewhere / "2-L.json", out / "1-L.json");
    EXPECT_TRUE(opened_within(kept->get(), out));
    EXPECT_EQ(read_opened_file(kept->get()).value(), "inside");
}

}  // namespace
}  // namespace tw
