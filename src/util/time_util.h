// Wall-clock time: an injectable clock and the local-time text forms the database and the
// result files use.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tw {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The real wall clock.
const Clock& system_clock();

// A clock that stands still until told otherwise; for tests.
class FixedClock : public Clock {
  public:
    explicit FixedClock(TimePoint t) : t_(t) {}
    TimePoint now() const override {
        std::lock_guard lock(mu_);
        return t_;
    }
    void set(TimePoint t) {
        std::lock_guard lock(mu_);
        t_ = t;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        t_ += d;
    }

  private:
    mutable std::mutex mu_;
    TimePoint t_;
};

// strftime over local time (the process's time zone, TZ honoured).
std::string format_local(TimePoint t, const char* strftime_format);
// "%Y-%m-%d %H:%M:%S" in local time: the database's time stamps.
std::string local_datetime(TimePoint t);
// "%Y-%m-%dT%H:%M:%S.%3fZ" in local time with a literal "Z": the import's analysis times.
std::string local_datetime_millis_z(TimePoint t);
inline std::string now_local_datetime(const Clock& clock = system_clock()) {
    return local_datetime(clock.now());
}

int64_t to_msec(TimePoint t);
TimePoint from_msec(int64_t msec);
// The local UTC offset in seconds at t (east positive).
long local_utc_offset_seconds(TimePoint t);

}  // namespace tw
