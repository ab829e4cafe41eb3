// The main-thread event loop: runs work posted from any thread, one item at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tw::shell {

class EventLoop {
  public:
    // Whether the one on whose behalf work was posted still has a say when the loop reaches it.
    using Standing = std::function<bool()>;

    // Queues work for the loop; safe from any thread, never blocks on the work itself.
    void post(std::function<void()> work);
    // Queues work done on someone's behalf (a page's line): it is carried out only if `standing`
    // holds when the loop reaches it, and what it posts from the loop (its later steps, a focus
    // change's events) is checked the same way when the loop reaches that. Decided on the loop,
    // the check and whatever takes the say away (posted too) cannot cross.
    void post_for(Standing standing, std::function<void()> work);
    // Runs posted work on the calling thread until quit() (also one that came before run());
    // returns its code. Work still queued at quit is dropped.
    int run();
    void quit(int code);
    bool on_loop_thread() const;
    // Whether run() serves the loop now.
    bool running() const;

  private:
    struct Item {
        std::function<void()> work;
        std::shared_ptr<const Standing> standing;  // none: always carried out
    };
    void push(Item item);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::optional<int> exit_code_;
    std::thread::id loop_thread_;
    std::shared_ptr<const Standing> current_;  // loop thread only: of the work running now
};

}  // namespace tw::shell
