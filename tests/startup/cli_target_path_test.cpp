// The real program in command-line mode names its folder as text: the first stored project is
// reused only for the same bytes, and a new project stores the text given, a trailing separator
// included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/sqlite.h"
#include "engine_page.h"
#include "program.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// "<id>:<original_directory_path>" of every stored project.
std::vector<std::string> stored_projects(const Sandbox& box) {
    db::ConnectOptions o;
    o.path = box.db_file().string();
    auto connection = db::Connection::open(o);
    EXPECT_TRUE(connection.ok());
    if (!connection.ok()) return {};
    auto rows =
        (*connection)
            ->fetch_all<std::string>("SELECT id, original_directory_path FROM projects ORDER BY id",
                                     {}, [](const db::Row& row) -> Result<std::string> {
                                         TW_ASSIGN_OR_RETURN(int64_t id, row.i64("id"));
                                         TW_ASSIGN_OR_RETURN(std::string path,
                                                             row.text("original_directory_path"));
                                         return std::to_string(id) + ":" + path;
                                     });
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<std::string>{};
}

TEST(CliStoredTarget, ATrailingSeparatorNamesAnotherProject) {
    Sandbox box;
    const fs::path repo = box.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    EngineScript script;
    script.output = [](const EngineRun& run) { return status_output(run, "commitHashNotChanged"); };

    struct Step {
        std::string target;
        std::string stored;  // the one project afterwards, "<id>:<path>"
    };
    const Step steps[] = {
        {repo.string(), "1:" + repo.string()},
        {repo.string() + "/", "2:" + repo.string() + "/"},  // not the project of "repo"
        {repo.string() + "/", "2:" + repo.string() + "/"},  // the same bytes: reused
        {repo.string(), "3:" + repo.string()},
    };
    for (const Step& step : steps) {
        Program program(
            box,
            {"cli-analysis", "--target-path", step.target, "--copy-to-local-git", "0", "--language",
             "cf", "--cli-output-dir-path", (box.root() / "out").string()},
            "cli");
        auto engine = EnginePage::attach_when_ready(box.socket());
        ASSERT_TRUE(engine) << program.out();
        EngineRun run = engine->play(script);
        ASSERT_FALSE(run.failure) << *run.failure << program.out();
        EXPECT_EQ(program.wait(40s), 0) << program.out();
        EXPECT_EQ(run.env.value("target", ""), step.target);
        EXPECT_EQ(stored_projects(box), std::vector<std::string>{step.stored}) << step.target;
    }
}

}  // namespace
}  // namespace tw::test
