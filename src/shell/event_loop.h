// The main-thread event loop: runs work posted from any thread, one item at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tw::shell {

class EventLoop {
  public:
    // Queues work for the loop; safe from any thread, never blocks on the work itself.
    void post(std::function<void()> work);
    // Runs posted work on the calling thread until quit() (also one that came before run());
    // returns its code. Work still queued at quit is dropped.
    int run();
    void quit(int code);
    bool on_loop_thread() const;
    // Whether run() serves the loop now.
    bool running() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::optional<int> exit_code_;
    std::thread::id loop_thread_;
};

}  // namespace tw::shell
