// A stop check that lets a chosen number of asks through and asks to stop from then on, so that
// a test can stop long work at a step of its choosing.
#pragma once

#include <atomic>

#include "util/stop_check.h"

namespace tw::test {

class StopAfter : public StopCheck {
  public:
    explicit StopAfter(int allowed) : allowed_(allowed) {}
    bool stop_requested() const override { return asks_.fetch_add(1) >= allowed_; }
    int asks() const { return asks_.load(); }

  private:
    int allowed_;
    mutable std::atomic<int> asks_{0};
};

}  // namespace tw::test
