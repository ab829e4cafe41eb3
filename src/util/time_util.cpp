/*
 * Converts between time points, epoch milliseconds and local-time text, with the text forms and
 * the UTC offset all resting on one broken-down local time.
 */
#include "util/time_util.h"

#include <ctime>

#include <fmt/format.h>

namespace tw {
namespace {

class SystemClock : public Clock {
  public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

std::tm local_tm(TimePoint t) {
    // Floors so that times before the epoch round down: -1 ms falls in second -1, not 0.
    std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

std::string format_local(TimePoint t, const char* strftime_format) {
    std::tm tm = local_tm(t);
    char buf[128];
    // A result that does not fit the buffer gives n = 0, hence an empty string.
    size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
    return std::string(buf, n);
}

std::string local_datetime(TimePoint t) {
    return format_local(t, "%Y-%m-%d %H:%M:%S");
}

std::string local_datetime_millis_z(TimePoint t) {
    auto ms = to_msec(t) % 1000;
    // The remainder keeps the sign: -1 becomes 999, matching the floored second.
    if (ms < 0) ms += 1000;
    return fmt::format("{}.{:03}Z", format_local(t, "%Y-%m-%dT%H:%M:%S"), ms);
}

int64_t to_msec(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint from_msec(int64_t msec) {
    return TimePoint(std::chrono::milliseconds(msec));
}

long local_utc_offset_seconds(TimePoint t) {
    // Includes daylight saving in force at t.
    return local_tm(t).tm_gmtoff;
}

}  // namespace tw
