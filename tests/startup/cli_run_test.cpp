// The real program in command-line mode where it ends before any engine is needed: a bad output
// folder and a target that cannot be registered both end with exit code 1 and leave the stored
// projects as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.h"
#include "database/migrations.h"
#include "entities/project.h"
#include "program.h"

namespace tw::test {
namespace {

// The sandbox's database, opened from the test while the program is not running.
class Store {
  public:
    explicit Store(const Sandbox& box) : cache_("TW_APP_CACHE_DIR", box.cache().string()) {
        auto pool = db::create_sqlite_pool();
        if (pool) pool_.emplace(std::move(pool).value());
        if (pool_ && !db::run_migrations(*pool_)) pool_.reset();
    }
    ~Store() {
        if (pool_) pool_->close();
    }
    bool ok() const { return pool_.has_value(); }
    int64_t add(const std::string& folder) {
        entities::NewProject p;
        p.name = "mine";
        p.original_directory_path = p.directory_path = folder;
        p.languages = "java";
        return entities::project::create(*pool_, p).value();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : entities::project::get_all(*pool_).value())
            out.push_back(std::to_string(p.id) + ":" + p.name);
        return out;
    }

  private:
    ScopedEnv cache_;
    std::optional<db::DbPool> pool_;
};

std::vector<std::string> cli(const std::filesystem::path& target,
                             const std::filesystem::path& out) {
    return {"cli-analysis",
            "--target-path",
            target.string(),
            "--copy-to-local-git",
            "0",
            "--language",
            "cf",
            "java",
            "--cli-output-dir-path",
            out.string()};
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(CliRun, AFileAsTheOutputFolderEndsWithOneBeforeAnythingIsTouched) {
    Sandbox box;
    write_file(box.root() / "taken", "x");
    std::vector<std::string> before;
    {
        Store store(box);
        ASSERT_TRUE(store.ok());
        store.add("/somewhere");
        before = store.names();
    }
    Program program(box, cli(box.root(), box.root() / "taken"));
    EXPECT_EQ(program.wait(), 1);
    const std::string out = program.out();
    const std::string text = "failed to create output dir. [" +
                             (box.root() / "taken" / "twinscope-cli-output").string() +
                             "]. Not a directory (os error 20)";
    EXPECT_EQ(occurrences(out, "[ERROR][twinscope::util::cli_util]"), 2u) << out;
    EXPECT_EQ(occurrences(out, text), 2u) << out;
    EXPECT_TRUE(contains(out, "--------------------\nusage: Twinscope cli-analysis")) << out;
    EXPECT_FALSE(contains(out, "cli mode started."));
    Store store(box);
    EXPECT_EQ(store.names(), before);
}

TEST(CliRun, AMissingTargetEndsWithOneAndKeepsTheStoredProjects) {
    Sandbox box;
    std::vector<std::string> before;
    {
        Store store(box);
        ASSERT_TRUE(store.ok());
        store.add("/somewhere");
        store.add("/elsewhere");
        before = store.names();
    }
    Program program(box, cli(box.root() / "missing", box.root() / "out"));
    EXPECT_EQ(program.wait(), 1);
    const std::string out = program.out();
    EXPECT_TRUE(contains(out, "cli mode started.")) << out;
    EXPECT_TRUE(contains(out, "[ERROR][twinscope::util::cli_util]")) << out;
    EXPECT_TRUE(contains(out, "Failed to read directory")) << out;
    EXPECT_TRUE(std::filesystem::is_directory(box.root() / "out" / "twinscope-cli-output"));
    Store store(box);
    EXPECT_EQ(store.names(), before);
}

}  // namespace
}  // namespace tw::test
