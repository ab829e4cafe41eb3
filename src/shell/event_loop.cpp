/*
 * Hands work from any thread to the one inside run() through a queue guarded by mu_. push()
 * settles the standing of an item; run() tests it just before the work and keeps it in current_
 * meanwhile, so that work posted from within inherits it. The lock is released during both, so
 * either may call post() or quit().
 */
#include "shell/event_loop.h"

namespace tw::shell {

void EventLoop::post(std::function<void()> work) {
    push({std::move(work), nullptr});
}

void EventLoop::post_for(Standing standing, std::function<void()> work) {
    push({std::move(work), std::make_shared<const Standing>(std::move(standing))});
}

void EventLoop::push(Item item) {
    {
        std::lock_guard lock(mu_);
        // Posted by work done on someone's behalf: a later step of it, which stands as it does.
        if (loop_thread_ == std::this_thread::get_id() && current_) {
            if (!item.standing)
                item.standing = current_;
            else
                item.standing = std::make_shared<const Standing>(
                    [outer = current_, inner = std::move(item.standing)] {
                        // The outer check runs first; if it fails, the inner one is not called.
                        return (*outer)() && (*inner)();
                    });
        }
        queue_.push_back(std::move(item));
    }
    cv_.notify_one();
}

int EventLoop::run() {
    std::unique_lock lock(mu_);
    loop_thread_ = std::this_thread::get_id();
    for (;;) {
        cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
        // Quitting wins over queued work: with three items waiting, none of them starts.
        if (exit_code_) break;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (!item.standing || (*item.standing)()) {
            current_ = item.standing;
            item.work();
            current_.reset();
        }
        item = {};  // captured state dies outside the lock too
        lock.lock();
    }
    int code = *exit_code_;
    // Cleared so that a later run() waits for a new quit().
    exit_code_.reset();
    // Moved out to be destroyed after the unlock: a captured object whose destructor posts would
    // otherwise lock mu_ twice.
    auto dropped = std::move(queue_);
    queue_.clear();
    loop_thread_ = {};
    lock.unlock();
    dropped.clear();
    return code;
}

void EventLoop::quit(int code) {
    {
        std::lock_guard lock(mu_);
        // The first code stands: quit(1) followed by quit(0) makes run() return 1.
        if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
}

bool EventLoop::on_loop_thread() const {
    std::lock_guard lock(mu_);
    return loop_thread_ == std::this_thread::get_id();
}

bool EventLoop::running() const {
    std::lock_guard lock(mu_);
    return loop_thread_ != std::thread::id{};
}

}  // namespace tw::shell
