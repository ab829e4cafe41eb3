// Helpers shared by the engine command tests: captured log records, a scoped time zone and
// environment variable, and git run in a test folder.
#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log_capture.h"
#include "test_support.h"
#include "util/env.h"
#include "util/log.h"

namespace tw::test {

using test::ScopedEnv;

// Runs git in `dir` with a fixed identity; `env` holds extra "NAME=value " assignments.
inline std::string git(const std::filesystem::path& dir, const std::string& args,
                       const std::string& env = "") {
    auto r = run_shell("cd '" + dir.string() +
                       "' && env GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent "
                       "GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=tester@example.com "
                       "GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=tester@example.com " +
                       env + " git " + args + " 2>&1");
    if (r.exit_code != 0) throw std::runtime_error("git " + args + " failed: " + r.output);
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
}

inline void git_init(const std::filesystem::path& dir, const std::string& branch = "main") {
    std::filesystem::create_directories(dir);
    git(dir, "init -q -b " + branch);
}

// A new repository at `dir` holding `files` (path within it, text) in one commit.
inline void git_repo_with(const std::filesystem::path& dir,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    git_init(dir);
    for (const auto& [path, text] : files) write_file(dir / path, text);
    git(dir, "add -A");
    git(dir, "commit -q -m first");
}

// An empty commit whose author and committer time is `time` seconds since the epoch.
inline std::string commit_at(const std::filesystem::path& dir, int64_t time,
                             const std::string& message = "c") {
    const std::string date = fmt::format("@{} +0000", time);
    git(dir, "commit -q --allow-empty -m '" + message + "'",
        "GIT_AUTHOR_DATE='" + date + "' GIT_COMMITTER_DATE='" + date + "'");
    return git(dir, "rev-parse HEAD");
}

}  // namespace tw::test
