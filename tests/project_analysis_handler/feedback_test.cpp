/*
 * Checks how results of an earlier analysis are fed into the next one. Collecting reads the
 * project's ignore rules, its marked clone groups and its newest analysed history from the
 * database; validation then confirms the target folder, and the last step writes the ignore file
 * and copies the earlier results into the new run's folders. The tests set up rows and files, run
 * these steps or one of them alone, and compare the folder contents, errors and log messages.
 */
#include "project_analysis_handler/feedback.h"

#include <gtest/gtest.h>

#include <set>

#include "entities/duplicate_code.h"
#include "entities/project_ignore_rule.h"
#include "run_test_util.h"

namespace tw::project_analysis_handler {
namespace {

namespace fs = std::filesystem;

// Lists regular files by their path relative to `dir`, such as "sub/extra.txt"; folders themselves
// are left out. The iterator does not descend into linked folders, so a file shows up below a
// folder only if that folder is a real one.
std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

class FeedbackTest : public test::RunStepTest {
  protected:
    // Each call starts from a fresh handler and stands for the start of one more run.
    ProjectAnalysisPaths prepare() {
        ProjectAnalysisHandler h = handler();
        return delete_tmp_and_create_project_dirs(h).value();
    }
    ProjectData collect() { return collect_project_data(handler()).value(); }

    // The fixed clock gives each rule its own creation minute, so the order of the rules does not
    // hang on how fast the test runs. A failed ASSERT leaves only this helper; the test itself
    // carries on.
    void add_rule(const std::string& path, int minute) {
        FixedClock clock(test::local_time(2024, 5, 1, 10, minute, 0));
        ASSERT_TRUE(entities::project_ignore_rule::create(*pool_, project_id_, path, clock).ok());
    }

    // A clone group row of the project pointing at its result file.
    void add_group(const std::string& tw_id, const fs::path& json, bool watched, bool deleted) {
        // Only the path is stored in the row, so the test has to write the result file itself.
        entities::NewDuplicateCode row = test::clone_row(project_id_, tw_id);
        row.json_filepath = json.string();
        row.watched = watched;
        row.deleted = deleted;
        ASSERT_TRUE(entities::duplicate_code::insert_latest(*pool_, row).ok());
    }
};

TEST_F(FeedbackTest, AnAnalysedRunFeedsTheNextOne) {
    // The first run ends analysed: its out folder holds the engine's files and the import has
    // recorded them, as it does after an "analyzed" import.
    ProjectAnalysisPaths first = prepare();
    // The newline and the multi-byte character at the end show that the copy keeps the content
    // byte for byte.
    const std::string watched = "{\"cpdSsList\":[{\"baseBlock\":{\"id\":\"w\"}}]}\n\xe2\x9c\x93";
    const std::string both = "{\"cpdSsList\":[]}";
    test::write_file(first.out_dir / "filelist.json", "{\"files\":2}");
    test::write_file(first.out_dir / "1-L.json", watched);
    test::write_file(first.out_dir / "2-L.json", both);
    test::write_file(first.out_dir / "3-L.json", "plain");
    test::write_file(first.out_dir / "sub" / "extra.txt", "nested");
    // The recorded path of filelist.json is what leads the next run to the old output: its parent
    // folder is taken as the last out folder.
    add_history(project_id_, "analyzed", "2024-05-01 10:00:00",
                (first.out_dir / "filelist.json").string());
    // Group 1 is only watched, group 2 is watched and deleted, and group 3 is neither. So 1-L.json
    // should reach the bookmarked folder, 2-L.json both folders, and 3-L.json neither of them.
    add_group("1", first.out_dir / "1-L.json", true, false);
    add_group("2", first.out_dir / "2-L.json", true, true);
    add_group("3", first.out_dir / "3-L.json", false, false);
    add_rule("older/", 1);
    add_rule("*.gen", 2);

    // Preparing the second run must leave the first run's out folder in place, since the files are
    // copied from there afterwards.
    ProjectAnalysisPaths next = prepare();
    ProjectData data = collect();
    ASSERT_TRUE(validate_target_dir(data).ok());
    auto scanignore = put_feedback_files(next, data);
    ASSERT_TRUE(scanignore.ok()) << scanignore.error().long_form();

    EXPECT_EQ(*scanignore, next.in_dir / ".scanignore");
    // The rule created last comes first: "*.gen" from minute 2, then "older/" from minute 1, with
    // no newline at the end.
    EXPECT_EQ(test::read_file(*scanignore), "*.gen\nolder/");
    EXPECT_EQ(files_under(next.bookmarked_dir), (std::set<std::string>{"1-L.json", "2-L.json"}));
    EXPECT_EQ(test::read_file(next.bookmarked_dir / "1-L.json"), watched);
    EXPECT_EQ(files_under(next.deleted_dir), std::set<std::string>{"2-L.json"});
    EXPECT_EQ(test::read_file(next.deleted_dir / "2-L.json"), both);
    // The whole earlier output is carried over, nested folders and unmarked groups included.
    EXPECT_EQ(files_under(next.previous_out_dir), files_under(first.out_dir));
    EXPECT_EQ(test::read_file(next.previous_out_dir / "sub" / "extra.txt"), "nested");
    EXPECT_TRUE(logs_.find(log::Level::Warn, "").empty());
    EXPECT_TRUE(logs_.find(log::Level::Info, "does not exist").empty());
}

TEST_F(FeedbackTest, CollectReadsTheNewestAnalysedHistoryOnly) {
    ProjectData none = collect();
    EXPECT_FALSE(none.has_analyzed_history);
    EXPECT_FALSE(none.last_out_dir);
    EXPECT_TRUE(none.ignore_rules.empty() && none.watched_json_files.empty());

    add_history(project_id_, "analyzed", "2024-05-01 10:00:00", "/runs/a/out/filelist.json");
    int64_t newest =
        add_history(project_id_, "analyzed", "2024-05-02 10:00:00", "/runs/b/out/filelist.json");
    // These two rows are newer but have other statuses, so the row of May 2 must still be chosen.
    add_history(project_id_, "repoNotModified", "2024-05-03 10:00:00", "/runs/c/out/f.json");
    add_history(project_id_, "error", "2024-05-04 10:00:00", "/runs/d/out/f.json");
    ProjectData data = collect();
    EXPECT_TRUE(data.has_analyzed_history);
    EXPECT_EQ(data.latest_analyzed_history->id, newest);
    // The file name is cut from "/runs/b/out/filelist.json". Collecting does not need the folder
    // to exist; that matters only when it is copied.
    EXPECT_EQ(data.last_out_dir, fs::path("/runs/b/out"));

    // The newest analysed row counts even without a file path: there is a history but no out
    // folder, and the search does not fall back to "/runs/b/out".
    add_history(project_id_, "analyzed", "2024-05-05 10:00:00", std::nullopt);
    ProjectData without_file = collect();
    EXPECT_TRUE(without_file.has_analyzed_history);
    EXPECT_FALSE(without_file.last_out_dir);

    // Without a pool, collecting returns an error.
    ProjectAnalysisHandler no_pool = handler();
    no_pool.pool.reset();
    EXPECT_EQ(collect_project_data(no_pool).error().message(),
              "self.pool is None when executing collect_project_data");
}

TEST_F(FeedbackTest, TheTargetMustStillBeAFolder) {
    const fs::path base = scope_.dir() / "targets";
    fs::create_directories(base / "dir");
    test::write_file(base / "file", "x");
    fs::create_directory_symlink(base / "dir", base / "link-to-dir");
    fs::create_symlink(base / "gone", base / "broken-link");
    // Links are followed: one that leads to a folder passes, while one whose target is missing
    // fails just like a missing path.
    struct Case {
        const char* name;
        bool passes;
    } cases[] = {{"dir", true},
                 {"link-to-dir", true},
                 {"missing", false},
                 {"file", false},
                 {"broken-link", false}};
    for (const Case& c : cases) {
        ProjectData data;
        // The path is the only field filled in, so the outcome depends on nothing but what lies at
        // that path.
        data.project.directory_path = (base / c.name).string();
        Status st = validate_target_dir(data);
        EXPECT_EQ(st.ok(), c.passes) << c.name;
        if (!st.ok()) {
            // Comparing the whole chain shows that this one message is all there is, with no
            // lower-level cause attached.
            EXPECT_EQ(st.error().chain(),
                      std::vector<std::string>{"The analysis could not be executed because the "
                                               "target directory was either deleted or renamed"});
        }
    }
}

TEST_F(FeedbackTest, MissingSourcesAreSkippedAndFoldersFail) {
    const fs::path src = scope_.dir() / "src";
    const fs::path dst = scope_.dir() / "dst";
    fs::create_directories(dst);
    test::write_file(src / "a" / "same-L.json", "first");
    test::write_file(src / "b" / "same-L.json", "second");
    // Named like a result file but a folder, so it exists and is not skipped, yet it cannot be
    // copied as a file.
    fs::create_directories(src / "folder-L.json");

    // Copies land in `dst` under their bare file name. Entry 1 is missing and skipped without
    // stopping the rest; entries 2 and 3 share a name, so the later one overwrites the earlier and
    // "second" remains.
    Status copied = copy_feedback_json_files({{"1", (src / "gone-L.json").string()},
                                              {"2", (src / "a" / "same-L.json").string()},
                                              {"3", (src / "b" / "same-L.json").string()}},
                                             dst);
    ASSERT_TRUE(copied.ok()) << copied.error().long_form();
    EXPECT_EQ(logs_.find(log::Level::Info, "json file does not exist: "),
              std::vector<std::string>{
                  "json file does not exist: " + (src / "gone-L.json").string() + ". Skipping..."});
    EXPECT_EQ(test::read_file(dst / "same-L.json"), "second");

    Status folder = copy_feedback_json_files({{"4", (src / "folder-L.json").string()}}, dst);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Failed to copy file from " +
                                            (src / "folder-L.json").string() + " to " +
                                            (dst / "folder-L.json").string());
    // Two entries: the message naming both paths, and the cause beneath it.
    EXPECT_EQ(folder.error().chain().size(), 2u);

    // The root exists but has no last component to name the copy after, so this is an error and
    // not a skip.
    Status root = copy_feedback_json_files({{"5", "/"}}, dst);
    EXPECT_EQ(root.error().message(), "Cannot determine file name for: /");
}

TEST_F(FeedbackTest, APreviousOutputThatIsGoneOnlyWarns) {
    ProjectAnalysisPaths next = prepare();
    ProjectData data = collect();
    // Replaces the collected value with a folder that was never created, as if the earlier output
    // had been removed.
    data.last_out_dir = scope_.dir() / "gone" / "out";
    auto scanignore = put_feedback_files(next, data);
    ASSERT_TRUE(scanignore.ok());
    EXPECT_EQ(test::read_file(*scanignore), "");
    EXPECT_EQ(logs_.find(log::Level::Warn, "Failed to copy previous_out dir: "),
              std::vector<std::string>{"Failed to copy previous_out dir: Expected a directory"});
    // The folder made by the preparation stays, just empty, and the run can go on.
    EXPECT_TRUE(fs::is_empty(next.previous_out_dir));
}

TEST_F(FeedbackTest, TheFolderCopyFollowsLinksButNotRoundInLoops) {
    const fs::path src = scope_.dir() / "tree";
    test::write_file(src / "top.txt", "top");
    test::write_file(src / "deep" / "inner.txt", "inner");
    // Points back to the folder being copied; following it without a check would never end.
    fs::create_directory_symlink(src, src / "deep" / "back-to-top");
    test::write_file(scope_.dir() / "outside" / "shared.txt", "shared");
    fs::create_directory_symlink(scope_.dir() / "outside", src / "linked");

    const fs::path dst = scope_.dir() / "copy";
    Status st = copy_dir_recursive(src, dst);
    ASSERT_TRUE(st.ok()) << st.error().long_form();
    // "linked/shared.txt" is listed, so the link was copied as a real folder with its content.
    // Nothing appears under "deep/back-to-top".
    EXPECT_EQ(files_under(dst),
              (std::set<std::string>{"top.txt", "deep/inner.txt", "linked/shared.txt"}));
    // Exactly one message: the copy stops at the first step back into a folder it is still working
    // on.
    EXPECT_EQ(logs_.find(log::Level::Info, "already being copied").size(), 1u);

    EXPECT_EQ(copy_dir_recursive(src / "top.txt", dst).error().message(), "Expected a directory");
}

}  // namespace
}  // namespace tw::project_analysis_handler
