/*
 * Turns event payloads into JSON objects field by field; only page_name changes its key, to
 * "pageName", while the import counts keep their underscores.
 */
#include "lib/events.h"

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

}  // namespace tw::events
