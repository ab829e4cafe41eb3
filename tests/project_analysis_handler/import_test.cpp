/*
 * Runs import_analysis_result against a migrated database and result files in a temporary folder,
 * and checks what reaches the history row, the clone rows, their snapshots and the stored texts.
 * Tests describe clone groups as Group values, write_results turns them into files plus the
 * filelist.json that names them, and import reads that folder for one history row. Rows of an
 * earlier analysis are planted with seed_clone beforehand, so that carried marks, replaced rows
 * and rollbacks can be seen. Whole states are compared through a textual dump of the tables. A
 * successful import needs the file list and the history row in place first.
 */
#include "project_analysis_handler/import.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "entities/duplicate_code.h"
#include "entities/entity_test_util.h"
#include "entities/project_analysis_history.h"
#include "entities/text_store.h"
#include "log_capture.h"
#include "project_analysis_handler/result_files.h"
#include "test_support.h"
#include "util/log.h"

namespace tw::project_analysis_handler {
namespace {

namespace dc = entities::duplicate_code;
namespace history = entities::project_analysis_history;

// 2024-05-01T10:00:00Z: the start of the run in every group below, unless a case says otherwise.
constexpr int64_t kRunStart = 1714557600000;
// 61,500 ms is 1 min 1.5 s, which makes the run end at 10:01:01.500 UTC; the fraction shows that
// milliseconds survive into analyzed_at.
constexpr int64_t kRunEnd = kRunStart + 61'500;

// One clone-group file as the engine writes it, with the fields the import reads made settable.
struct Group {
    // Serves as the file name, as the tw_id of the clone row and as the key by which an earlier
    // row's marks are found, so it has to be unique within one import.
    std::string key = "1-L";
    // False is the changed case: the group then gets a notification snapshot besides its row, and
    // loses the earlier viewed and confirmed marks.
    bool same_as_parent = false;
    bool inconsistent = false;
    bool bookmarked = false;
    int64_t analyzed_at = kRunStart;
    std::optional<int64_t> first_new_at = std::nullopt;
    std::optional<int64_t> last_mod_at = std::nullopt;
    std::optional<int64_t> super_evil_at = std::nullopt;
    int64_t last_update_at = -1;
    // Stored as an integer cut towards zero: 30.9 becomes 30 and -7.9 becomes -7, where rounding
    // down would give -8.
    double pickup_point_log = 30.9;
    std::optional<int> similarity_score = 97;

    // Builds the same text on each call for the same fields. Tests rely on this, as they compare
    // the stored text with a second call after the import.
    std::string text() const {
        OrderedJson metrics = {{"pickupPointVersion", 1},
                               {"pickupPointNotLog", 2e13},
                               {"pickupPointLog", pickup_point_log},
                               {"pickupPointLevel", "high"}};
        if (similarity_score) metrics["similarityScore"] = *similarity_score;
        metrics["similarStatements"] = 20;
        OrderedJson ex = {{"bookmarked", bookmarked}, {"id", 17}, {"block_ids", {4}}};
        ex["max_last_update_at_msec"] = last_update_at;
        // These optional times are left out of the JSON when unset, whereas max_last_super_evil is
        // written as null, so both forms of a missing value reach the reader.
        // max_last_update_at_msec is present either way.
        if (first_new_at) ex["max_not_first_new_at_msec"] = *first_new_at;
        if (last_mod_at) ex["max_last_mod_at_msec"] = *last_mod_at;
        ex["max_last_super_evil"] =
            super_evil_at ? OrderedJson{{"at_msec", *super_evil_at}, {"fixed_list", {}}}
                          : OrderedJson(nullptr);
        auto side = [](const char* path, int from) {
            return OrderedJson{{"id", "4-left"},
                               {"fullFilepath", path},
                               {"old", nullptr},
                               {"new", {{"lineFrom", from}, {"lineTo", from + 14}}},
                               {"modified", false}};
        };
        OrderedJson g = {{"dataType", "OneSideModification"},
                         {"key", key},
                         {"avgMetrix", metrics},
                         {"maxMetrix", metrics},
                         {"analyzedAtMsec", analyzed_at},
                         {"cpdGroupEx", ex},
                         {"inconsistent", inconsistent},
                         {"issueLevel", 20},
                         {"sameAsParent", same_as_parent}};
        g["cpdSsList"] = {{{"baseBlock", {{"id", 4}, {"left_name", "src/b.c"}}}}};
        // Out of order and with src/a.c given twice, so that detected_files shows both the sorting
        // and the removal of duplicates.
        g["appFileDiffs"] = {side("src/b.c", 10), side("src/a.c", 9), side("src/a.c", 9)};
        return g.dump();
    }
};

class ImportTest : public test::MigratedDb {
  protected:
    void SetUp() override {
        MigratedDb::SetUp();
        project_id_ = test::make_project(*pool_);
        history_id_ = new_history();
    }

    // The row starts as analyzing. history::create accepts it even when another row is analyzing,
    // so a test can make one for each of its cases.
    int64_t new_history() {
        return history::create(*pool_, project_id_, "/logs/run.log", "1.22.0", clock_).value();
    }

    // Writes filelist.json listing the groups' files (written too, under their keys).
    void write_results(const std::string& status, const std::vector<Group>& groups,
                       std::optional<double> ratio = 0.8) {
        OrderedJson listed = OrderedJson::array();
        // Files are named by key and listed in the order given, which is the order of the import.
        // Two groups with one key would share a file, so the duplicate-key case overwrites a
        // file's content instead.
        for (const Group& g : groups) {
            std::string path = (out_ / (g.key + ".json")).string();
            test::write_file(path, g.text());
            listed.push_back({{"filepath", path}});
        }
        write_file_list(status, listed, ratio);
    }
    void write_file_list(const std::string& status, const OrderedJson& listed,
                         std::optional<double> ratio = 0.8, int64_t ended_at = kRunEnd) {
        OrderedJson overview = {{"startedAt", "2024/5/1 10:00:00"},
                                {"startedAtMsec", kRunStart},
                                {"endedAt", "2024/5/1 10:01:01"},
                                {"endedAtMsec", ended_at},
                                {"aborted", false},
                                {"totalBlockCnt", 31},
                                {"filteredBlockCnt", 7},
                                {"totalCpdGroupCnt", 12},
                                {"filteredCpdGroupCnt", 5},
                                {"totalStmtCnt", 5000},
                                {"totalCpdStmtCnt", 400}};
        // A missing ratio is written as null, which differs from 0: null scores 0 and a ratio of
        // 0.0 scores 100.
        overview["totalCpdRatio"] = ratio ? OrderedJson(*ratio) : OrderedJson(nullptr);
        overview["fileTypeInfoList"] = OrderedJson::array();
        overview["commitHash"] = "0123456789abcdef";
        overview["commitAtMsec"] = nullptr;
        OrderedJson doc = {{"files", OrderedJson::array()},
                           {"groupCpdSsFiles", listed},
                           {"suspendedReasons", nullptr},
                           {"analysisOverview", overview},
                           {"repoName", ""},
                           {"analysisStatus", status}};
        test::write_file(out_ / "filelist.json", doc.dump());
    }

    Result<ImportResult> import(std::optional<int64_t> history_id) {
        return import_analysis_result(pool_, project_id_, history_id, "1.22.0", out_.path(),
                                      clock_);
    }
    Result<ImportResult> import() { return import(history_id_); }

    // An earlier analysis's clone with the user's marks, its snapshot and both texts.
    int64_t seed_clone(const std::string& key, bool viewed, bool deleted, bool confirmed,
                       int64_t project_id = 0) {
        entities::NewDuplicateCode row =
            test::clone_row(project_id ? project_id : project_id_, key);
        row.viewed = viewed;
        row.deleted = deleted;
        row.confirmed = confirmed;
        row.watched = true;
        int64_t id = dc::insert_latest(*pool_, row).value();
        int64_t snapshot = dc::insert_notification_history(*pool_, row).value();
        // Both texts are tied to their rows by table name and record id, so an import that clears
        // the rows must clear these too. The content 'old' can't be mistaken for a group file's
        // text.
        exec(
            "INSERT INTO text_store (created_at, updated_at, project_id, table_name, record_id, "
            "data_name, text_data) VALUES ('t', 't', ?, 'duplicate_code_latest', ?, "
            "'json_content', 'old'), ('t', 't', ?, 'duplicate_code_notification_history', ?, "
            "'json_content', 'old')",
            {row.project_id, id, row.project_id, snapshot});
        return id;
    }

    // The rows of the tables the import writes, as text, to compare states; `clones_only` leaves
    // out the history rows and their texts.
    std::string snapshot_of_tables(bool clones_only = false) {
        // Each row gives its id and whichever of the listed columns its table has. A column that
        // can't be read is skipped, so one callback serves all the selects, and a NULL text is
        // left out.
        std::string out;
        auto conn = pool_->acquire();
        std::vector<std::string> selects = {
            "SELECT * FROM duplicate_code_latest ORDER BY id",
            "SELECT * FROM duplicate_code_notification_history ORDER BY id",
            "SELECT * FROM text_store WHERE table_name <> 'project_analysis_histories' ORDER BY "
            "id"};
        if (!clones_only) {
            selects.push_back("SELECT * FROM project_analysis_histories ORDER BY id");
            selects.push_back(
                "SELECT * FROM text_store WHERE table_name = 'project_analysis_histories'");
        }
        for (const std::string& sql : selects) {
            auto st = (*conn.value()).query(sql, {}, [&](const db::Row& r) -> Status {
                out += std::to_string(r.i64("id").value());
                for (const char* col : {"status", "tw_id", "table_name", "text_data"}) {
                    auto v = r.opt_text(col);
                    if (v.ok() && *v) out += std::string(" ") + col + "=" + **v;
                }
                for (const char* col : {"viewed", "deleted", "confirmed", "record_id"}) {
                    auto v = r.i64(col);
                    if (v.ok()) out += std::string(" ") + col + "=" + std::to_string(*v);
                }
                out += "\n";
                return {};
            });
            EXPECT_TRUE(st.ok()) << st.error().message();
            // Marks the end of a table, so a row that moved from one table to another changes the
            // dump.
            out += "--\n";
        }
        return out;
    }

    int64_t texts_of(const std::string& table) {
        auto conn = pool_->acquire();
        return (*conn.value())
            .fetch_one<int64_t>("SELECT COUNT(*) AS n FROM text_store WHERE table_name = ?",
                                {table}, [](const db::Row& r) { return r.i64("n"); })
            .value();
    }

    test::LogCapture logs_;
    // Members are built in this order, and the clock's local time needs the time zone to be set
    // already. The clock stands at 10:02:00, later than the end of the run, so that import time
    // and analysis time can't be confused.
    test::ScopedEnv tz_{"TZ", "UTC0"};
    FixedClock clock_{test::local_time(2024, 5, 1, 10, 2, 0)};
    test::TempDir out_;
    int64_t project_id_ = 0;
    int64_t history_id_ = 0;
};

TEST_F(ImportTest, StatusDecidesTheHistoryRowAndLeavesTheClonesAlone) {
    seed_clone("kept", true, true, true);
    struct Case {
        const char* engine_status;
        const char* status;  // nullptr: the row is deleted
        std::optional<std::string> code;
        std::optional<std::string> message;
    } cases[] = {
        {"repoNotModified", "repoNotModified", std::nullopt, std::nullopt},
        {"error", "error", "D-901",
         "The analysis engine is indicating an error status due to an issue."},
        {"notGitRepository", "error", "D-902",
         "The analysis engine was terminated due to project is not a Git repository."},
        {"commitHashNotChanged", nullptr, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine_status);
        int64_t id = new_history();
        write_results(c.engine_status, {});
        const std::string clones_before = snapshot_of_tables(true);
        int64_t history_texts = texts_of("project_analysis_histories");

        auto r = import(id);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, (ImportResult{c.status ? c.status : "commitHashNotChanged", 0, 0}));
        auto row = history::get_one(*pool_, id);
        if (!c.status) {
            EXPECT_FALSE(row.ok());
            // commitHashNotChanged removes the history row, and no text may stay behind for it;
            // the status is still reported to the caller.
            EXPECT_EQ(texts_of("project_analysis_histories"), history_texts);
        } else {
            ASSERT_TRUE(row.ok());
            EXPECT_EQ(row->status, c.status);
            EXPECT_EQ(row->error_code, c.code);
            EXPECT_EQ(row->error_message, c.message);
            // Taken from the file's endedAtMsec, while updated_at is the import's clock, hence the
            // different formats and times.
            EXPECT_EQ(row->analyzed_at, "2024-05-01T10:01:01.500Z");
            EXPECT_EQ(row->updated_at, "2024-05-01 10:02:00");
            EXPECT_EQ(row->json_filepath, (out_ / "filelist.json").string());
            // A ratio of 0.8 leaves (1 - 0.8) * 100 = 19.999... in floating point, and cutting it
            // off gives 19, not 20.
            EXPECT_EQ(row->tw_score, 19);
            EXPECT_EQ(row->detected_count, 5);
            EXPECT_EQ(texts_of("project_analysis_histories"), history_texts + 1);
        }
        // The clone tables and their texts stay as the earlier analysis left them.
        EXPECT_EQ(snapshot_of_tables(true), clones_before);
    }

    // Another spelling is refused, and nothing of the import remains.
    write_results("Analyzed", {});
    // Taken after the files are written and before the import, which runs on the fixture's own
    // row; that row is still analyzing because the cases above used others.
    const std::string before = snapshot_of_tables();
    auto r = import();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid analysis status");
    EXPECT_EQ(snapshot_of_tables(), before);
    EXPECT_EQ(history::get_one(*pool_, history_id_)->status, "analyzing");
}

TEST_F(ImportTest, StoredFileListKeepsTheOverviewAndNoGroupFiles) {
    write_results("analyzed", {Group{.key = "1-L"}, Group{.key = "2-L"}});
    ASSERT_TRUE(import().ok());
    auto stored = entities::text_store::get_one(*pool_, "project_analysis_histories",
                                                static_cast<int32_t>(history_id_), "json_content");
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    // The stored text has to remain a readable file list: the two group entries are dropped, while
    // the overview keeps its own figure of 5, which isn't derived from the listed files.
    auto parsed = read_file_list(stored->text_data);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed.value().group_cpd_ss_files.empty());
    EXPECT_EQ(parsed.value().analysis_overview.filtered_cpd_group_cnt, 5u);
    EXPECT_EQ(stored->project_id, project_id_);
    EXPECT_EQ(stored->created_at, "2024-05-01 10:02:00");
}

TEST_F(ImportTest, ScoreAndAnalysisTime) {
    // The score is the distance of the ratio from 1 in percent: 0.25 gives 75, 1.5 gives 50 as the
    // sign is dropped, and 1e300 is held at the int32_t maximum instead of overflowing. No ratio
    // gives 0.
    struct Case {
        std::optional<double> ratio;
        int32_t score;
    } scores[] = {{std::nullopt, 0},
                  {1.0, 0},
                  {0.8, 19},
                  {0.25, 75},
                  {1.5, 50},
                  {0.0, 100},
                  {1e300, std::numeric_limits<int32_t>::max()}};
    for (const Case& c : scores) EXPECT_EQ(tw_score(c.ratio), c.score) << c.ratio.value_or(-1);

    struct TimeCase {
        int64_t ended_at;
        const char* analyzed_at;
    } times[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {std::numeric_limits<int64_t>::max(), "2024-05-01 10:02:00"},  // not a time: now
    };
    for (const TimeCase& c : times) {
        int64_t id = new_history();
        // repoNotModified fills the history row without needing groups. An end time of 0 is a
        // valid time, the epoch; the largest int64_t is outside what can be formatted, so the
        // clock's time is used.
        write_file_list("repoNotModified", OrderedJson::array(), std::nullopt, c.ended_at);
        ASSERT_TRUE(import(id).ok());
        auto row = history::get_one(*pool_, id).value();
        EXPECT_EQ(row.analyzed_at, c.analyzed_at);
        EXPECT_EQ(row.tw_score, 0);
    }
}

TEST_F(ImportTest, RebuildKeepsTheUsersMarksByKey) {
    // key -> viewed, deleted, confirmed of the earlier analysis's row
    seed_clone("same-marked", true, true, true);
    seed_clone("changed-marked", true, true, true);
    seed_clone("same-viewed", true, false, false);
    seed_clone("gone", true, true, true);
    // same_as_parent decides what is carried over. An unchanged group keeps viewed, deleted and
    // confirmed; a changed one keeps deleted alone, so it shows up as unviewed and unconfirmed
    // again. watched ignores the earlier row, which was planted as true, and is set for bookmarked
    // or inconsistent groups.
    struct Case {
        Group group;
        bool watched, viewed, deleted, confirmed;
    } cases[] = {
        {{.key = "same-marked", .same_as_parent = true}, false, true, true, true},
        {{.key = "changed-marked"}, false, false, true, false},
        {{.key = "same-viewed", .same_as_parent = true}, false, true, false, false},
        {{.key = "new-bookmarked", .bookmarked = true}, true, false, false, false},
        {{.key = "new-inconsistent", .inconsistent = true}, true, false, false, false},
        {{.key = "new-plain", .same_as_parent = true}, false, false, false, false},
    };
    std::vector<Group> groups;
    for (const Case& c : cases) groups.push_back(c.group);
    // All groups go into one import: it replaces the whole clone table, so a second import would
    // remove the rows of the first.
    write_results("analyzed", groups);
    ASSERT_TRUE(import().ok());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.group.key);
        auto row = dc::get_one_by_tw_id(*pool_, c.group.key);
        ASSERT_TRUE(row.ok()) << row.error().message();
        EXPECT_EQ(row->watched, c.watched);
        EXPECT_EQ(row->viewed, c.viewed);
        EXPECT_EQ(row->deleted, c.deleted);
        EXPECT_EQ(row->confirmed, c.confirmed);
    }
}

TEST_F(ImportTest, CloneRowsAndTextsFollowTheGroupFile) {
    seed_clone("gone", true, true, true);
    // Gives each time a value of its own: one second before the start, the start itself, 0 and one
    // beyond any date. A time of 0 must be stored as the epoch and not treated as missing.
    Group changed{.key = "5-L",
                  .first_new_at = kRunStart - 1000,
                  .last_mod_at = kRunStart,
                  .super_evil_at = std::numeric_limits<int64_t>::max(),
                  .last_update_at = 0,
                  .pickup_point_log = -7.9,
                  .similarity_score = std::nullopt};
    Group same{.key = "6-L", .same_as_parent = true};
    write_results("analyzed", {changed, same});
    ASSERT_TRUE(import().ok());

    entities::DuplicateCode row = dc::get_one_by_tw_id(*pool_, "5-L").value();
    EXPECT_EQ(row.created_at, "2024-05-01 10:02:00");
    EXPECT_EQ(row.updated_at, "2024-05-01 10:02:00");
    EXPECT_EQ(row.analyzed_at, "2024-05-01T10:01:01.500Z");
    EXPECT_EQ(row.max_not_first_new_at, "2024-05-01T09:59:59.000Z");
    EXPECT_EQ(row.max_last_mod_at, "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(row.max_last_super_evil_at, "2024-05-01 10:02:00");  // not a time: now
    EXPECT_EQ(row.max_last_update_at, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(row.project_id, project_id_);
    EXPECT_EQ(row.project_analysis_history_id, history_id_);
    EXPECT_EQ(row.json_filepath, (out_ / "5-L.json").string());
    EXPECT_EQ(row.issue_level, 20);
    EXPECT_EQ(row.pickup_point, -7);
    EXPECT_EQ(row.pickup_point_level, "high");
    EXPECT_EQ(row.similar_statements, 20);
    EXPECT_EQ(row.similarity_score, 0);
    EXPECT_EQ(row.detected_files, "src/a.c::9-23,src/b.c::10-24");
    EXPECT_EQ(row.version, "1.22.0");
    entities::DuplicateCode unchanged = dc::get_one_by_tw_id(*pool_, "6-L").value();
    EXPECT_EQ(unchanged.pickup_point, 30);
    EXPECT_EQ(unchanged.similarity_score, 97);
    EXPECT_FALSE(unchanged.max_not_first_new_at);
    EXPECT_FALSE(unchanged.max_last_super_evil_at);

    // A changed group gets a snapshot and two texts, an unchanged one only its row and text;
    // what pointed at the earlier analysis's rows is gone.
    EXPECT_EQ(count("duplicate_code_latest"), 2);
    auto snapshots = dc::get_notification_history_joined_list(*pool_, "5-L").value();
    ASSERT_EQ(snapshots.size(), 1u);
    // The joined list covers one key; this counts the whole table, which would be 2 if the
    // snapshot of "gone" had survived.
    EXPECT_EQ(count("duplicate_code_notification_history"), 1);
    EXPECT_EQ(texts_of("duplicate_code_latest"), 2);
    EXPECT_EQ(texts_of("duplicate_code_notification_history"), 1);
    auto text =
        entities::text_store::get_one(*pool_, "duplicate_code_notification_history",
                                      static_cast<int32_t>(snapshots[0].id), "json_content");
    ASSERT_TRUE(text.ok());
    // The text is kept exactly as the file had it, not written anew from the parsed values.
    EXPECT_EQ(text->text_data, changed.text());
    EXPECT_EQ(entities::text_store::get_one(*pool_, "duplicate_code_latest",
                                            static_cast<int32_t>(unchanged.id), "json_content")
                  ->text_data,
              same.text());

    const std::string out = out_.str();
    const std::vector<std::string> expected_log = {
        "[Import] Load filelist.json : " + out + "/filelist.json",
        "[Import] Loaded filelist.json, status analyzed, AnalysisOverview { started_at_msec: "
        "1714557600000, ended_at_msec: 1714557661500, aborted: false, total_block_cnt: 31, "
        "filtered_block_cnt: 7, total_cpd_group_cnt: 12, filtered_cpd_group_cnt: 5, "
        "total_stmt_cnt: 5000, total_cpd_stmt_cnt: 400, total_cpd_ratio: Some(0.8), commit_hash: "
        "\"0123456789abcdef\", commit_at_msec: None }",
        "[Import] insert analysis_histories...",
        "[Import] Import *-L.json files...count : 2",
        "[Import] Load *-L.json : " + out + "/5-L.json",
        "[Import] Loaded *-L.json key : 5-L, inconsistent false, same_as_parent false, "
        "issue_level 20, cpd_group_ex CpdGroupEx { bookmarked: false, max_not_first_new_at_msec: "
        "Some(1714557599000), max_last_mod_at_msec: Some(1714557600000), max_last_super_evil: "
        "Some(LastSuperEvil { at_msec: 9223372036854775807 }), max_last_update_at_msec: 0 }",
        "[Import] Load *-L.json : " + out + "/6-L.json",
    };
    auto log_ = logs_.messages("twinscope::project_analysis_handler");
    // The last message is counted but its text isn't compared. This assertion also has to stop the
    // test on a mismatch, because an empty list has no end() - 1.
    ASSERT_EQ(log_.size(), expected_log.size() + 1);
    EXPECT_EQ(std::vector<std::string>(log_.begin(), log_.end() - 1), expected_log);
}

TEST_F(ImportTest, CountsNewAndModifiedGroups) {
    // A group counts when one of its times equals its analyzedAtMsec. A modification or super evil
    // time at that moment makes it modified, and this wins over being new, so no group is counted
    // twice. With a start of 0 and both of those times missing, the group counts as modified.
    constexpr int64_t A = kRunStart, earlier = kRunStart - 5000;
    struct Case {
        const char* name;
        Group group;
        int32_t new_cnt, mod_cnt;
    } cases[] = {
        {"modified and new at once", {.first_new_at = A, .last_mod_at = A}, 0, 1},
        {"first appearance", {.first_new_at = A, .last_mod_at = earlier}, 1, 0},
        {"super evil", {.first_new_at = earlier, .super_evil_at = A}, 0, 1},
        {"start 0, no modification time", {.analyzed_at = 0, .first_new_at = earlier}, 0, 1},
        {"nothing at this start", {.first_new_at = earlier, .super_evil_at = earlier}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Group g = c.group;
        g.key = "1-L";
        write_results("analyzed", {g, Group{.key = "2-L", .first_new_at = earlier}});
        auto r = import(new_history());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, (ImportResult{"analyzed", c.new_cnt, c.mod_cnt}));
    }
    EXPECT_EQ(events::to_json(ImportResult{"analyzed", 2, 1}).dump(),
              R"({"analysis_status":"analyzed","mod_cnt":1,"new_cnt":2})");
}

TEST_F(ImportTest, AnalyzedWithoutGroupsEmptiesTheCloneTables) {
    seed_clone("a", true, true, true);
    seed_clone("b", false, false, false);
    write_results("analyzed", {});
    auto r = import();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (ImportResult{"analyzed", 0, 0}));
    EXPECT_EQ(count("duplicate_code_latest"), 0);
    EXPECT_EQ(count("duplicate_code_notification_history"), 0);
    EXPECT_EQ(texts_of("duplicate_code_latest") + texts_of("duplicate_code_notification_history"),
              0);
    // The clone rows go with their texts even though nothing replaces them; the one text left is
    // the file list of this run.
    EXPECT_EQ(texts_of("project_analysis_histories"), 1);
}

// The table holds the clones of the project imported last, whichever that is.
TEST_F(ImportTest, AnalyzedReplacesTheClonesOfEveryProject) {
    int64_t other = test::make_project(*pool_, "/src/other");
    // Planted under another project, while the import runs for the fixture's project: the clearing
    // isn't limited to the project being imported.
    seed_clone("theirs", true, true, true, other);
    write_results("analyzed", {Group{.key = "mine"}});
    ASSERT_TRUE(import().ok());
    EXPECT_FALSE(dc::get_one_by_tw_id(*pool_, "theirs").ok());
    EXPECT_EQ(count("duplicate_code_latest"), 1);
}

TEST_F(ImportTest, AFailingGroupLeavesEveryTableAsItWas) {
    seed_clone("1-L", true, true, true);
    // The second of three files is spoilt, so that a group has already been written when the
    // failure comes and a rollback is needed. That first group has the planted row's key, so its
    // loss would show.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;  // the second group's file
        std::string error_part;
    } cases[] = {
        {"missing", [](const auto& p) { std::filesystem::remove(p); }, "No such file"},
        {"not JSON", [](const auto& p) { test::write_file(p, "{\"key\": "); }, ""},
        {"not a group", [](const auto& p) { test::write_file(p, "{}"); }, "key"},
        {"same key twice", [](const auto& p) { test::write_file(p, Group{.key = "1-L"}.text()); },
         "UNIQUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites all three files, which undoes the damage of the case before. The same history
        // row serves again because a failed import leaves it unchanged.
        write_results("analyzed", {Group{.key = "1-L", .same_as_parent = true}, Group{.key = "2-L"},
                                   Group{.key = "3-L"}});
        // In the last case 2-L.json holds the key 1-L, which the first file has already inserted,
        // so the unique constraint refuses it.
        c.spoil(out_ / "2-L.json");
        const std::string before = snapshot_of_tables();
        auto r = import();
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
        EXPECT_EQ(snapshot_of_tables(), before);
    }
}

TEST_F(ImportTest, FailuresBeforeTheFileList) {
    // The first three calls also lack the file list, so getting these messages shows that pool,
    // history id and project are tested before the folder is read.
    auto no_pool = import_analysis_result(std::nullopt, project_id_, history_id_, "v", out_.path());
    EXPECT_EQ(no_pool.error().message(), "self.pool is None when executing import_analysis_result");
    EXPECT_EQ(import(std::nullopt).error().message(), "Could not get history_id");
    auto no_project =
        import_analysis_result(pool_, project_id_ + 9, history_id_, "v", out_.path(), clock_);
    EXPECT_EQ(no_project.error().message(),
              "no rows returned by a query that expected to return at least one row");
    auto no_file_list = import();  // nothing written to the folder yet
    ASSERT_FALSE(no_file_list.ok());
    EXPECT_NE(no_file_list.error().message().find("filelist.json"), std::string::npos);
    EXPECT_EQ(history::get_one(*pool_, history_id_)->status, "analyzing");
}

// Every statement runs on the transaction's connection, and a failed import hands it back
// rolled back, so the caller can mark the row failed at once.
TEST_F(ImportTest, WorksWithAPoolOfOneConnection) {
    db::PoolOptions options = test::fast_pool_options();
    // With a single connection, a statement that asked the pool for another during the transaction
    // would find none, since the transaction holds it.
    options.max_connections = 1;
    auto one = db::create_sqlite_pool(options);
    ASSERT_TRUE(one.ok());
    std::optional<db::DbPool> pool(std::move(one).value());
    seed_clone("1-L", true, true, true);
    write_results("analyzed", {Group{.key = "1-L", .same_as_parent = true}, Group{.key = "2-L"}});
    auto r = import_analysis_result(pool, project_id_, history_id_, "v", out_.path(), clock_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The mark comes from the planted row, so the earlier marks were also read over the
    // transaction's connection.
    EXPECT_EQ(dc::get_one_by_tw_id(*pool, "1-L")->deleted, true);

    int64_t failing = new_history();
    write_results("Unknown", {});
    ASSERT_FALSE(import_analysis_result(pool, project_id_, failing, "v", out_.path()).ok());
    // Needs the only connection back, with no transaction left open on it. The row is still there
    // to be marked because it was created before the failed import's transaction.
    ASSERT_TRUE(history::update_error(*pool, failing, "F-901", "Import analysis result : x").ok());
    EXPECT_EQ(history::get_one(*pool, failing)->status, "error");
}

// Groups of a project's first analysis have no first-new time; the clone queries and marks
// still read them.
TEST_F(ImportTest, FirstAnalysisGroupsAreReadableByTheCloneQueries) {
    write_results("analyzed", {Group{.key = "1-L"}});
    ASSERT_TRUE(import().ok());
    auto list = dc::get_latest_joined_list(*pool_, project_id_);
    ASSERT_TRUE(list.ok()) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE(list->at(0).to_json()["history_max_not_first_new_at"].is_null());
    // The group is neither bookmarked nor inconsistent, so watched starts as false and one toggle
    // makes it true.
    ASSERT_TRUE(dc::toggle_watched(*pool_, list->at(0).id).ok());
    EXPECT_TRUE(dc::get_one(*pool_, list->at(0).id)->watched);
    // There is a snapshot because same_as_parent is false by default, which counts as changed.
    EXPECT_EQ(dc::get_notification_history_joined_list(*pool_, "1-L")->size(), 1u);
}

}  // namespace
}  // namespace tw::project_analysis_handler
