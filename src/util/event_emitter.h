// Where the native side's events go. The shell layer implements it over its windows; code that
// only reports progress takes an EventEmitter so that it can be tested with a recording fake.
#pragma once

#include <string>

#include "util/json_util.h"
#include "util/result.h"

namespace tw {

class EventEmitter {
  public:
    virtual ~EventEmitter() = default;
    // To every page of one window.
    virtual Status emit_to(const std::string& window_label, const std::string& event,
                           const Json& payload) = 0;
    // From a window: delivered to every window, as the shell's window-level emit does.
    virtual Status emit_from(const std::string& window_label, const std::string& event,
                             const Json& payload) = 0;
    // To every window of the application.
    virtual Status emit_all(const std::string& event, const Json& payload) = 0;
};

// Delivers nothing: for work that reports progress when nobody listens.
class NullEmitter : public EventEmitter {
  public:
    Status emit_to(const std::string&, const std::string&, const Json&) override { return {}; }
    Status emit_from(const std::string&, const std::string&, const Json&) override { return {}; }
    Status emit_all(const std::string&, const Json&) override { return {}; }
};

}  // namespace tw
