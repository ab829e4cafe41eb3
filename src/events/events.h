// The events the native side sends to the pages: their names and payload records. Delivery
// goes through tw::EventEmitter (to one window, from a window, to all windows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/event_emitter.h"
#include "util/json_util.h"

namespace tw::events {

// Names, with the way each is delivered.
inline constexpr const char* kUsageSituation = "usageSituation";    // to "main"
inline constexpr const char* kProjectSettings = "projectSettings";  // from "main"
inline constexpr const char* kImport = "import";                    // from "main"
inline constexpr const char* kOpenJsonDir = "openJsonDir";          // from "main"
inline constexpr const char* kLanguage = "language";                // from "main"
inline constexpr const char* kOpenUrl = "openUrl";                  // from "main"
inline constexpr const char* kNavigate = "navigate";                // from "main"
inline constexpr const char* kLogRecord = "log://log";              // to all
inline constexpr const char* kStartAnalysis = "startAnalysis";      // from the run's window
inline constexpr const char* kUpdateAnalysis = "updateAnalysis";    // from the run's window
inline constexpr const char* kNotifyAnalysisProgress = "notifyAnalysisProgress";    // to all
inline constexpr const char* kFinishAnalysisOnSuccess = "finishAnalysisOnSuccess";  // from run's
inline constexpr const char* kFinishAnalysisOnSkip = "finishAnalysisOnSkip";        // from run's
inline constexpr const char* kFinishAnalysisOnError = "finishAnalysisOnError";      // from run's
inline constexpr const char* kFinishAnalysisOnStart = "finishAnalysisOnStart";      // from invoker

// {"pageName": ...}
struct PageNamePayload {
    std::string page_name;
};
// {"id": ...}
struct IdPayload {
    std::string id;
};
// {"level": 6 - record level, "message": the whole log line}
struct RecordPayload {
    std::string message;
    int level;
};
// {"analysis_status": ..., "mod_cnt": n, "new_cnt": n}
struct ImportResult {
    std::string analysis_status;
    int32_t new_cnt = 0;
    int32_t mod_cnt = 0;
    bool operator==(const ImportResult&) const = default;
};

Json to_json(const PageNamePayload& p);
Json to_json(const IdPayload& p);
Json to_json(const RecordPayload& p);
Json to_json(const ImportResult& p);

// The logger's window output: each line goes to every window of `emitter` as "log://log" while
// the emitter lives.
std::function<void(const std::string& line, int level)> log_record_sender(
    std::weak_ptr<EventEmitter> emitter);

}  // namespace tw::events
