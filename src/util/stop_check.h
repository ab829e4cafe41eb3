// What long work (a snapshot copy, its staging) asks between two steps: whether the one who
// started it no longer wants its result. Work in a lower layer takes this rather than reaching
// up to whoever decides.
#pragma once

namespace tw {

class StopCheck {
  public:
    virtual ~StopCheck() = default;
    // Asked once per file or folder: an answer must cost no more than an atomic load. Work may
    // ask from several threads at once.
    virtual bool stop_requested() const = 0;
};

// Never asks to stop: for work whose caller always wants it finished.
class NeverStop : public StopCheck {
  public:
    bool stop_requested() const override { return false; }
};

// A NeverStop that lives as long as the process.
inline const StopCheck& never_stop() {
    static const NeverStop never;
    return never;
}

}  // namespace tw
