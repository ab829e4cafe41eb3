#include "lib/runtime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace tw::lib {

asio::thread_pool& runtime() {
    static asio::thread_pool* pool =
        new asio::thread_pool(std::max<size_t>(4, std::thread::hardware_concurrency()));
    return *pool;
}

OutsideCalls& outside_calls(std::string_view command) {
    static std::mutex mu;
    static auto* pools = new std::map<std::string, OutsideCalls*, std::less<>>();
    std::lock_guard lock(mu);
    auto it = pools->find(command);
    // A few at a time: each call waits a few seconds at most, and the rest queue, each page's
    // apart.
    if (it == pools->end()) it = pools->emplace(command, new OutsideCalls(4)).first;
    return *it->second;
}

void spawn_blocking(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        // Called from the event loop, which must go on; a command's dropped call is still
        // answered, by its reply on release.
        TW_LOG_ERROR("twinscope::lib::runtime", "failed to start a thread: {}", e.what());
    }
}

}  // namespace tw::lib
