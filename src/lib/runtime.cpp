#include "lib/runtime.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace tw::lib {

asio::thread_pool& runtime() {
    static asio::thread_pool* pool =
        new asio::thread_pool(std::max<size_t>(4, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn_blocking(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

}  // namespace tw::lib
