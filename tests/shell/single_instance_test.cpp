#include "shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "test_support.h"
#include "util/env.h"
#include "util/json_util.h"
#include "util/posix_file.h"
#include "util/standard_output.h"

namespace tw::shell {
namespace {

constexpr const char* kRoleVariable = "TW_TEST_INSTANCE_ROLE";
constexpr const char* kDirVariable = "TW_TEST_INSTANCE_DIR";

std::vector<std::string> own_argv() {
    std::string all = test::read_file("/proc/self/cmdline");
    std::vector<std::string> argv;
    for (size_t start = 0, end; start < all.size(); start = end + 1) {
        end = all.find('\0', start);
        argv.push_back(all.substr(start, end - start));
    }
    return argv;
}

// Not a test of its own: the body of the helper processes that the test below starts by
// running this program again with a filter and the role variable. CTest leaves the suite out
// (its name ends in `Helper`).
TEST(SingleInstanceHelper, Run) {
    auto role = env::get(kRoleVariable);
    if (!role) GTEST_SKIP() << "helper process only";
    std::filesystem::path dir = *env::get(kDirVariable);
    std::promise<StartRequest> handed;
    auto guard = SingleInstance::claim(
        dir, StartRequest{own_argv(), std::filesystem::current_path().string()},
        [&](StartRequest r) { handed.set_value(std::move(r)); });
    if (!guard) {
        std::printf("claim failed: %s\n", guard.error().message().c_str());
        std::fflush(stdout);
        std::_Exit(3);
    }
    if (*role == "second") {
        const int code = *guard ? 4 : second_copy_exit_code(true);
        standard_output::flush();  // what it said is queued for standard error
        std::fflush(stdout);
        std::_Exit(code);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto future = handed.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::_Exit(5);
    StartRequest r = future.get();
    std::printf("handed %s\n", dump_json(Json{{"argv", r.argv}, {"cwd", r.cwd}}).c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

std::string helper_command(const std::string& role, const std::filesystem::path& dir) {
    return fmt::format("{}={} {}='{}' '{}' --gtest_filter=SingleInstanceHelper.Run", kRoleVariable,
                       role, kDirVariable, dir.string(),
                       std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(SingleInstance, SecondProcessHandsOverAndEndsWithCodeOne) {
    test::TempDir tmp;
    auto dir = tmp / "instance";
    std::filesystem::create_directories(tmp / "work dir");
    FILE* first = popen(helper_command("first", dir).c_str(), "r");
    ASSERT_NE(first, nullptr);
    char line[4096];
    std::string output;
    while (fgets(line, sizeof line, first) && std::string(line) != "ready\n") output += line;
    ASSERT_NE(output.find("Running"), std::string::npos) << "first copy did not start";

    auto second =
        test::run_shell(fmt::format("cd '{}' && {} cli-analysis --target-path '/a b' 2>&1",
                                    (tmp / "work dir").string(), helper_command("second", dir)));
    EXPECT_EQ(second.exit_code, 1) << second.output;
    EXPECT_NE(second.output.find(kAnotherCopyRunning), std::string::npos);

    std::string handed;
    while (fgets(line, sizeof line, first))
        if (std::string(line).rfind("handed ", 0) == 0) handed = std::string(line).substr(7);
    EXPECT_EQ(pclose(first), 0);
    ASSERT_FALSE(handed.empty());
    Json request = Json::parse(handed);
    auto argv = request["argv"].get<std::vector<std::string>>();
    ASSERT_GE(argv.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
              (std::vector<std::string>{"cli-analysis", "--target-path", "/a b"}));
    EXPECT_EQ(request["cwd"], std::filesystem::canonical(tmp / "work dir").string());
}

TEST(SingleInstance, LockIsReleasedWithTheGuardAndStaleSocketsAreReplaced) {
    test::TempDir tmp;
    std::promise<StartRequest> handed;
    {
        auto first = SingleInstance::claim(tmp.path(), {{"a"}, "/"},
                                           [&](StartRequest r) { handed.set_value(std::move(r)); });
        ASSERT_TRUE(first.ok() && *first);
        auto second = SingleInstance::claim(tmp.path(), {{"b", "c"}, "/w"}, [](StartRequest) {});
        ASSERT_TRUE(second.ok());
        EXPECT_FALSE(*second);
        auto r = handed.get_future().get();
        EXPECT_EQ(r.argv, (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(r.cwd, "/w");
    }
    test::write_file(tmp / "instance.sock", "left over");
    auto again = SingleInstance::claim(tmp.path(), {{"a"}, "/"}, [](StartRequest) {});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);
    EXPECT_EQ(second_copy_exit_code(false), 0);
}

// A folder's holder writes where it listens just after taking the folder's lock. A copy that
// comes in between finds the lock file empty: it must wait for the line, and its start must
// still arrive.
TEST(SingleInstance, AFolderLockWhoseSocketLineIsNotWrittenYetIsWaitedFor) {
    test::TempDir tmp;
    std::promise<StartRequest> handed;
    auto holder = SingleInstance::claim(tmp / "instance", {{"a"}, "/"},
                                        [&](StartRequest r) { handed.set_value(std::move(r)); });
    ASSERT_TRUE(holder.ok() && *holder);
    std::filesystem::create_directories(tmp / "cache");
    UniqueFd lock(
        ::open((tmp / "cache" / "twinscope.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

    auto second = std::async(std::launch::async, [&] {
        return (*holder)->hold_lock(tmp / "cache" / "twinscope.lock", {{"b", "c"}, "/w"});
    });
    // Most likely the second copy has read the empty file by now; the line comes after.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string line = (tmp / "instance" / "instance.sock").string() + "\n";
    ASSERT_EQ(::pwrite(lock.get(), line.data(), line.size(), 0), ssize_t(line.size()));

    auto first = second.get();
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_FALSE(*first);
    auto request = handed.get_future();
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    StartRequest r = request.get();
    EXPECT_EQ(r.argv, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(r.cwd, "/w");
}

// A note is the copy's own lock when it is a file the copy holds already, under whatever name
// (the single-instance lock, a note held before): it answers true and names the socket there.
// Its mode says nothing of whose it is: a note open to all (a umask of 002, a disk without Unix
// modes) is taken when free and believed when another copy of the user holds it.
TEST(SingleInstance, ANoteIsTheUsersOwnWhateverItsMode) {
    test::TempDir tmp;
    std::promise<StartRequest> handed;
    auto holder = SingleInstance::claim(tmp / "instance", {{"a"}, "/"},
                                        [&](StartRequest r) { handed.set_value(std::move(r)); });
    ASSERT_TRUE(holder.ok() && *holder);
    const std::string socket_line = (tmp / "instance" / "instance.sock").string() + "\n";
    std::filesystem::create_directories(tmp / "cache");
    test::write_file(tmp / "cache" / "open.lock", "");
    ASSERT_EQ(::chmod((tmp / "cache" / "open.lock").c_str(), 0666), 0);
    for (const auto& note :
         {tmp / "instance" / "instance.lock", tmp / "cache" / "twinscope.lock",
          tmp / "cache" / "twinscope.lock", tmp / "instance" / "." / "instance.lock",
          tmp / "cache" / "open.lock"}) {
        auto held = (*holder)->hold_lock(note, {{"b"}, "/w"});
        ASSERT_TRUE(held.ok()) << note << held.error().message();
        EXPECT_TRUE(*held) << note;
        EXPECT_EQ(test::read_file(note), socket_line) << note;
    }

    // Another copy of the user's (another runtime folder) meets the note open to all.
    auto later = SingleInstance::claim(tmp / "later", {{"c"}, "/"}, [](StartRequest) {});
    ASSERT_TRUE(later.ok() && *later);
    auto second = (*later)->hold_lock(tmp / "cache" / "open.lock", {{"c"}, "/w"});
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_FALSE(*second);
    auto request = handed.get_future();
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(request.get().argv, (std::vector<std::string>{"c"}));
}

// A file of the user's that stands at a note's name (a `yarn.lock` beside a database `yarn`, a
// hard link to another file) is never taken for a note nor written over.
TEST(SingleInstance, AFileThatIsNoNoteIsLeftAsItIs) {
    test::TempDir tmp;
    auto holder = SingleInstance::claim(tmp / "instance", {{"a"}, "/"}, [](StartRequest) {});
    ASSERT_TRUE(holder.ok() && *holder);
    test::write_file(tmp / "yarn.lock", "# lockfile v1\n\"left-pad@1.3.0\":\n");
    test::write_file(tmp / "notes.txt", "/a/line/like/a/note\n");
    ASSERT_EQ(::link((tmp / "notes.txt").c_str(), (tmp / "db.lock").c_str()), 0);
    for (const char* name : {"yarn.lock", "db.lock"}) {
        const std::string before = test::read_file(tmp / name);
        auto held = (*holder)->hold_lock(tmp / name, {{"b"}, "/w"});
        ASSERT_FALSE(held.ok()) << name;
        EXPECT_NE(held.error().message().find("not a lock note"), std::string::npos) << name;
        EXPECT_EQ(test::read_file(tmp / name), before) << name;
    }
}

// Another user's folder (made first in a shared temporary folder) is never used, and never stops
// the claim when the user's own folder can be had: two claims still meet there. Where neither
// can be used, the error names the folder and why.
TEST(SingleInstance, AnotherUsersFolderGivesWayToTheUsersOwn) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    test::TempDir tmp;
    const auto taken = tmp / "taken";
    const auto own = tmp / "cache" / "instance";
    std::filesystem::create_directories(taken);
    ASSERT_EQ(::chown(taken.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    std::promise<StartRequest> handed;
    auto first = SingleInstance::claim(
        taken, {{"a"}, "/"}, [&](StartRequest r) { handed.set_value(std::move(r)); }, own);
    ASSERT_TRUE(first.ok()) << first.error().long_form();
    ASSERT_TRUE(*first);
    EXPECT_TRUE(std::filesystem::exists(own / "instance.sock"));
    EXPECT_FALSE(std::filesystem::exists(taken / "instance.lock"));
    auto second = SingleInstance::claim(
        taken, {{"b"}, "/w"}, [](StartRequest) {}, own);
    ASSERT_TRUE(second.ok()) << second.error().long_form();
    EXPECT_FALSE(*second);
    EXPECT_EQ(handed.get_future().get().argv, (std::vector<std::string>{"b"}));

    auto neither = SingleInstance::claim(
        taken, {{"c"}, "/"}, [](StartRequest) {}, taken);
    ASSERT_FALSE(neither.ok());
    EXPECT_EQ(neither.error().message(),
              "failed to prepare the single-instance folder " + taken.string());
    EXPECT_EQ(neither.error().chain().back(),
              fmt::format("{} belongs to user id {}, not to this user (0)", taken.string(),
                          nobody->pw_uid));
}

}  // namespace
}  // namespace tw::shell
