// The one event emitter fake of the tests: keeps every event it is given, in order, and answers
// each delivery as told (a failing delivery shows that the code under test goes on).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/event_emitter.h"

namespace tw::test {

struct SentEvent {
    std::string how;  // "to", "from" or "all"
    std::string label;
    std::string event;
    Json payload;
};

class RecordingEmitter : public EventEmitter {
  public:
    // `delivery` is what every emit answers.
    explicit RecordingEmitter(Status delivery = {}) : delivery_(std::move(delivery)) {}

    Status emit_to(const std::string& label, const std::string& event, const Json& p) override {
        return add({"to", label, event, p});
    }
    Status emit_from(const std::string& label, const std::string& event, const Json& p) override {
        return add({"from", label, event, p});
    }
    Status emit_all(const std::string& event, const Json& p) override {
        return add({"all", "", event, p});
    }

    std::vector<SentEvent> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // The "id" of each payload, as progress events carry their texts.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& e : sent()) out.push_back(e.payload.at("id").get<std::string>());
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        sent_.clear();
    }

  private:
    Status add(SentEvent e) {
        std::lock_guard lock(mu_);
        sent_.push_back(std::move(e));
        return delivery_;
    }
    Status delivery_;
    mutable std::mutex mu_;
    std::vector<SentEvent> sent_;
};

}  // namespace tw::test
