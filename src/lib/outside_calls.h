// The calls of one command that wait on something outside the program (a server), on a few
// workers of their own. Calls wait in one queue per caller (the page they came from), callers
// take their turns one after the other, and no caller has more than all workers but one running:
// a page that sends many calls to a server that never answers cannot keep the calls of another
// page waiting behind its own. A call whose caller has gone before it started never runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tw::lib {

class OutsideCalls {
  public:
    // Who asked: a token that expires when the caller goes (a page's connection ends). Calls
    // without one share one caller, which never goes.
    using Caller = std::weak_ptr<const void>;

    // Starts `workers` threads (at least one). A pool that could start none drops every call
    // (and logs it).
    explicit OutsideCalls(size_t workers);
    // Drops the calls that have not started and waits for those that run.
    ~OutsideCalls();
    OutsideCalls(const OutsideCalls&) = delete;
    OutsideCalls& operator=(const OutsideCalls&) = delete;

    // Queues `work` for `caller`. Dropping a call destroys its work unrun, on one of the workers.
    void post(Caller caller, std::function<void()> work);

    // How many calls of one caller may run at once.
    size_t per_caller() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::lib
