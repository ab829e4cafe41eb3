// Wall time of the benchmarks, on the monotonic clock.
#pragma once

#include <chrono>

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
