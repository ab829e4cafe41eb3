// The member tables of the guides against what the running program answers: every member a
// table names is in the answer with the JSON type the table gives, and the answer has no member
// the table leaves out. The answers come from one project analysed by the scripted engine.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "engine_page.h"
#include "guide_text.h"
#include "registration_args.h"
#include "running.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Whether `value` has one of the types a table cell names ("text", "integer or null", …);
// false for a word the tables do not use.
bool has_type(const Json& value, const std::string& cell) {
    std::istringstream words(cell);
    std::string word;
    while (words >> word) {
        if (word == "or") continue;
        if ((word == "text" && value.is_string()) ||
            (word == "integer" && value.is_number_integer()) ||
            (word == "number" && value.is_number_float()) ||
            (word == "boolean" && value.is_boolean()) || (word == "null" && value.is_null()) ||
            (word == "object" && value.is_object()) || (word == "array" && value.is_array()))
            return true;
    }
    return false;
}

// Compares the members table after `<!-- members: <name> -->` in `guide` with `answer`.
void expect_members(const std::string& guide, const std::string& name, const Json& answer) {
    SCOPED_TRACE(guide + ", " + name);
    const auto rows = guide_table(guide, "members: " + name);
    ASSERT_FALSE(rows.empty()) << "the guide has no members table";
    ASSERT_TRUE(answer.is_object()) << answer;
    std::set<std::string> named;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u) << "a row of another form";
        const std::string member = code_in(row[0]);
        named.insert(member);
        ASSERT_TRUE(answer.contains(member)) << member << " is not in " << answer;
        EXPECT_TRUE(has_type(answer[member], row[1]))
            << member << " is sent as " << answer[member].dump() << ", not as " << row[1];
    }
    std::set<std::string> sent;
    for (const auto& [key, value] : answer.items()) sent.insert(key);
    EXPECT_EQ(named, sent);
}

class GuideMembers : public Running {
  protected:
    // Registers a git repository with one ignore rule and analyses it once; the engine reports
    // one group whose similarity is the integer 100.
    int64_t analysed_project() {
        git_repo_with(repo_, {{"a.c", "int a;\n"}, {"b.c", "int b;\n"}});
        Json registered = call("register_project",
                               local_registration(repo_.string(), "Git", Json::array({"vendor"})));
        EXPECT_TRUE(registered.contains("ok")) << registered;
        const int64_t id = registered.value("ok", int64_t{-1});
        EnginePage engine(box_.socket());
        EXPECT_TRUE(engine.attached());
        EngineScript script;
        script.output = [](const EngineRun& run) {
            EngineGroup group;
            group.number = 17;
            group.similarity_score = 100;
            return analyzed_output(run, {group});
        };
        auto played = std::async(std::launch::async, [&] { return engine.play(script); });
        EXPECT_EQ(call("start_project_analysis", {{"projectId", id}}, 60s), (Json{{"ok", nullptr}}))
            << box_.log();
        EXPECT_FALSE(played.get().failure);
        return id;
    }
    Json ok(const std::string& command, const Json& args) {
        Json answer = call(command, args);
        EXPECT_TRUE(answer.contains("ok")) << command << " " << answer;
        return answer.value("ok", Json());
    }

    const fs::path repo_ = box_.root() / "repo";
};

TEST_F(GuideMembers, EveryAnswerHasTheMembersAndTypesItsTableGives) {
    start();
    const int64_t id = analysed_project();
    ASSERT_FALSE(HasFailure());
    Json group = ok("get_project_duplicate_code_latest", {{"projectId", id}})[0];
    ASSERT_EQ(ok("upsert_duplicate_code_comment", {{"id", group["id"]}, {"comment", "seen"}}),
              nullptr);
    group = ok("get_duplicate_code_by_tw_id", {{"twId", "17-L"}});
    const Json project = ok("get_project", {{"id", id}});
    const Json history = ok("get_project_latest_analysis_history", {{"projectId", id}});

    expect_members("projects.md", "project", project);
    expect_members("projects.md", "ignore rule", ok("get_project_ignore_rules", {{"id", id}})[0]);
    expect_members("clones-and-histories.md", "history row", history);
    expect_members("clones-and-histories.md", "clone group", group);
    expect_members("clones-and-histories.md", "clone group",
                   ok("get_duplicate_code_notification_history_list", {{"twId", "17-L"}})[0]);

    // The forms the tables give in words.
    const std::regex secret("[0-9a-f]{114}"), plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"),
        imported(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const char* member : {"ssh_password", "ssh_private_key", "ssh_private_key_password"})
        EXPECT_TRUE(std::regex_match(project.value(member, ""), secret)) << project[member];
    EXPECT_TRUE(std::regex_match(history.value("start_at", ""), plain)) << history;
    EXPECT_TRUE(std::regex_match(history.value("analyzed_at", ""), imported)) << history;
    EXPECT_EQ(group["history_similarity_score"].dump(), "100.0");
    EXPECT_EQ(group["history_id"], group["id"]);
    EXPECT_EQ(group["comment"], "seen");

    // The marks take the group's `id`.
    EXPECT_EQ(ok("toggle_confirmed_duplicate_code", {{"id", group["id"]}}), true);
    EXPECT_EQ(ok("get_duplicate_code_by_tw_id", {{"twId", "17-L"}})["history_confirmed"], true);

    // The answers that are no objects.
    const Json list = ok("get_filelist_json", {{"projectId", id}});
    ASSERT_TRUE(list.is_string()) << list;
    EXPECT_EQ(Json::parse(list.get<std::string>()).value("analysisStatus", ""), "analyzed");
    const Json with_log = ok("get_project_analysis_history_log", {{"historyId", history["id"]}});
    EXPECT_EQ(with_log.size(), 2u) << with_log;
    EXPECT_EQ(with_log["history"], history);
    EXPECT_TRUE(with_log["log"].is_array());
    EXPECT_EQ(ok("download_day_analysis_histories",
                 {{"projectId", id},
                  {"date", history.value("analyzed_at", "").substr(0, 10)},
                  {"outPath", (box_.root() / "day.zip").string()}}),
              nullptr);
}

}  // namespace
}  // namespace tw::test
