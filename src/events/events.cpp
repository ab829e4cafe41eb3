/*
 * Turns the payload records into the JSON objects the pages receive, and builds the callback that
 * forwards log lines to them.
 */
#include "events/events.h"

namespace tw::events {

Json to_json(const PageNamePayload& p) {
    return Json{{"pageName", p.page_name}};
}

Json to_json(const IdPayload& p) {
    return Json{{"id", p.id}};
}

Json to_json(const RecordPayload& p) {
    return Json{{"level", p.level}, {"message", p.message}};
}

Json to_json(const ImportResult& p) {
    return Json{
        {"analysis_status", p.analysis_status}, {"mod_cnt", p.mod_cnt}, {"new_cnt", p.new_cnt}};
}

std::function<void(const std::string&, int)> log_record_sender(
    std::weak_ptr<EventEmitter> emitter) {
    // Holding only a weak pointer, the callback doesn't keep the emitter alive; once it is gone,
    // lines are dropped.
    return [emitter = std::move(emitter)](const std::string& line, int level) {
        if (auto target = emitter.lock())
            (void)target->emit_all(kLogRecord, to_json(RecordPayload{line, level}));
    };
}

}  // namespace tw::events
