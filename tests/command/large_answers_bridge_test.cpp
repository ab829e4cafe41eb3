// Answers far larger than what the bridge lets wait for a page (a long comment in the clone
// list, the log of a long run) reach the page whole, and the page stays attached.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "clone_history_test_util.h"

namespace tw::command {
namespace {

namespace fs = std::filesystem;

using LargeAnswers = test::Seeded<test::BridgeDb>;

TEST_F(LargeAnswers, ALongCommentAndALongRunLogReachThePageWhole) {
    int64_t project = add_project();
    fs::path log = work_ / "run.log";
    // 12 MB in lines of 100 bytes.
    std::string line(99, 'l');
    std::string text;
    for (int i = 0; i < 120'000; ++i) text += line + '\n';
    test::write_file(log, text);
    int64_t history = add_history(project, "analyzed", "2024-05-01 10:00:00",
                                  "2024-05-01T10:05:00.000Z", log.string());
    int64_t id = add_clone("duplicate_code_latest", {"42", project});
    const std::string comment(10 << 20, 'c');
    ASSERT_EQ(call("upsert_duplicate_code_comment", {{"id", id}, {"comment", comment}}),
              (Json{{"ok", nullptr}}));

    // The history page polls the log: two answers may wait behind each other.
    for (int poll = 0; poll < 2; ++poll) {
        Json listed = call("get_project_duplicate_code_latest", {{"projectId", project}});
        ASSERT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 200);
        ASSERT_EQ(listed["ok"].size(), 1u);
        EXPECT_EQ(listed["ok"][0]["comment"], comment);

        Json with_log = call("get_project_analysis_history_log", {{"historyId", history}});
        ASSERT_TRUE(with_log.contains("ok")) << with_log.dump().substr(0, 200);
        ASSERT_EQ(with_log["ok"]["log"].size(), 120'001u);
        EXPECT_EQ(with_log["ok"]["log"][119'999], line);
    }
    page_->send(Json{{"id", 1}, {"cmd", "get_projects"}});
    page_->send(Json{{"id", 2},
                     {"cmd", "get_project_analysis_history_log"},
                     {"args", {{"historyId", history}}}});
    page_->send(Json{{"id", 3},
                     {"cmd", "get_project_analysis_history_log"},
                     {"args", {{"historyId", history}}}});
    std::set<int> ids;
    for (int i = 0; i < 3; ++i) {
        auto answer = page_->read(std::chrono::seconds(30));
        ASSERT_TRUE(answer) << "answer " << i << " did not arrive";
        EXPECT_TRUE(answer->contains("ok"));
        ids.insert((*answer)["id"].get<int>());
    }
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tw::command
