#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "command/project/project.h"
#include "database/db_test_util.h"
#include "entities/project.h"
#include "entities/project_ignore_rule.h"
#include "test_support.h"

namespace tw::command::project {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::write_file;

RegisterProjectRequest local_request(ProjectTargetTypeEnum type, const fs::path& folder) {
    RegisterProjectRequest r;
    r.name = "demo";
    r.target_type = type;
    r.ssh_host_address = "unused.example";
    r.ssh_port = 22;
    r.ssh_username = "nobody";
    r.ssh_password = "pw";
    r.original_directory_path = folder.string();
    r.ssh_remote_dir_path = "/not/used";
    r.encoding = ProjectEncodingEnum::Utf16LE;
    r.languages = "cpp,java";
    return r;
}

void git_init(const fs::path& folder) {
    write_file(folder / "main.c", "int main() { return 0; }\n");
    auto out = run_shell("git init -q '" + folder.string() + "' 2>&1");
    ASSERT_EQ(out.exit_code, 0) << out.output;
}

TEST(SnapshotFolderName, LastComponentAndMd5OfThePathAsGiven) {
    struct Case {
        std::string path;
        std::string name;  // empty: refused
    };
    std::string thirds;
    for (int i = 0; i < 67; ++i) thirds += "\xe3\x81\x82";  // 201 bytes
    const Case cases[] = {
        {"C:\\work\\demo", "demo-c309cda5641654e117b10d1bf244c2d6"},
        {"C:\\work\\demo\\", "demo-23a78bf7abc0a4a8c2b2ebb786a22616"},
        {"/home/dev/demo", "demo-caa990f2469364441262014be4057c2a"},
        {"/", ""},
        {"", ""},
        {"/home/dev/..", ""},
        {"/home/" + std::string(200, 'n'), std::string(200, 'n') + "-"},
        {"/home/" + std::string(201, 'n'), ""},
        {"/home/" + thirds, ""},
    };
    for (const auto& c : cases) {
        auto r = snapshot_folder_name(c.path);
        if (c.name.empty()) {
            EXPECT_FALSE(r.ok()) << c.path;
        } else {
            ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
            EXPECT_EQ(r->substr(0, c.name.size()), c.name) << c.path;
            EXPECT_EQ(r->size(), r->find_last_of('-') + 33) << *r;
        }
    }
    EXPECT_EQ(snapshot_folder_name("/").error().message(), "failed to get file_name. [/]");
    EXPECT_EQ(snapshot_folder_name("/home/" + thirds).error().message(),
              "original_directory_name is too long. [" + thirds + "]");
}

class ProjectRegisterTest : public test::MigratedDb {
  protected:
    fs::path make_folder(const std::string& name, bool with_file = true) {
        fs::path p = work_.path() / name;
        fs::create_directories(p);
        if (with_file) write_file(p / "a.txt", "x");
        return p;
    }
    std::string fail_text(const RegisterProjectRequest& r) {
        auto result = register_project_impl(*pool_, r);
        EXPECT_FALSE(result.ok());
        return result.ok() ? "" : result.error().long_form();
    }

    test::TempDir work_;
};

TEST_F(ProjectRegisterTest, UnusableLocalTargetsAreRefusedBeforeAnyWrite) {
    write_file(work_.path() / "file.txt", "x");
    make_folder("empty", false);
    struct Case {
        ProjectTargetTypeEnum type;
        fs::path folder;
        std::string text;
    };
    const Case cases[] = {
        {ProjectTargetTypeEnum::NotGit, work_.path() / "missing",
         "Failed to read directory\n\nCaused by:\n    No such "
         "file or directory (os error 2)"},
        {ProjectTargetTypeEnum::Git, work_.path() / "file.txt",
         "Failed to read directory\n\nCaused by:\n    Not a "
         "directory (os error 20)"},
        {ProjectTargetTypeEnum::NotGit, work_.path() / "empty", "Directory is empty"},
        {ProjectTargetTypeEnum::Git, work_.path() / "empty", "Directory is empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fail_text(local_request(c.type, c.folder)), c.text);
    }
    EXPECT_EQ(count("projects"), 0);
    EXPECT_FALSE(fs::exists(scope_.cache() / "local-git"));
}

TEST_F(ProjectRegisterTest, GitRepositoryIsAnalysedInPlace) {
    fs::path repo = make_folder("repo");
    git_init(repo);
    auto r = local_request(ProjectTargetTypeEnum::Git, repo);
    r.ignore_rules = {"build/", "*.log", "", "build/"};
    auto id = register_project(*pool_, r);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_TRUE(id->is_number_integer());

    auto p = entities::project::get_one(*pool_, id->get<int64_t>());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->name, "demo");
    EXPECT_EQ(p->original_directory_path, repo.string());
    EXPECT_EQ(p->directory_path, repo.string());
    EXPECT_FALSE(p->copy_to_local_git);
    EXPECT_FALSE(p->is_ssh);
    EXPECT_EQ(p->encoding, "utf16le");
    EXPECT_EQ(p->languages, "cpp,java");
    EXPECT_EQ(p->ssh_host_address, "unused.example");
    EXPECT_NE(p->ssh_password, "pw");  // stored encrypted

    // Every rule in list order, the empty one and the repeated one included.
    auto rules = entities::project_ignore_rule::get_all_by_project_id(*pool_, p->id);
    ASSERT_TRUE(rules.ok());
    std::vector<std::pair<int64_t, std::string>> by_id;
    for (const auto& rule : *rules) by_id.emplace_back(rule.id, rule.path);
    std::sort(by_id.begin(), by_id.end());
    ASSERT_EQ(by_id.size(), 4u);
    EXPECT_EQ(by_id[0].second, "build/");
    EXPECT_EQ(by_id[1].second, "*.log");
    EXPECT_EQ(by_id[2].second, "");
    EXPECT_EQ(by_id[3].second, "build/");
    EXPECT_FALSE(fs::exists(scope_.cache() / "local-git"));
}

TEST_F(ProjectRegisterTest, FolderWithoutRepositoryIsNotGitManaged) {
    fs::path plain = make_folder("plain");
    fs::path linked = make_folder("linked");
    fs::path real = make_folder("real");
    git_init(real);
    write_file(linked / ".git", "gitdir: " + (real / ".git").string() + "\n");
    for (const auto& folder : {plain, linked}) {
        EXPECT_EQ(fail_text(local_request(ProjectTargetTypeEnum::Git, folder)),
                  "Project is not git managed");
    }
    EXPECT_EQ(count("projects"), 0);
}

TEST_F(ProjectRegisterTest, CopiedFolderGetsAnEmptySnapshotFolder) {
    fs::path folder = make_folder("demo");
    auto name = snapshot_folder_name(folder.string());
    ASSERT_TRUE(name.ok());
    fs::path snapshot = scope_.cache() / "local-git" / *name;
    write_file(snapshot / "old" / "left.txt", "leftover");

    auto id = register_project_impl(*pool_, local_request(ProjectTargetTypeEnum::NotGit, folder));
    ASSERT_TRUE(id.ok()) << id.error().long_form();
    auto p = entities::project::get_one(*pool_, *id);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->original_directory_path, folder.string());
    EXPECT_EQ(p->directory_path, snapshot.string());
    EXPECT_TRUE(p->copy_to_local_git);
    EXPECT_FALSE(p->is_ssh);
    ASSERT_TRUE(fs::is_directory(snapshot));
    EXPECT_TRUE(fs::is_empty(snapshot));

    // Same last component elsewhere: another snapshot folder. A file in the way is replaced.
    fs::path other = make_folder("elsewhere/demo");
    auto other_name = snapshot_folder_name(other.string());
    ASSERT_TRUE(other_name.ok());
    EXPECT_NE(*other_name, *name);
    write_file(scope_.cache() / "local-git" / *other_name, "a file");
    auto id2 = register_project_impl(*pool_, local_request(ProjectTargetTypeEnum::NotGit, other));
    ASSERT_TRUE(id2.ok()) << id2.error().long_form();
    EXPECT_TRUE(fs::is_directory(scope_.cache() / "local-git" / *other_name));
}

TEST_F(ProjectRegisterTest, ATargetPathIsRegisteredOnce) {
    fs::path repo = make_folder("repo");
    git_init(repo);
    ASSERT_TRUE(
        register_project_impl(*pool_, local_request(ProjectTargetTypeEnum::Git, repo)).ok());
    // Whatever the target type of the second one.
    for (auto type : {ProjectTargetTypeEnum::Git, ProjectTargetTypeEnum::NotGit}) {
        EXPECT_EQ(fail_text(local_request(type, repo)), "Directory path is already in use");
    }
    // Another text for the same folder is another path, stored and hashed as received: its own
    // project with its own snapshot folder.
    std::set<std::string> snapshots;
    for (const std::string suffix : {"/", "//", "/./"}) {
        auto copied = local_request(ProjectTargetTypeEnum::NotGit, repo);
        copied.original_directory_path += suffix;
        auto id = register_project_impl(*pool_, copied);
        ASSERT_TRUE(id.ok()) << suffix << ": " << id.error().long_form();
        auto p = entities::project::get_one(*pool_, *id);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->original_directory_path, repo.string() + suffix);
        EXPECT_EQ(fs::path(p->directory_path),
                  scope_.cache() / "local-git" / *snapshot_folder_name(repo.string() + suffix));
        EXPECT_TRUE(fs::is_directory(p->directory_path)) << suffix;
        snapshots.insert(p->directory_path);
        EXPECT_EQ(fail_text(copied), "Directory path is already in use") << suffix;
    }
    EXPECT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(count("projects"), 4);
}

TEST_F(ProjectRegisterTest, ConcurrentRegistrationsOfOnePathLetOneThrough) {
    fs::path folder = make_folder("demo");
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 6; ++i) {
        runs.push_back(std::async(std::launch::async, [&] {
            return register_project_impl(*pool_,
                                         local_request(ProjectTargetTypeEnum::NotGit, folder))
                .ok();
        }));
    }
    int passed = 0;
    for (auto& r : runs) passed += r.get() ? 1 : 0;
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(count("projects"), 1);
}

// A failed insert leaves nothing behind, so the same folder can be registered again.
TEST_F(ProjectRegisterTest, FailedRuleInsertRollsTheRegistrationBack) {
    exec(
        "CREATE TRIGGER refuse_rule BEFORE INSERT ON project_ignore_rules WHEN NEW.path = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'rule refused'); END;");
    fs::path folder = make_folder("demo");
    auto r = local_request(ProjectTargetTypeEnum::NotGit, folder);
    r.ignore_rules = {"fine", "boom"};
    std::string text = fail_text(r);
    EXPECT_EQ(text.rfind("failed to project_ignore_rule::create", 0), 0u) << text;
    EXPECT_NE(text.find("rule refused"), std::string::npos) << text;
    EXPECT_EQ(count("projects"), 0);
    EXPECT_EQ(count("project_ignore_rules"), 0);

    r.ignore_rules = {"fine"};
    auto id = register_project_impl(*pool_, r);
    ASSERT_TRUE(id.ok()) << id.error().long_form();
    EXPECT_EQ(count("project_ignore_rules"), 1);
}

}  // namespace
}  // namespace tw::command::project
