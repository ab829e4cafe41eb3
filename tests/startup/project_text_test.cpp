// The diagnostic text of a stored project in the running program's log: all its fields, the three
// SSH secrets as the encrypted texts the store holds, never in the clear.
#include <gtest/gtest.h>

#include <string>

#include "database/database.h"
#include "database/migrations.h"
#include "entities/project.h"
#include "program.h"

namespace tw::test {
namespace {

// A project with SSH secrets stored in the sandbox's database while the program is not running.
entities::Project store_remote_project(const Sandbox& box) {
    ScopedEnv cache("TW_APP_CACHE_DIR", box.cache().string());
    auto pool = db::create_sqlite_pool();
    EXPECT_TRUE(pool.ok());
    EXPECT_TRUE(db::run_migrations(*pool).ok());
    entities::NewProject p;
    p.name = "remote";
    p.original_directory_path = "/srv/remote";
    p.directory_path = (box.cache() / "local-git" / "x").string();
    p.languages = "java";
    p.target_type = entities::ProjectTargetTypeEnum::RemoteNotGit;
    p.ssh_host_address = "127.0.0.1";
    p.ssh_port = 2222;
    p.ssh_username = "me";
    p.ssh_password = "plain-password";
    p.ssh_private_key = "/keys/plain-key";
    p.ssh_private_key_password = "plain-phrase";
    int64_t id = entities::project::create(*pool, p).value();
    entities::Project stored = entities::project::get_one(*pool, id).value();
    pool->close();
    return stored;
}

// A command-line start logs the stored project it compares its options with; its target does
// not exist, so the run ends there.
TEST(ProjectText, TheLogHoldsEveryFieldWithTheSecretsAsStored) {
    Sandbox box;
    const entities::Project stored = store_remote_project(box);
    ASSERT_FALSE(stored.ssh_password.empty());
    Program program(box, {"cli-analysis", "--target-path", (box.root() / "missing").string(),
                          "--copy-to-local-git", "0", "--language", "java", "--cli-output-dir-path",
                          (box.root() / "out").string()});
    EXPECT_EQ(program.wait(), 1);
    const std::string out = program.out();
    const std::string tail = "ssh_auth_method: \"Password\", ssh_password: \"" +
                             stored.ssh_password + "\", ssh_private_key: \"" +
                             stored.ssh_private_key + "\", ssh_private_key_password: \"" +
                             stored.ssh_private_key_password + "\" }";
    EXPECT_TRUE(contains(out, "Project { id: " + std::to_string(stored.id) + ", created_at: "))
        << out;
    EXPECT_TRUE(contains(out, tail)) << out;
    EXPECT_FALSE(contains(out, "plain-")) << out;
    EXPECT_FALSE(contains(box.log(), "plain-"));
}

}  // namespace
}  // namespace tw::test
