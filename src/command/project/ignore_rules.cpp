// Commands on single ignore rules of a project.
#include "command/error_reply.h"
#include "command/project/project.h"
#include "entities/project_ignore_rule.h"

namespace tw::command::project {
namespace {

namespace ent = tw::entities;

}  // namespace

Result<Json> get_project_ignore_rules(const db::DbPool& pool, int64_t project_id) {
    auto rules = ent::project_ignore_rule::get_all_by_project_id(pool, project_id);
    if (!rules.ok()) return std::move(rules).error();
    Json out = Json::array();
    for (const auto& r : *rules) out.push_back(r.to_json());
    return out;
}

Result<Json> register_project_ignore_rule(const db::DbPool& pool, int64_t project_id,
                                          const std::string& path) {
    // This command composes its whole reply text, so it prefixes its own database errors.
    // The check and the insert share one write transaction, so two requests cannot both add it.
    auto tx = db::Transaction::begin(pool);
    if (!tx.ok()) return error_reply(tx.error());
    auto existing = ent::project_ignore_rule::get_by_project_id_and_path(*tx, project_id, path);
    if (!existing.ok()) return error_reply(existing.error());
    if (*existing) return Error("The project ignore rule already exists");
    auto id = ent::project_ignore_rule::create(*tx, project_id, path);
    if (!id.ok()) return error_reply(id.error());
    if (auto st = tx->commit(); !st.ok()) return error_reply(st.error());
    return Json(*id);
}

Result<Json> delete_project_ignore_rule(const db::DbPool& pool, const std::vector<int64_t>& ids) {
    if (auto st = ent::project_ignore_rule::delete_by_ids(pool, ids); !st.ok()) {
        return std::move(st).error();
    }
    return Json(nullptr);
}

}  // namespace tw::command::project
