#include "shell/event_loop.h"

namespace tw::shell {

void EventLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(work));
    }
    cv_.notify_one();
}

int EventLoop::run() {
    std::unique_lock lock(mu_);
    loop_thread_ = std::this_thread::get_id();
    for (;;) {
        cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
        if (exit_code_) break;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // captured state dies outside the lock too
        lock.lock();
    }
    int code = *exit_code_;
    exit_code_.reset();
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
