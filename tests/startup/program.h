// Runs the real program in a sandbox of temporary folders (cache, home, XDG folders, bridge
// socket, single-instance folder), or as on a fresh machine (an empty home folder, nothing else
// set but a runtime folder of its own), and plays a page over its bridge socket. No start meets
// a copy that the user runs, nor one of another test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/sqlite.h"
#include "shell/page_client.h"
#include "test_paths.h"
#include "test_support.h"
#include "util/json_util.h"

extern char** environ;

namespace tw::test {

using namespace std::chrono_literals;

// Where the program finds its folders. Isolated: the sandbox's own, named by the program's
// variables. FreshMachine: the defaults under an empty home folder, with no variable set but
// PATH, HOME, LANG and XDG_RUNTIME_DIR (as a new user's login session starts it on a new
// machine). Either way the single-instance folder is the sandbox's: the default one in /tmp is
// shared with every copy of this user that runs without XDG_RUNTIME_DIR.
enum class Setting { Isolated, FreshMachine };

class Sandbox {
  public:
    explicit Sandbox(Setting setting = Setting::Isolated) : setting_(setting) {
        if (fresh()) std::filesystem::create_directories(home());
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::filesystem::path root() const { return dir_.path(); }
    // The single-instance folder's parent, XDG_RUNTIME_DIR.
    std::filesystem::path runtime() const { return dir_ / "run"; }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path cache() const {
        return fresh() ? home() / ".cache" / "com.twinscope.app" : dir_ / "cache";
    }
    std::filesystem::path db_file() const { return cache() / "twinscope.sqlite3"; }
    std::filesystem::path socket() const {
        return fresh() ? cache() / "bridge.sock" : dir_ / "bridge.sock";
    }
    std::filesystem::path log_file() const {
        std::filesystem::path data = fresh() ? home() / ".local" / "share" : dir_ / "data";
        return data / "com.twinscope.app" / "logs" / "Twinscope.log";
    }
    std::string log() const { return read_file(log_file()); }

    std::vector<std::string> environment() const {
        return fresh() ? fresh_environment() : isolated_environment();
    }

  private:
    bool fresh() const { return setting_ == Setting::FreshMachine; }

    // The test's environment without anything of the program's or the user's folders, plus
    // the sandbox's own.
    std::vector<std::string> isolated_environment() const {
        static const char* dropped[] = {"TW_", "TWINSCOPE_", "XDG_", "DATABASE_URL=", "HOME="};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            bool drop = false;
            for (const char* prefix : dropped) drop = drop || v.rfind(prefix, 0) == 0;
            if (!drop) env.push_back(v);
        }
        auto at = [&](const char* name, const std::filesystem::path& p) {
            env.push_back(std::string(name) + "=" + p.string());
        };
        at("HOME", home());
        at("XDG_CONFIG_HOME", dir_ / "config");
        at("XDG_DATA_HOME", dir_ / "data");
        at("XDG_CACHE_HOME", dir_ / "xdg-cache");
        at("XDG_RUNTIME_DIR", runtime());
        at("TW_APP_CACHE_DIR", cache());
        at("TWINSCOPE_BRIDGE_SOCKET", socket());
        at("TWINSCOPE_DOTENV_PATH", dir_ / "no.env");  // no stray .env of the machine
        return env;
    }

    // The working folder is the sandbox, which holds no `.env` file, nor do its parents.
    std::vector<std::string> fresh_environment() const {
        const char* path = std::getenv("PATH");
        return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + home().string(),
                "LANG=C.UTF-8", "XDG_RUNTIME_DIR=" + runtime().string()};
    }

    TempDir dir_;
    Setting setting_;
};

// The sandbox's variables with `changes` made: "NAME=value" replaces NAME, "NAME" removes it.
inline std::vector<std::string> program_environment(const Sandbox& box,
                                                    const std::vector<std::string>& changes) {
    std::vector<std::string> env = box.environment();
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// Pointers to `strings` as execve takes them, ending in null; valid while `strings` is unchanged.
inline std::vector<char*> exec_pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Waits up to `timeout` for the child `pid` to end; `code` keeps its exit code once known (128
// plus the signal's number for one a signal ended).
inline std::optional<int> wait_for_exit(pid_t pid, std::optional<int>& code,
                                        std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!code) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return code;
}

// One run of the program; killed at the end of the test when it is still running. `changes`
// replace the sandbox's variables ("NAME=value") or remove them ("NAME"). Its standard output
// goes to `out_fd` when one is given, else to the file `name`.out.
class Program {
  public:
    Program(const Sandbox& box, std::vector<std::string> args, const std::string& name = "run",
            const std::vector<std::string>& changes = {}, int out_fd = -1)
        : out_(box.root() / (name + ".out")), err_(box.root() / (name + ".err")) {
        std::filesystem::create_directories(box.runtime());
        std::filesystem::permissions(box.runtime(), std::filesystem::perms::owner_all);
        args.insert(args.begin(), TWINSCOPE_BINARY);
        std::vector<std::string> env = program_environment(box, changes);
        std::vector<char*> argv = exec_pointers(args), envp = exec_pointers(env);
        std::string cwd = box.root().string();
        pid_ = fork();
        if (pid_ == 0) {
            // A test killed on a time-out takes its program with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = open("/dev/null", O_RDONLY);
            int out = out_fd >= 0 ? out_fd : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Program() {
        if (!code_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit code, or nothing while it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s) {
        return wait_for_exit(pid_, code_, timeout);
    }
    bool running() { return !wait(0ms); }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

  private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// A page on the bridge socket.
class Page {
  public:
    // Connects once the program listens (it creates the socket during start-up).
    explicit Page(const std::filesystem::path& socket, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto client = std::make_unique<PageClient>(socket);
            if (client->connected()) {
                client_ = std::move(client);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    bool connected() const { return client_ != nullptr; }

    void send(const Json& message) { client_->send(message); }
    void send_line(const std::string& line) { client_->send_line(line); }
    // The answer of an attach; retried while the window does not exist yet.
    Json attach(const std::string& label, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            send(Json{{"attach", label}});
            auto answer =
                next([](const Json& m) { return m.contains("attached") || m.contains("error"); });
            if (!answer || answer->contains("attached") ||
                std::chrono::steady_clock::now() > deadline)
                return answer.value_or(Json());
            std::this_thread::sleep_for(20ms);
        }
    }
    // The first message that satisfies `match`, skipping others; nothing on time-out or close.
    std::optional<Json> next(const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = client_->read_line(left);
            if (!line) return std::nullopt;
            Json m = Json::parse(*line, nullptr, false);
            seen_.push_back(m);
            if (match(m)) return m;
        }
    }
    std::optional<Json> event(const std::string& name, std::chrono::milliseconds timeout = 10s) {
        return next([&](const Json& m) { return m.value("event", "") == name; }, timeout);
    }
    // The first log record whose line contains `text`.
    std::optional<Json> log_record(const std::string& text,
                                   std::chrono::milliseconds timeout = 10s) {
        return next(
            [&](const Json& m) {
                return m.value("event", "") == "log://log" &&
                       m["payload"].value("message", "").find(text) != std::string::npos;
            },
            timeout);
    }
    // Every message read so far.
    const std::vector<Json>& seen() const { return seen_; }

  private:
    std::unique_ptr<PageClient> client_;
    std::vector<Json> seen_;
};

// One call of a page: {"ok": value} or {"err": text}, or null without an answer in time.
inline Json call(Page& page, const std::string& command, const Json& args = Json::object()) {
    static int next_id = 0;
    const int id = ++next_id;
    page.send(Json{{"id", id}, {"cmd", command}, {"args", args}});
    auto answer = page.next([&](const Json& m) { return m.value("id", -1) == id; }, 20s);
    return answer ? *answer : Json();
}

// Whether the disk of `folder` has less free space than the snapshot refresh asks for (20 GiB):
// the tests of copied projects skip there.
inline bool snapshot_disk_too_small(const std::filesystem::path& folder) {
    struct statvfs vfs {};
    return statvfs(folder.c_str(), &vfs) != 0 ||
           uint64_t(vfs.f_bavail) * vfs.f_frsize < (uint64_t{20} << 30);
}

// Whether the program's resident size tells what it holds: under the address sanitizer it also
// keeps freed memory aside for a while.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeIsHeld = false;
#else
inline constexpr bool kResidentSizeIsHeld = true;
#endif
// Whether times measured against each other mean what they say: under the sanitizers each
// piece of work slows by its own factor.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kTimesCompare = false;
#else
inline constexpr bool kTimesCompare = true;
#endif

// Whether work done side by side can be told from work done in turn by its time: on two cores
// shared with the other tests CTest runs meanwhile, it cannot.
inline bool cores_to_spare() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return ::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) >= 4;
}

// The peak resident size of a process in KiB, from /proc.
inline long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return value;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A command-line run of the folder `target`, not copied, with its output in the sandbox.
inline std::vector<std::string> cli_args(const Sandbox& box, const std::filesystem::path& target) {
    return {"cli-analysis",
            "--target-path",
            target.string(),
            "--copy-to-local-git",
            "0",
            "--language",
            "cf",
            "--cli-output-dir-path",
            (box.root() / "out").string()};
}

// A command-line start whose target folder does not exist.
inline std::vector<std::string> missing_target_cli_args(const Sandbox& box) {
    return cli_args(box, box.root() / "missing");
}

// A statement on the program's database in `box`, as another tool would run it.
inline void run_sql(const Sandbox& box, const std::string& statement,
                    const db::Params& params = {}) {
    db::ConnectOptions o;
    o.path = box.db_file().string();
    auto connection = db::Connection::open(o);
    ASSERT_TRUE(connection.ok());
    auto done = (*connection)->execute(statement, params);
    ASSERT_TRUE(done.ok()) << statement << ": " << done.error().long_form();
}

}  // namespace tw::test
