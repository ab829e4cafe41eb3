#include "lib/runtime.h"

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/command_invocation.h"

namespace tw::lib {
namespace {

// The process's mapped size in bytes, from /proc.
size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

// Hands a call's reply to a new thread while no thread can be started (no room for its stack),
// then ends the process normally.
[[maybe_unused]] void spawn_without_room() {
    CommandReply reply([](bool ok, Json value) {
        std::fprintf(stderr, "answered %d %s\n", ok, value.get<std::string>().c_str());
    });
    const rlim_t limit = mapped_bytes() + (1u << 20);  // far below a thread stack
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
    spawn_blocking([reply = std::move(reply)] { reply.ok(nullptr); });
    std::_Exit(0);
}

// When no thread can be started, the event loop that hands over a blocking command must survive,
// and the dropped call must still be answered.
TEST(SpawnBlocking, ANewThreadThatCannotStartDropsTheWorkWithoutEndingTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs fresh mappings of its own";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(spawn_without_room(), ::testing::ExitedWithCode(0),
                "answered 0 command ended without a reply");
#endif
}

}  // namespace
}  // namespace tw::lib
