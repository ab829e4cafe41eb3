#include "lib/outside_calls.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.h"

namespace tw::lib {
namespace {

constexpr const char* kTarget = "twinscope::lib::outside_calls";

using Caller = OutsideCalls::Caller;
using Work = std::function<void()>;

// A token that was never set is no caller that can go; one that was set and has expired is.
bool has_gone(const Caller& caller) {
    const bool none = !caller.owner_before(Caller()) && !Caller().owner_before(caller);
    return !none && caller.expired();
}

struct Queue {
    std::deque<Work> waiting;
    size_t running = 0;
};

struct Started {
    Caller caller;
    Work work;
};

}  // namespace

struct OutsideCalls::Impl {
    explicit Impl(size_t workers) : cap(std::max<size_t>(1, workers - 1)) {}

    // The next call to start: that of the first caller after the one served last that has one
    // waiting and room to run it. Calls of callers that have gone go to `dropped`.
    std::optional<Started> take_locked(std::vector<Work>& dropped) {
        for (auto it = queues.begin(); it != queues.end();) {
            if (has_gone(it->first)) {
                for (auto& w : it->second.waiting) dropped.push_back(std::move(w));
                it->second.waiting.clear();
            }
            if (it->second.waiting.empty() && it->second.running == 0)
                it = queues.erase(it);
            else
                ++it;
        }
        auto it = queues.upper_bound(last_served);
        for (size_t n = 0; n < queues.size(); ++n, ++it) {
            if (it == queues.end()) it = queues.begin();
            Queue& q = it->second;
            if (q.waiting.empty() || q.running >= cap) continue;
            Started next{it->first, std::move(q.waiting.front())};
            q.waiting.pop_front();
            ++q.running;
            last_served = it->first;
            return next;
        }
        return std::nullopt;
    }

    void ended_locked(const Caller& caller) {
        auto it = queues.find(caller);
        if (it == queues.end()) return;
        --it->second.running;
        if (it->second.waiting.empty() && it->second.running == 0) queues.erase(it);
    }

    void serve() {
        for (;;) {
            std::vector<Work> dropped;
            std::optional<Started> next;
            {
                std::unique_lock lock(mu);
                ready.wait(lock, [&] {
                    if (stopping) return true;
                    next = take_locked(dropped);
                    return next.has_value() || !dropped.empty();
                });
                if (stopping) return;
            }
            dropped.clear();  // outside the lock: a dropped call's work may answer its reply
            if (!next) continue;
            next->work();
            next->work = nullptr;
            std::lock_guard lock(mu);
            ended_locked(next->caller);
            // This worker takes the call that may now start; the others have nothing new.
        }
    }

    const size_t cap;
    std::mutex mu;
    std::condition_variable ready;
    bool stopping = false;
    std::map<Caller, Queue, std::owner_less<Caller>> queues;
    Caller last_served;
    std::vector<std::thread> threads;
};

OutsideCalls::OutsideCalls(size_t workers) : impl_(std::make_unique<Impl>(workers)) {
    for (size_t i = 0; i < std::max<size_t>(1, workers); ++i) {
        try {
            impl_->threads.emplace_back([impl = impl_.get()] { impl->serve(); });
        } catch (const std::system_error& e) {
            TW_LOG_ERROR(kTarget, "failed to start a thread: {}", e.what());
            break;
        }
    }
}

OutsideCalls::~OutsideCalls() {
    std::map<Caller, Queue, std::owner_less<Caller>> left;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        left.swap(impl_->queues);
    }
    impl_->ready.notify_all();
    for (auto& t : impl_->threads) t.join();
}

void OutsideCalls::post(Caller caller, std::function<void()> work) {
    if (impl_->threads.empty()) {
        // Its reply is answered when the work is dropped here.
        TW_LOG_ERROR(kTarget, "dropped a call: no worker could be started");
        return;
    }
    {
        std::lock_guard lock(impl_->mu);
        impl_->queues[caller].waiting.push_back(std::move(work));
    }
    impl_->ready.notify_one();
}

size_t OutsideCalls::per_caller() const {
    return impl_->cap;
}

}  // namespace tw::lib
