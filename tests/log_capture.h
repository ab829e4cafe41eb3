// One logger for tests: keeps every record written while it is installed.
// Records live in shared state so a thread still logging past the end of the scope writes safely.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace tw::test {

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
  public:
    LogCapture() : state_(std::make_shared<State>()) {
        log::install({[](log::Level, std::string_view) { return true; },
                      [state = state_](const log::Record& r) {
                          std::lock_guard lock(state->mu);
                          state->lines.push_back({r.level, std::string(r.target), r.message});
                      },
                      {}});
    }
    ~LogCapture() { log::uninstall(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> records() const {
        std::lock_guard lock(state_->mu);
        return state_->lines;
    }
    std::vector<LogLine> at(log::Level level) const {
        std::vector<LogLine> out;
        for (auto& l : records())
            if (l.level == level) out.push_back(std::move(l));
        return out;
    }
    std::vector<std::string> errors() const { return messages_at(log::Level::Error); }
    std::vector<std::string> messages_at(log::Level level) const {
        std::vector<std::string> out;
        for (auto& l : at(level)) out.push_back(std::move(l.message));
        return out;
    }
    // Every message, or only those of one target, in the order written.
    std::vector<std::string> messages(std::string_view target = {}) const {
        std::vector<std::string> out;
        for (auto& l : records())
            if (target.empty() || l.target == target) out.push_back(std::move(l.message));
        return out;
    }
    // The messages at that level which contain the text.
    std::vector<std::string> find(log::Level level, std::string_view text) const {
        std::vector<std::string> out;
        for (auto& m : messages_at(level))
            if (m.find(text) != std::string::npos) out.push_back(std::move(m));
        return out;
    }

  private:
    struct State {
        std::mutex mu;
        std::vector<LogLine> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tw::test
