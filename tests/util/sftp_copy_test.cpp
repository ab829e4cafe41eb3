#include "util/sftp_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "project_analysis_handler/target_files.h"
#include "recording_emitter.h"
#include "sshd_fixture.h"
#include "stop_after.h"
#include "test_support.h"

namespace tw::file_util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

using test::file_tree;

class SftpCopyTest : public test::SshdTest {
  protected:
    void SetUp() override {
        test::SshdTest::SetUp();
        if (IsSkipped()) return;
        auto s =
            get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false, sshd().key_path(), "");
        ASSERT_TRUE(s.ok()) << s.error().long_form();
        session_.emplace(std::move(*s));
        auto f = session_->open_sftp();
        ASSERT_TRUE(f.ok()) << f.error().long_form();
        sftp_.emplace(std::move(*f));
    }

    Result<std::uint64_t> copy(const std::string& src, std::vector<std::string> rules = {},
                               std::uint64_t total = 0) {
        rules.push_back(".git");
        std::vector<gitignore::Gitignore> matchers{gitignore::from_lines(src, rules)};
        return ssh_copy_dir_to_dir_using_ignore(emitter, *sftp_, src, dst.string(), &targets,
                                                &exclude, matchers, total);
    }

    fs::path remote() { return sshd().remote_root() / "p"; }

    test::TempDir local;
    fs::path dst = local / "snap";
    TargetPatterns targets = *project_analysis_handler::get_target_regex("cf");
    NamePattern exclude = *project_analysis_handler::make_exclude_regex();
    test::RecordingEmitter emitter{Error("no window")};  // a failed delivery must not stop the copy
    std::optional<ssh::Session> session_;
    std::optional<ssh::Sftp> sftp_;
};

TEST_F(SftpCopyTest, CopiesTheSelectionWithTheIgnoreRulesOfEachFolder) {
    const fs::path r = remote();
    write_file(r / "main.c", "int main;");
    write_file(r / "notes.txt", "not selected");
    write_file(r / "a\\b.c", "a backslash is part of the name here");
    write_file(r / ".gitignore", "*.h\r\nbuild/\r\n");  // CRLF line ends
    write_file(r / "x.h", "ignored by the top .gitignore");
    write_file(r / "build" / "gen.c", "ignored folder");
    write_file(r / "Build" / "gen.c", "rules compare letter case");
    write_file(r / ".git" / "HEAD.c", "never copied");
    write_file(r / "src" / ".git", "a .git file is never copied either");
    write_file(r / "src" / "util.c", "int u;");
    write_file(r / "src" / "skip.c", "ignored by the project's rule");
    // One invalid rule does not disable the remote file's valid rules.
    write_file(r / "src" / "deep" / ".gitignore", "[\n*.cpp\n!keep.c\n");
    write_file(r / "src" / "deep" / "x.cpp", "ignored below");
    write_file(r / "src" / "deep" / "keep.c", "brought back");
    write_file(r / ".github" / "ci.c", "names that merely contain git are copied");
    fs::create_directories(r / "empty");
    fs::create_symlink(r / "main.c", r / "link.c");   // copied with the target's contents
    fs::create_symlink(r / "src", r / "linked-dir");  // a link is never entered

    auto total = copy(r.string() + "/", {"src/skip.c", "src/deep/keep.c"});
    ASSERT_TRUE(total.ok()) << total.error().long_form();
    EXPECT_EQ(file_tree(dst), (std::vector<std::string>{
                                  ".github/", ".github/ci.c", ".gitignore", "Build/", "Build/gen.c",
                                  "a\\b.c", "empty/", "link.c", "main.c", "src/", "src/deep/",
                                  "src/deep/.gitignore", "src/deep/keep.c", "src/util.c"}));
    EXPECT_EQ(read_file(dst / "link.c"), "int main;");
    std::uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dst))
        if (e.is_regular_file()) bytes += e.file_size();
    EXPECT_EQ(*total, bytes);

    // One announcement per folder entered, before its files, with remote paths.
    const std::vector<std::string> texts = emitter.ids();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "total file size copied is 0.0B. copying " + r.string() + "/");
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [&](const std::string& t) {
                               return t.ends_with("copying " + (r / "src" / "deep").string());
                           }),
              texts.end());
    EXPECT_EQ(texts.size(), 6u);  // p, .github, Build, empty, src, src/deep
}

TEST_F(SftpCopyTest, TheSizeLimitStopsBeforeTheCrossingFileIsKept) {
    const fs::path r = remote();
    const std::string big(300'000, 'x');  // more than one read chunk
    write_file(r / "big.c", big);
    write_file(r / "other.txt", std::string(5000, 'y'));  // not selected: never counted

    auto at_limit = copy(r.string(), {}, kTotalFileSizeLimit - big.size());
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().long_form();
    EXPECT_EQ(*at_limit, kTotalFileSizeLimit);
    EXPECT_EQ(read_file(dst / "big.c"), big);

    fs::remove_all(dst);
    auto over = copy(r.string(), {}, kTotalFileSizeLimit - big.size() + 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "too many files. Total file size exceeds 2GB");
    EXPECT_TRUE(fs::is_directory(dst));
    EXPECT_FALSE(fs::exists(dst / "big.c"));
}

// A FIFO, a socket or a link to a device named like a source file is never opened on the server
// (its open of a FIFO would hold the copy): it is left out and the copy goes on.
TEST_F(SftpCopyTest, AStopEndsTheCopyBetweenTwoFiles) {
    const fs::path r = remote();
    for (const char* name : {"a.c", "b.c", "c.c", "d.c"})
        write_file(r / name, std::string(300000, 'x'));  // more than one read each
    const test::StopAfter stop(2);
    auto copied = ssh_copy_dir_to_dir_using_ignore(emitter, *sftp_, r.string(), dst.string(),
                                                   &targets, &exclude, {}, 0, stop);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().message(), "the copy was stopped");
    const std::vector<std::string> names = file_tree(dst);
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) EXPECT_EQ(fs::file_size(dst / name), 300000u) << name;
}

TEST_F(SftpCopyTest, EntriesThatAreNoRegularFilesAreLeftOut) {
    const fs::path r = remote();
    write_file(r / "a.c", "int a;");
    ASSERT_EQ(::mkfifo((r / "fifo.c").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", r / "zero.c");
    fs::create_symlink(r / "a.c", r / "link.c");
    // Should a device still be read, the limit ends it after a MiB instead of 2 GiB.
    const std::uint64_t start = kTotalFileSizeLimit - (1 << 20);
    auto total = copy(r.string(), {}, start);
    ASSERT_TRUE(total.ok()) << total.error().long_form();
    EXPECT_EQ(*total, start + 12);
    EXPECT_EQ(file_tree(dst), (std::vector<std::string>{"a.c", "link.c"}));
}

TEST_F(SftpCopyTest, FailuresNameTheRemotePath) {
    const fs::path r = remote();
    write_file(r / "file.c", "x");
    auto missing = copy((r / "nope").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "failed to sftp.stat \"" + (r / "nope").string() + "\"");
    auto not_dir = copy((r / "file.c").string());
    ASSERT_FALSE(not_dir.ok());
    EXPECT_EQ(not_dir.error().message(),
              "Expected a directory. \"" + (r / "file.c").string() + "\"");

    // A .gitignore the server refuses to open ends the copy, even when a rule would skip it.
    write_file(r / "sub" / ".gitignore", "*.c\n");
    chmod((r / "sub" / ".gitignore").c_str(), 0);
    auto refused = copy(r.string(), {"sub/.gitignore"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "failed to sftp.open \"" + (r / "sub" / ".gitignore").string() + "\"");

    // One that is no UTF-8 is passed over, and the copy goes on.
    chmod((r / "sub" / ".gitignore").c_str(), 0644);
    write_file(r / "sub" / ".gitignore", "\xff\xfe*.c\n");
    write_file(r / "sub" / "kept.c", "x");
    ASSERT_TRUE(copy(r.string()).ok());
    EXPECT_TRUE(fs::exists(dst / "sub" / "kept.c"));
}

// Makes the server fall silent when the copy announces `folder`.
class SilencingEmitter : public NullEmitter {
  public:
    SilencingEmitter(const test::Sshd& sshd, std::string folder)
        : sshd_(sshd), folder_(std::move(folder)) {}
    Status emit_all(const std::string&, const Json& payload) override {
        if (payload.at("id").get<std::string>().ends_with("copying " + folder_))
            silence = sshd_.silence();
        return {};
    }
    std::unique_ptr<test::Sshd::Silence> silence;

  private:
    const test::Sshd& sshd_;
    std::string folder_;
};

// A server that falls silent mid-copy fails the copy after one time-out; dropping the SFTP
// channel and the session then does not wait for it again.
TEST_F(SftpCopyTest, AServerFallingSilentFailsTheCopyAfterOneTimeOut) {
    constexpr auto kWait = 3000ms;
    const fs::path r = remote();
    write_file(r / "sub" / "b.c", "int b;");
    SilencingEmitter at_sub(sshd(), (r / "sub").string());
    std::string failure;
    std::chrono::steady_clock::time_point failed_at;
    {
        auto s = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false, sshd().key_path(),
                              "", kWait);
        ASSERT_TRUE(s.ok()) << s.error().long_form();
        auto sftp = s->open_sftp();
        ASSERT_TRUE(sftp.ok()) << sftp.error().long_form();
        auto copied = ssh_copy_dir_to_dir_using_ignore(at_sub, *sftp, r.string(), dst.string(),
                                                       &targets, &exclude, {}, 0);
        failed_at = std::chrono::steady_clock::now();
        ASSERT_FALSE(copied.ok());
        failure = copied.error().message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - failed_at, kWait / 2)
        << "the session waited again after its first time-out";
    ASSERT_TRUE(at_sub.silence);
    EXPECT_EQ(failure, "failed to sftp.stat \"" + (r / "sub").string() + "\"");
}

}  // namespace
}  // namespace tw::file_util
