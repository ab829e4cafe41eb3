/*
 * Exercises the channel a run waits on, the arithmetic that decides when a run has gone silent,
 * and the registry that joins the two, without a window. A registered entry holds the sending half
 * of a channel while the test keeps the receiving half, as the waiting run would. What the
 * registry does to a run therefore shows as a signal or as a closed channel on that receiver.
 * Times are passed in or come from a clock set by hand, so the ten-minute limit is tested without
 * waiting.
 */
#include "analysis/analysis_manager.h"

#include <thread>

#include <gtest/gtest.h>

namespace tw::analysis {
namespace {

using namespace std::chrono_literals;

// Counts from the clock's epoch, so that the cases can state times as plain milliseconds.
PingTime at(std::chrono::milliseconds ms) {
    return PingTime{} + ms;
}

// Callers move their sender in, so the entry holds the last one. A copy left in the test would
// keep the channel open after the entry is gone.
AnalysisInfo info_with(SignalSender sender, std::string target = "/work/proj") {
    AnalysisInfo info;
    info.env.target = std::move(target);
    info.sender = std::move(sender);
    return info;
}

TEST(ResultChannel, ReceivesAcrossThreadsInOrder) {
    auto [tx, rx] = make_channel<int>();
    // The thread works on its own copy of the sender. The original lives to the end of the test,
    // so the channel does not close when the thread finishes.
    std::thread producer([tx = tx] {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).ok());
    });
    for (int i = 0; i < 3; ++i) {
        auto got = rx.recv();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, i);
    }
    producer.join();
}

TEST(ResultChannel, EndsOnEitherSideGone) {
    {
        auto [tx, rx] = make_channel<int>();
        // The value is queued before the block below destroys the last sender, so the receiver
        // must see 7 first and the closed channel second.
        ASSERT_TRUE(tx.send(7).ok());
        { auto drop = std::move(tx); }
        EXPECT_EQ(*rx.recv(), 7);  // queued values survive the last sender
        auto closed = rx.recv();
        ASSERT_FALSE(closed.ok());
        EXPECT_EQ(closed.error().message(), kChannelClosedOnReceive);
    }
    {
        auto [tx, rx] = make_channel<int>();
        // A default-made sender belongs to no channel and has to count as closed, which is checked
        // at the end of this block.
        SignalSender unused;
        rx.close();
        auto sent = tx.send(1);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message(), kChannelClosedOnSend);
        EXPECT_TRUE(unused.is_closed());
    }
    {
        auto [tx, rx] = make_channel<int>();
        // The empty optional says that nothing has arrived; a value or an error would come as a
        // result inside it.
        EXPECT_FALSE(rx.recv_for(1ms).has_value());  // nothing yet, sender alive
        EXPECT_FALSE(rx.try_recv().has_value());
    }
}

// Both times are cut to whole seconds before the subtraction. From 10.9 s to 610.1 s gives 610 -
// 10 = 600, which is silent although only 599.2 s passed; from 10.1 s to 609.9 s gives 609 - 10 =
// 599, which is not, although 599.8 s passed.
TEST(AnalysisSilence, CountsWholeSeconds) {
    struct Case {
        std::chrono::milliseconds last, now;
        int64_t silence;
        bool silent;
    } cases[] = {
        {0ms, 599'999ms, 599, false},
        {0ms, 600'000ms, 600, true},
        {10'900ms, 610'100ms, 600, true},  // fractions dropped before subtracting
        {10'100ms, 609'900ms, 599, false},
        {700'000ms, 100'000ms, -600, false},  // a life sign in the future is never silent
    };
    for (const auto& c : cases) {
        int64_t s = silence_secs(at(c.last), at(c.now));
        EXPECT_EQ(s, c.silence) << c.last.count() << " -> " << c.now.count();
        EXPECT_EQ(is_silent(s), c.silent) << c.last.count() << " -> " << c.now.count();
    }
}

// The texts differ in their brackets and in the final full stop, so they are compared whole. An
// operation on an unknown id must not create an entry either, hence the size check at the end.
TEST(AnalysisRegistry, UnknownRunIsRefusedWithEachOperationsText) {
    AnalysisRegistry registry;
    auto sent = registry.send_analysis_signal("r1", AnalysisSignal::exit("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "key[r1] not found in analysis_info");
    auto pinged = registry.record_ping("r1");
    ASSERT_FALSE(pinged.ok());
    EXPECT_EQ(pinged.error().message(), "key r1 not found in analysis info map");
    auto env = registry.get_env("r1");
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().message(), "key r1 not found in analysis info map.");
    auto taken = registry.take("r1");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(), "key r1 not found in analysis info map.");
    EXPECT_EQ(registry.size(), 0u);
}

TEST(AnalysisRegistry, SignalsReachTheWaitingRunWhichActsOnTheFirst) {
    AnalysisRegistry registry;
    auto [tx, rx] = make_channel<AnalysisSignal>();
    registry.lock().register_run("r1", info_with(std::move(tx)));

    // Both signals come from one thread, so their order is fixed, and the first receive must yield
    // "done" whether or not the second has been sent by then.
    std::thread engine([&] {
        EXPECT_TRUE(registry.send_analysis_signal("r1", AnalysisSignal::exit("done")).ok());
        EXPECT_TRUE(registry.send_analysis_signal("r1", AnalysisSignal::exit("CLI_FINISHED")).ok());
    });
    auto first = rx.recv();
    // Joined before the first ASSERT, since leaving the test with a joinable thread would end the
    // process.
    engine.join();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, AnalysisSignal::exit("done"));
    EXPECT_EQ(registry.size(), 1u);  // signalling leaves the entry in place

    // The run has stopped listening: later signals are dropped without an error.
    rx.close();
    EXPECT_TRUE(registry.send_analysis_signal("r1", AnalysisSignal::abort("late")).ok());
}

TEST(AnalysisRegistry, ReRegisteringAnIdReplacesTheEntryAndClosesTheOldChannel) {
    AnalysisRegistry registry;
    auto [old_tx, old_rx] = make_channel<AnalysisSignal>();
    auto [new_tx, new_rx] = make_channel<AnalysisSignal>();
    registry.lock().register_run("r1", info_with(std::move(old_tx), "/old"));
    // Replacing the entry destroys the old sender, the last one of its channel. That is why the
    // receive below returns an error and does not block.
    registry.lock().register_run("r1", info_with(std::move(new_tx), "/new"));

    auto old_result = old_rx.recv();
    ASSERT_FALSE(old_result.ok());
    EXPECT_EQ(old_result.error().message(), kChannelClosedOnReceive);
    EXPECT_EQ(registry.get_env("r1")->target, "/new");
    EXPECT_EQ(registry.size(), 1u);
}

// Once every run is ended, a run that registers later finds its wait ended too, so that it
// never waits for an engine nobody can send.
TEST(AnalysisRegistry, EndingAllRunsEndsTheWaitingAndTheLaterOnes) {
    AnalysisRegistry registry;
    auto [waiting_tx, waiting_rx] = make_channel<AnalysisSignal>();
    registry.lock().register_run("r1", info_with(std::move(waiting_tx)));
    EXPECT_FALSE(registry.runs_ended());
    EXPECT_EQ(registry.ended_text(), std::nullopt);
    registry.end_all_runs("closed");
    // What a run still copying asks.
    EXPECT_TRUE(registry.runs_ended());
    EXPECT_EQ(registry.ended_text(), "closed");
    auto [late_tx, late_rx] = make_channel<AnalysisSignal>();
    // This run registers after the end was declared, so its abort has to come from the
    // registration itself; r1 gets its abort from end_all_runs.
    registry.lock().register_run("r2", info_with(std::move(late_tx)));
    for (auto* rx : {&waiting_rx, &late_rx}) {
        auto signal = rx->recv();
        ASSERT_TRUE(signal.ok());
        EXPECT_EQ(*signal, AnalysisSignal::abort("closed"));
    }
}

TEST(AnalysisRegistry, PingAndRegistrationStampTheClocksTime) {
    ManualPingClock clock(at(5'000ms));
    AnalysisRegistry registry(clock);
    auto [tx, rx] = make_channel<AnalysisSignal>();
    AnalysisInfo info = info_with(std::move(tx));
    info.last_ping = at(0ms);  // ignored: registration counts as a life sign
    registry.lock().register_run("r1", std::move(info));
    EXPECT_EQ(registry.lock()->analysis_info.at("r1").last_ping, at(5'000ms));

    // A minute later on the clock, so a ping that failed to stamp the entry would leave 5 s
    // behind.
    clock.set(at(65'000ms));
    ASSERT_TRUE(registry.record_ping("r1").ok());
    EXPECT_EQ(registry.lock()->analysis_info.at("r1").last_ping, at(65'000ms));
}

TEST(AnalysisRegistry, TakeRemovesTheRunAndGetEnvCopies) {
    AnalysisRegistry registry;
    auto [tx, rx] = make_channel<AnalysisSignal>();
    AnalysisInfo info = info_with(std::move(tx));
    info.args.logfile = "/logs/run.log";
    registry.lock().register_run("r1", std::move(info));

    auto first = registry.get_env("r1");
    // The second read must equal the first, which fails if reading moved the settings out of the
    // entry.
    auto second = registry.get_env("r1");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(*first, *second);

    // take hands over the whole entry, so the arguments come out along with the settings.
    auto taken = registry.take("r1");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->args.logfile, "/logs/run.log");
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(registry.get_env("r1").ok());
}

// Unlike every other object the program sends, the record keeps the order of its fields.
TEST(AnalysisEnvJson, KeysAreCamelCaseInTheRecordsOrderWithFloatsKeepingAFraction) {
    AnalysisEnv env;
    env.cpd_notification_threshold = 22;
    env.cpd_notification_max_cnt = 1000;
    env.target = "/work/proj";
    OrderedJson j = to_json(env);
    EXPECT_EQ(j.size(), 27u);
    std::string text = dump_json(j);
    // The threshold was assigned the integer 22 and must still be written as 22.0, while the count
    // is followed directly by a comma and so has no fraction.
    EXPECT_NE(text.find("\"cpdNotificationThreshold\":22.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"cpdNotificationMaxCnt\":1000,"), std::string::npos) << text;
    // rfind from position 0 can match only at the start, which makes this a test of the prefix.
    EXPECT_EQ(text.rfind("{\"dbProjectId\":0,\"dbHistoryId\":0,\"isCli\":false,", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(",\"targetCommitBranch\":\"\",\"disableOneSideMod\":false}"))
        << text;
}

}  // namespace
}  // namespace tw::analysis
