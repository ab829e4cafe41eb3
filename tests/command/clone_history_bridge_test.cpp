// The clone and history commands as a page calls them: argument checks of the dispatcher, the
// reply forms of successes and of each kind of failure.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "clone_history_test_util.h"

namespace tw::command {
namespace {

namespace fs = std::filesystem;

using CloneAndHistoryPage = test::Seeded<test::BridgeDb>;

// BridgeDb::call strips the id from an answer, so a whole reply can be compared with this.
// ok(nullptr) is the reply of a command that succeeds without a value.
Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}
Json err(std::string text) {
    return Json{{"err", std::move(text)}};
}

// The reply when a row that must exist is missing, whichever command looked for it.
constexpr const char* kNotFound =
    "[Error] no rows returned by a query that expected to return at least one row";

TEST_F(CloneAndHistoryPage, CloneCommandsAnswerThePage) {
    int64_t project = add_project();
    add_history(project, "analyzed", "2024-05-01 10:00:00", "2024-05-01T10:05:00.000Z");
    int64_t id = add_clone("duplicate_code_latest", {"42", project});
    // Stored under snapshot id 7 and not for clone "42", which is why asking for that clone's JSON
    // below finds no row.
    add_document(project, "duplicate_code_notification_history", 7, "{\"seven\":7}");

    Json listed = call("get_project_duplicate_code_latest", {{"projectId", project}});
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["history_similarity_score"], 0.85);
    EXPECT_EQ(call("get_duplicate_code_by_tw_id", {{"twId", "404"}}), err(kNotFound));
    EXPECT_EQ(call("get_duplicate_code_json_by_tw_id", {{"twId", "42"}}), err(kNotFound));
    EXPECT_EQ(
        call("get_duplicate_code_notification_history_json_list", {{"historyIdList", {7, 7}}}),
        ok(Json::array({"{\"seven\":7}", "{\"seven\":7}"})));
    // Snapshot ids are 32-bit: a larger one is refused before the body runs.
    Json refused = call("get_duplicate_code_notification_history_json_list",
                        {{"historyIdList", {int64_t{1} << 31}}});
    // 2^31 is 2147483648, one more than a signed 32-bit integer holds.
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"].get<std::string>().rfind(
                  "invalid args `historyIdList` for command "
                  "`get_duplicate_code_notification_history_json_list`: ",
                  0),
              0u);

    EXPECT_EQ(call("toggle_watched_duplicate_code", {{"id", id}}), ok(true));
    // No clone has id + 1, and a toggle needs an existing row to flip.
    EXPECT_EQ(call("toggle_confirmed_duplicate_code", {{"id", id + 1}}), err(kNotFound));
    EXPECT_EQ(call("delete_duplicate_code", {{"id", id}}), ok(id));
    // Unlike the toggle, this answers with the id it was given even though no clone has id 999.
    EXPECT_EQ(call("viewed_duplicate_code", {{"id", 999}}), ok(999));
    // The comment argument may be left out or null; both succeed.
    EXPECT_EQ(call("upsert_duplicate_code_comment", {{"id", id}}), ok(nullptr));
    EXPECT_EQ(call("upsert_duplicate_code_comment", {{"id", id}, {"comment", nullptr}}),
              ok(nullptr));
    EXPECT_EQ(call("upsert_duplicate_code_comment", {{"id", id}, {"comment", "why"}}), ok(nullptr));
    // Deleting only marked the row: it is still found by its twId, now with history_deleted set.
    Json shown = call("get_duplicate_code_by_tw_id", {{"twId", "42"}});
    EXPECT_EQ(shown["ok"]["comment"], "why");
    EXPECT_EQ(shown["ok"]["history_watched"], true);
    EXPECT_EQ(shown["ok"]["history_deleted"], true);
    // Three upserts for one clone leave a single comment row.
    EXPECT_EQ(count("duplicate_code_comments"), 1);
}

TEST_F(CloneAndHistoryPage, HistoryCommandsAnswerThePage) {
    int64_t project = add_project();
    // A project without any analysis is a normal state here and answers null, while the file list
    // below treats it as an error.
    EXPECT_EQ(call("get_project_latest_analysis_history", {{"projectId", project}}), ok(nullptr));
    EXPECT_EQ(call("get_filelist_json", {{"projectId", 7}}),
              err("project_analysis_histories not found. project_id: 7"));
    int64_t running = add_history(project, "analyzing", "2024-05-01 10:00:00");
    // A history row exists now but no file list was stored for it, so the error changes to the
    // missing-row text.
    EXPECT_EQ(call("get_filelist_json", {{"projectId", project}}), err(kNotFound));
    EXPECT_EQ(
        call("get_project_analysis_history_filelist_json", {{"projectAnalysisHistoryId", running}}),
        err(kNotFound));
    fs::path log = work_ / "run.log";
    test::write_file(log, "one\ntwo\n");
    exec("UPDATE project_analysis_histories SET log_filepath = ?", {log.string()});
    Json with_log = call("get_project_analysis_history_log", {{"historyId", running}});
    // The text is split at line feeds, so the final one leaves an empty last entry.
    EXPECT_EQ(with_log["ok"]["log"], Json::array({"one", "two", ""})) << with_log;
    EXPECT_EQ(with_log["ok"]["history"]["status"], "analyzing");
    EXPECT_EQ(call("get_project_analysis_history_log", {{"historyId", running + 1}}),
              err(kNotFound));

    // The export's own texts carry no prefix; the system's and the store's do.
    exec("UPDATE project_analysis_histories SET analyzed_at = '2024-05-01'");
    // The row falls on this day, but its analyzed_at was just cut to a bare date, which the export
    // cannot parse as a date with a time.
    Json day = {{"projectId", project}, {"date", "2024-05-01"}};
    day["outPath"] = (work_ / "day.zip").string();
    EXPECT_EQ(call("download_day_analysis_histories", day), err("Failed to parse date time"));
    // The same unparsable row is still there, yet the file error is what comes back: the output is
    // opened before that row's time is parsed.
    day["outPath"] = (work_ / "missing" / "day.zip").string();
    EXPECT_EQ(call("download_day_analysis_histories", day),
              err("[Error] No such file or directory (os error 2)"));
    // No analysis falls on this day; the export still succeeds and leaves a file behind.
    day["date"] = "2024-05-02";
    day["outPath"] = (work_ / "empty.zip").string();
    EXPECT_EQ(call("download_day_analysis_histories", day), ok(nullptr));
    EXPECT_TRUE(fs::exists(work_ / "empty.zip"));
}

}  // namespace
}  // namespace tw::command
