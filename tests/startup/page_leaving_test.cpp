// The running program against pages that leave half-way (one that hangs up while its attach
// waits for the event loop, one that only stops sending), and the bridge socket's file at the
// ends: another copy's socket at the path is never moved, and what a killed copy left aside is
// cleaned by the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "running.h"
#include "util/posix_file.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// A Unix socket bound at `path`; listening when `listen` is set, else a file nobody listens on
// once the descriptor closes.
UniqueFd socket_at(const fs::path& path, bool listen) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    if (listen) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    return fd;
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A page that connects, asks for the window another page holds and hangs up while the event
// loop is busy (an editor launcher that runs 3 s) has gone when its attach is decided: the
// window stays with the live page, which keeps its answers and its events.
TEST_F(Running, APageThatHangsUpBeforeItsAttachIsDecidedTakesNoWindow) {
    start({launcher("sleep 3")});
    const int busy = send("wt_run_vscode", {{"path", source_file().string()}});
    std::this_thread::sleep_for(500ms);  // the loop has taken the call by now
    {
        PageClient leaving(box_.socket());
        ASSERT_TRUE(leaving.connected());
        leaving.send(Json{{"attach", "main"}});
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(200ms);  // the hang-up is seen before the loop comes free
    EXPECT_FALSE(answer(busy, 30s).is_null());
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    EXPECT_TRUE(call("wt_console_log", {{"level", "info"}, {"message", "still the main page"}})
                    .contains("ok"));
    bool heard = false;  // the record comes before the call's answer
    for (const Json& m : page_->seen()) {
        EXPECT_FALSE(m.contains("error")) << m;
        heard = heard || (m.value("event", "") == "log://log" &&
                          contains(m["payload"].value("message", ""), "still the main page"));
    }
    EXPECT_TRUE(heard || page_->log_record("still the main page"));
}

// Pages that hang up while their attach waits for the busy loop hold no place among the
// connections waiting to attach: a page that comes after 40 of them is attached.
TEST_F(Running, PagesThatHungUpWhileTheirAttachWaitsHoldNoPlaceAmongThoseWaiting) {
    start({launcher("sleep 4")});
    const int busy = send("wt_run_vscode", {{"path", source_file().string()}});
    std::this_thread::sleep_for(500ms);  // the loop has taken the call by now
    for (int i = 0; i < 40; ++i) {
        PageClient leaving(box_.socket());
        ASSERT_TRUE(leaving.connected());
        leaving.send(Json{{"attach", "analysis"}});
    }
    std::this_thread::sleep_for(500ms);  // every hang-up is seen before the loop comes free
    Page next(box_.socket());
    next.send(Json{{"attach", "analysis"}});
    auto decided = next.next([](const Json& m) { return m.contains("attached") || m.contains("error"); },
                             20s);
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->value("attached", ""), "analysis") << *decided;
    EXPECT_FALSE(answer(busy, 30s).is_null());
}

// A page that sends its calls and then only stops sending (shuts its socket's writing half, as
// `nc -N` does) gets every answer, the store's reads built on the workers among them, and the
// events of its window, until it closes for good.
TEST_F(Running, APageThatStopsSendingGetsItsAnswersAndEvents) {
    start();
    PageClient page(box_.socket());
    page.send(Json{{"attach", "analysis"}});
    ASSERT_TRUE(page.read_line());
    constexpr int kReads = 16;
    std::string lines;
    for (int id = 1; id <= kReads; ++id)
        lines += Json{{"id", id}, {"cmd", "get_projects"}}.dump() + "\n";
    lines += Json{{"id", kReads + 1}, {"cmd", "wt_get_username"}}.dump() + "\n";
    page.send_raw(lines);
    page.end_sending();
    std::set<int> answered;
    while (answered.size() < kReads + 1) {
        auto m = page.read(10s);
        if (!m) break;
        if (m->contains("id") && m->contains("ok")) answered.insert((*m)["id"].get<int>());
    }
    EXPECT_EQ(answered.size(), size_t{kReads + 1}) << "the connection ended: " << page.at_eof();

    EXPECT_TRUE(call("wt_console_log", {{"level", "info"}, {"message", "heard after the end"}})
                    .contains("ok"));
    bool heard = false;
    while (auto m = page.read(10s))
        if (m->value("event", "") == "log://log" &&
            contains((*m)["payload"].value("message", ""), "heard after the end")) {
            heard = true;
            break;
        }
    EXPECT_TRUE(heard) << "the connection ended: " << page.at_eof();
    EXPECT_FALSE(page.at_eof());
}

// The ending removes the socket file only while it is the one this copy bound: another copy's
// socket that took the path is never moved, not even for an instant (a kill then would hide it).
TEST(BridgeSocketFile, AnotherCopysSocketAtThePathIsNotMovedAtTheEnd) {
    Sandbox box;
    Program program(box, {"--autostart"});
    Page page(box.socket());
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << program.err();
    const fs::path folder = box.socket().parent_path();
    ASSERT_EQ(::rename(box.socket().c_str(), (folder / "moved.sock").c_str()), 0);
    UniqueFd theirs = socket_at(box.socket(), true);
    struct stat made {};
    ASSERT_EQ(::lstat(box.socket().c_str(), &made), 0);

    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_MOVE | IN_DELETE), 0);
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.out() << program.err();

    const std::string name = box.socket().filename().string();
    std::vector<std::string> touched;
    alignas(inotify_event) char buf[16384];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;)
        for (char* at = buf; at < buf + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len > 0 && name == event->name) touched.push_back(name);
            if (event->len > 0 && std::string(event->name).ends_with("-gone"))
                touched.push_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    EXPECT_EQ(touched, std::vector<std::string>{});
    struct stat now {};
    ASSERT_EQ(::lstat(box.socket().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino);
}

// Sockets a killed copy left set aside under a `.tw…-gone` name are removed by the next start
// when they are this user's and nobody listens on them; anything else of that name stays.
TEST(BridgeSocketFile, AStartRemovesOnlyItsUsersStaleSocketsLeftAside) {
    Sandbox box;
    const fs::path folder = box.socket().parent_path();
    fs::create_directories(folder);
    const fs::path stale = folder / ".tw0000000a-gone", live = folder / ".tw0000000b-gone",
                   plain = folder / ".tw0000000c-gone", others = folder / ".tw0000000d-gone",
                   link = folder / ".tw0000000e-gone", named = folder / ".tw00a-gone",
                   stale_too = folder / ".twffffffff-gone";
    socket_at(stale, false);
    socket_at(stale_too, false);
    UniqueFd listening = socket_at(live, true);
    write_file(plain, "a note");
    socket_at(others, false);
    ASSERT_EQ(::lchown(others.c_str(), 65534, 65534), 0);
    fs::create_symlink(stale_too, link);
    socket_at(named, false);

    Program program(box, {"--autostart"});
    Page page(box.socket());
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << program.err();
    EXPECT_FALSE(present(stale));
    EXPECT_FALSE(present(stale_too));
    for (const fs::path& stays : {live, plain, others, link, named})
        EXPECT_TRUE(present(stays)) << stays.filename();
}

// A socket folder whose path leaves room for the socket's name but not for a `.tw…-gone` name
// beside it (16 bytes): a stale socket left aside there is removed by the next start all the
// same, and a live one of that name stays.
TEST(BridgeSocketFile, AStartRemovesAStaleSocketLeftAsideWhoseNameIsTooLongForAnAddress) {
    Sandbox box;
    const std::string root = box.root().string();
    ASSERT_LT(root.size(), size_t{90});
    const fs::path folder = root + "/" + std::string(100 - root.size() - 1, 'f');
    const fs::path socket = folder / "s.sock";  // 107 bytes: the longest path that fits
    ASSERT_EQ(socket.native().size(), size_t{107});
    fs::create_directories(folder);
    // Bound through the folder's descriptor: the names are too long for an address.
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto bound_in = [&](const std::string& name, bool listen) {
        return socket_at("/proc/self/fd/" + std::to_string(dir.get()) + "/" + name, listen);
    };
    bound_in(".tw0000000a-gone", false);
    UniqueFd listening = bound_in(".tw0000000b-gone", true);

    Program program(box, {"--autostart"}, "run", {"TWINSCOPE_BRIDGE_SOCKET=" + socket.string()});
    Page page(socket);
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << program.err();
    EXPECT_FALSE(present(folder / ".tw0000000a-gone"));
    EXPECT_TRUE(present(folder / ".tw0000000b-gone"));
}

}  // namespace
}  // namespace tw::test
