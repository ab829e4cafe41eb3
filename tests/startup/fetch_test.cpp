// wt_fetch through the running program: the pages share a few workers for their fetches, and a
// page that leaves takes its fetches that have not started with it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loopback_http.h"
#include "running.h"

namespace tw::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFetchLimit = 5s;  // how long one fetch waits for its server

class Fetches : public Running {};

// Once, a page that sent many fetches to a server that never answers held every worker, so a
// later page's fetch waited behind all of them (minutes), and each of them still reached the
// server after the page had left. Now a page holds all the workers but one, and its calls that
// have not started when it leaves never run.
TEST_F(Fetches, APageHoldsNotEveryWorkerAndItsWaitingCallsGoWithIt) {
    SilentServer silent;
    AnsweringServer answering;
    start();
    {
        Page leaving(box_.socket());
        ASSERT_EQ(leaving.attach("analysis").value("attached", ""), "analysis");
        for (int id = 1; id <= 128; ++id)
            leaving.send(Json{{"id", id}, {"cmd", "wt_fetch"}, {"args", {{"url", silent.url()}}}});
        for (auto until = Clock::now() + 20s; silent.connections() == 0 && Clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(silent.connections(), 0u) << "the page's fetches never began";

        // Another page's fetch is answered long before any of those could end.
        const auto asked = Clock::now();
        EXPECT_EQ(call("wt_fetch", {{"url", answering.url()}}, 20s), (Json{{"ok", nullptr}}));
        EXPECT_LT(Clock::now() - asked, kFetchLimit / 2);
    }
    // A fetch a worker took just before the page left may reach the server a moment after: it
    // had started. Far less than the time a running fetch takes to end and free its worker.
    std::this_thread::sleep_for(1s);
    const size_t started = silent.connections();
    EXPECT_LT(started, 4u) << "the page held every worker";
    // Past the time its running fetches take to end, none of its other fetches has begun.
    std::this_thread::sleep_for(kFetchLimit + 2s);
    EXPECT_EQ(silent.connections(), started);
    EXPECT_EQ(call("wt_fetch", {{"url", answering.url()}}), (Json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace tw::test
