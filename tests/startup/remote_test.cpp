// The remote side through the running program against a real sshd on loopback: the remote
// folder commands of the registration page (the texts of their failures, path arguments that hold
// a NUL) and the analysis of a remote project whose server falls silent mid-copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registration_args.h"
#include "running.h"
#include "sshd_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

class RemoteBrowsing : public Running {
  protected:
    void SetUp() override {
        std::string skip;
        sshd_ = Sshd::start(skip);
        if (!sshd_) GTEST_SKIP() << skip;
        start();
    }
    Json connection(const std::string& path, bool by_key = false,
                    const std::string& key_path = "") const {
        return {{"host", "127.0.0.1"},
                {"port", sshd_->port()},
                {"username", sshd_->user()},
                {"isPassword", !by_key},
                {"passwordOrPrivateKeyPath", by_key ? key_path : sshd_->password()},
                {"privateKeyPassword", ""},
                {"path", path}};
    }
    std::string root() const { return sshd_->remote_root().string(); }
    // Registers the remote folder `tree` as a project without git; its snapshot folder.
    fs::path register_remote(const fs::path& tree) {
        Json request = local_registration("", "RemoteNotGit", Json::array(), "cf");
        request.update({{"sshHostAddress", "127.0.0.1"},
                        {"sshPort", sshd_->port()},
                        {"sshUsername", sshd_->user()},
                        {"sshPassword", sshd_->password()},
                        {"sshRemoteDirPath", tree.string()}});
        Json registered = call("register_project", request, 30s);
        EXPECT_TRUE(registered.contains("ok")) << registered;
        project_id_ = registered.value("ok", Json());
        Json projects = call("get_projects");
        EXPECT_EQ(projects["ok"].size(), 1u) << projects;
        return projects["ok"][0].value("directory_path", "");
    }
    int start_analysis() { return send("start_project_analysis", {{"projectId", project_id_}}); }

    std::unique_ptr<Sshd> sshd_;
    Json project_id_;
};

// The path is quoted as texts are: the double quote escaped, the single quote as it is.
TEST_F(RemoteBrowsing, AReaddirFailureQuotesItsPath) {
    Json answer = call("wt_get_sftp_readdir", connection(root() + "/it's \"gone\""));
    const std::string prefix = "failed to get sftp readdir. \"" + root() +
                               "/it's \\\"gone\\\"\" error[failed to sftp.readdir";
    EXPECT_EQ(err_text(answer).rfind(prefix, 0), 0u) << answer;
}

// Once, readdir of such a path held the event loop for the whole time-out and realpath of "\0"
// answered the login folder; now each is answered at once with the NUL escaped.
TEST_F(RemoteBrowsing, PathArgumentsHoldingNulAreRefused) {
    const std::string nul(1, '\0');
    const std::string key = sshd_->key_path() + nul + ".pub";
    const std::string quoted_key = "\"" + sshd_->key_path() + "\\0.pub\"";
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    } cases[] = {
        {"wt_get_sftp_realpath", connection(nul),
         R"(failed to get sftp realpath. error[path "\0" holds a NUL byte])"},
        {"wt_get_sftp_readdir", connection(root() + nul + "x"),
         "failed to get sftp readdir. \"" + root() + "\\0x\" error[path \"" + root() +
             "\\0x\" holds a NUL byte]"},
        {"wt_get_sftp_realpath", connection(".", true, key),
         "failed to get sftp realpath. error[path " + quoted_key + " holds a NUL byte]"},
        {"wt_get_sftp_readdir", connection(root(), true, key),
         "failed to get sftp readdir. \"" + root() + "\" error[path " + quoted_key +
             " holds a NUL byte]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.command, c.args), (Json{{"err", c.answer}})) << c.command;
    // The program still answers, and the key path without the NUL logs in.
    Json home = call("wt_get_sftp_realpath", connection(".", true, sshd_->key_path()));
    EXPECT_TRUE(home.contains("ok")) << home;
}

// The copy's waits on a silent server once added up to three or four time-outs (the read, then
// the file's close, the SFTP shutdown and the disconnect); the run now fails one time-out after
// the server falls silent.
TEST_F(RemoteBrowsing, AServerFallingSilentMidCopyFailsTheRunAfterOneTimeOut) {
    constexpr auto kTimeOut = 30s;  // the program's own bound on every wait for the server
    const fs::path tree = sshd_->remote_root() / "proj";
    // Large enough that the copy is still reading it when the server is stopped.
    write_file(tree / "big.c", std::string(96 << 20, 'x'));
    const fs::path work = register_remote(tree);
    ASSERT_FALSE(HasFailure());
    const fs::path copied = work / "big.c";

    // The server falls silent as soon as the copy has written the first bytes of the file.
    const int started = start_analysis();
    std::unique_ptr<Sshd::Silence> silence;
    Json early;  // the run's answer, should it end before the copy begins
    // Generous: on a loaded machine the run may take long to reach the copy.
    for (auto until = std::chrono::steady_clock::now() + 180s;
         !silence && early.is_null() && std::chrono::steady_clock::now() < until;) {
        std::error_code ec;
        if (fs::exists(copied, ec) && fs::file_size(copied, ec) > 0)
            silence = sshd_->silence();
        else
            early = answer(started, 1ms);
    }
    ASSERT_TRUE(silence) << "the copy never began: " << early << "\n" << box_.log();
    const auto silent_at = std::chrono::steady_clock::now();
    ASSERT_LT(fs::file_size(copied), size_t(96 << 20))
        << "the copy ended before the server stopped";
    Json outcome = answer(started, 2 * kTimeOut);
    EXPECT_LT(std::chrono::steady_clock::now() - silent_at, 2 * kTimeOut);
    EXPECT_EQ(err_text(outcome).rfind("[Error] failed to git_add_commit", 0), 0u) << outcome;
}

// A FIFO put where the copy writes one file: the copy, once it has read the whole file, waits in
// its write while the pipe is full, so the test knows what the copy does next.
class LocalPipe {
  public:
    explicit LocalPipe(const fs::path& path) {
        if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~LocalPipe() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The copy waits in its write into this pipe: something waits in it and a thread of the
    // program sleeps in a pipe write. The pipe's byte count alone cannot tell: a full pipe may
    // hold less than its size, as the kernel fills its pages by the writes' sizes.
    bool writer_waits(pid_t program) const {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued == 0) return false;
        std::error_code ec;
        const fs::path tasks = "/proc/" + std::to_string(program) + "/task";
        for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec))
            if (read_file(it->path() / "wchan").ends_with("pipe_write")) return true;
        return false;
    }
    // Reads what the copy writes until it closes its end or `until` passes.
    void drain(std::chrono::steady_clock::time_point until) {
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

  private:
    int fd_ = -1;
};

// A server that fell silent between a file's last read and its close once cost two time-outs:
// the close waited one (and nobody looked at its failure), then the next file's open another.
// The run now fails one time-out after the server falls silent.
TEST_F(RemoteBrowsing, AServerFallingSilentBeforeAFilesCloseFailsTheRunAfterOneTimeOut) {
    constexpr auto kTimeOut = 30s;  // the program's own bound on every wait for the server
    const fs::path tree = sshd_->remote_root() / "proj";
    // Each more than a pipe holds and less than one read of the copy; whichever the server lists
    // first, the other is opened after its close.
    const std::vector<std::string> names{"a.c", "b.c"};
    for (const auto& name : names) write_file(tree / name, std::string(200 << 10, 'x'));
    const fs::path work = register_remote(tree);
    ASSERT_FALSE(HasFailure());
    // The run empties the snapshot folder right before it connects to the server: once the
    // marker has gone, FIFOs put in place of the files are what the copy writes into.
    write_file(work / "marker", "");
    const int started = start_analysis();
    Json early;  // the run's answer, should it end before the copy begins
    for (auto until = std::chrono::steady_clock::now() + 180s;
         fs::exists(work / "marker") && early.is_null() &&
         std::chrono::steady_clock::now() < until;)
        early = answer(started, 1ms);
    ASSERT_FALSE(fs::exists(work / "marker")) << "the run never emptied its folder: " << early;
    std::vector<std::unique_ptr<LocalPipe>> pipes;
    for (const auto& name : names) {
        pipes.push_back(std::make_unique<LocalPipe>(work / name));
        ASSERT_TRUE(pipes.back()->ok()) << "the copy reached " << name << " first";
    }

    LocalPipe* held = nullptr;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !held && early.is_null() && std::chrono::steady_clock::now() < until;) {
        for (const auto& p : pipes)
            if (p->writer_waits(program_->pid())) held = p.get();
        if (!held) early = answer(started, 1ms);
    }
    ASSERT_TRUE(held) << "the copy never wrote a file: " << early << "\n" << box_.log();
    // All of the file has arrived; what the copy asks of the server next is the file's close.
    auto silence = sshd_->silence();
    const auto silent_at = std::chrono::steady_clock::now();
    std::thread reader([held, until = silent_at + 3 * kTimeOut] { held->drain(until); });
    Json outcome = answer(started, 3 * kTimeOut);
    const auto took = std::chrono::steady_clock::now() - silent_at;
    reader.join();
    EXPECT_LT(took, kTimeOut * 3 / 2) << "the run waited for the silent server more than once";
    EXPECT_EQ(err_text(outcome).rfind("[Error] failed to git_add_commit", 0), 0u) << outcome;
}

}  // namespace
}  // namespace tw::test
