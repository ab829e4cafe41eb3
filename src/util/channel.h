// A small unbounded channel between threads: any number of senders, one receiver.
// Sending never blocks and fails only once the receiver is gone; receiving blocks until a value
// arrives or every sender is gone. Used for the result of an analysis run and for the shutdown
// message of the application manager's watchdog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/result.h"

namespace tw {

inline constexpr const char* kChannelClosedOnSend = "sending on a closed channel";
inline constexpr const char* kChannelClosedOnReceive = "receiving on a closed channel";

namespace channel_detail {

template <class T>
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { drop(); }

    // Queues the value; fails with kChannelClosedOnSend when the receiver is gone.
    Status send(T value) const {
        if (!state_) return Error(kChannelClosedOnSend);
        {
            std::lock_guard lock(state_->mu);
            if (!state_->receiver_alive) return Error(kChannelClosedOnSend);
            state_->queue.push_back(std::move(value));
        }
        state_->cv.notify_one();
        return {};
    }
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {
        add_sender();
    }
    void add_sender() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            --state_->senders;
        }
        state_->cv.notify_all();
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Blocks until a value arrives; fails with kChannelClosedOnReceive once the queue is empty
    // and every sender is gone.
    Result<T> recv() {
        if (!state_) return Error(kChannelClosedOnReceive);
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }
    // As recv, but gives up after `timeout` with nothing (no value, no error).
    std::optional<Result<T>> recv_for(std::chrono::milliseconds timeout) {
        if (!state_) return Result<T>(Error(kChannelClosedOnReceive));
        std::unique_lock lock(state_->mu);
        bool ready = state_->cv.wait_for(
            lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!ready) return std::nullopt;
        return pop_locked();
    }
    // A value when one is queued; nothing otherwise, also when every sender is gone.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mu);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }
    // Drops the receiving end: later sends fail, queued values are discarded.
    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mu);
            state->receiver_alive = false;
            dropped.swap(state->queue);
        }
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}

    Result<T> pop_locked() {
        if (state_->queue.empty()) return Error(kChannelClosedOnReceive);
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tw
