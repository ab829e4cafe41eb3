#include "lib/outside_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::lib {
namespace {

using namespace std::chrono_literals;

// Calls that wait until the test lets them end, and what ran.
class Gate {
  public:
    // A call of `who` that records its start and waits for open().
    std::function<void()> call(std::string who) {
        return [this, who] {
            std::unique_lock lock(mu_);
            started_.push_back(who);
            ++running_[who];
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --running_[who];
        };
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `n` calls have started; false when they do not within a while.
    bool wait_started(size_t n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mu_);
        return started_;
    }
    int running(const std::string& who) {
        std::lock_guard lock(mu_);
        return running_[who];
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> started_;
    std::map<std::string, int> running_;
};

// A page that sent more calls than there are workers leaves one worker free for another page.
TEST(OutsideCalls, NoCallerHoldsEveryWorker) {
    Gate gate;
    auto a = std::make_shared<int>(), b = std::make_shared<int>();
    {
        OutsideCalls calls(3);
        EXPECT_EQ(calls.per_caller(), 2u);
        for (int i = 0; i < 6; ++i) calls.post(a, gate.call("a"));
        ASSERT_TRUE(gate.wait_started(2));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(gate.running("a"), 2);  // the third worker waits for another caller

        for (int i = 0; i < 3; ++i) calls.post(b, gate.call("b"));
        ASSERT_TRUE(gate.wait_started(3));
        EXPECT_EQ(gate.started().back(), "b");
        gate.open();
        EXPECT_TRUE(gate.wait_started(9));
    }
}

// A caller that has gone has its calls that had not started dropped unrun (and so destroyed,
// which answers their replies); those that had started end as they would. Calls that name no
// caller are never dropped.
TEST(OutsideCalls, CallsOfACallerThatHasGoneAreDroppedUnstarted) {
    Gate gate;
    auto page = std::make_shared<int>();
    auto dropped = std::make_shared<int>();  // held by every call of the page
    std::vector<std::string> nameless;
    {
        OutsideCalls calls(3);
        for (int i = 0; i < 10; ++i)
            calls.post(page, [run = gate.call("page"), dropped] { run(); });
        ASSERT_TRUE(gate.wait_started(2));
        page.reset();
        for (int i = 0; i < 4; ++i) calls.post({}, gate.call("nameless"));
        ASSERT_TRUE(gate.wait_started(3));
        gate.open();
        ASSERT_TRUE(gate.wait_started(6));
        for (auto until = std::chrono::steady_clock::now() + 10s;
             dropped.use_count() > 1 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(dropped.use_count(), 1) << "a call of the gone page is still held";
    }
    const auto order = gate.started();
    EXPECT_EQ(std::count(order.begin(), order.end(), "page"), 2);
    EXPECT_EQ(std::count(order.begin(), order.end(), "nameless"), 4);
}

}  // namespace
}  // namespace tw::lib
