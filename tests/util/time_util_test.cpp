/*
 * Formats one fixed instant under two TZ settings, each held by a scoped guard in its own block,
 * and checks that a manual clock moves by the amount advanced.
 */
#include "util/time_util.h"

#include <ctime>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tw {
namespace {

using ScopedTz = test::ScopedEnv;

TEST(TimeUtil, LocalFormsFollowTheTimeZone) {
    const TimePoint t = from_msec(1700000000123);  // 2023-11-14T22:13:20.123 UTC
    {
        ScopedTz tz("TZ", "UTC0");
        EXPECT_EQ(local_datetime(t), "2023-11-14 22:13:20");
        EXPECT_EQ(local_datetime_millis_z(t), "2023-11-14T22:13:20.123Z");
        EXPECT_EQ(local_utc_offset_seconds(t), 0);
    }
    {
        // POSIX counts offsets west of Greenwich, so -9 is nine hours ahead of UTC and 22:13:20
        // rolls over to 07:13:20 the next day.
        ScopedTz tz("TZ", "JST-9");
        EXPECT_EQ(local_datetime(t), "2023-11-15 07:13:20");
        EXPECT_EQ(local_datetime_millis_z(t), "2023-11-15T07:13:20.123Z");
        EXPECT_EQ(local_utc_offset_seconds(t), 9 * 3600);
    }
}

TEST(TimeUtil, FixedClockIsInjectable) {
    FixedClock clock(from_msec(0));
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(to_msec(clock.now()), 1500);
}

}  // namespace
}  // namespace tw
