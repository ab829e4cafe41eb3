// Clone marks and comments. A toggle and the comment upsert read, then write: each runs in one
// write transaction, so that two calls at once neither answer a value the call did not write
// nor insert two comments for one group.
#include "command/duplicate_code/duplicate_code.h"
#include "entities/duplicate_code.h"

namespace tw::command::duplicate_code {
namespace {

namespace ent = tw::entities;

using Flip = Status (*)(db::Executor, int64_t);

// Flips one mark and reads the row back in the same transaction; answers the new value.
Result<Json> toggle(const db::DbPool& pool, int64_t id, Flip flip, bool ent::DuplicateCode::*mark) {
    TW_ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(pool));
    TW_TRY(flip(tx, id));
    // An unknown id changed nothing and fails here with the not-found text.
    TW_ASSIGN_OR_RETURN(auto row, ent::duplicate_code::get_one(tx, id));
    TW_TRY(tx.commit());
    return Json(row.*mark);
}

}  // namespace

Result<Json> delete_duplicate_code(const db::DbPool& pool, int64_t id) {
    TW_TRY(ent::duplicate_code::soft_delete(pool, id));
    return Json(id);
}

Result<Json> toggle_watched_duplicate_code(const db::DbPool& pool, int64_t id) {
    return toggle(pool, id, ent::duplicate_code::toggle_watched, &ent::DuplicateCode::watched);
}

Result<Json> toggle_confirmed_duplicate_code(const db::DbPool& pool, int64_t id) {
    return toggle(pool, id, ent::duplicate_code::toggle_confirmed, &ent::DuplicateCode::confirmed);
}

Result<Json> viewed_duplicate_code(const db::DbPool& pool, int64_t id) {
    // Opening a detail window must not fail on its bookkeeping; the page only logs errors here.
    (void)ent::duplicate_code::set_viewed(pool, id);
    return Json(id);
}

Result<Json> upsert_duplicate_code_comment(const db::DbPool& pool, int64_t id,
                                           const std::optional<std::string>& comment,
                                           const Clock& clock) {
    TW_ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(pool));
    // The row's project and group key the comment, which outlives the row itself.
    TW_ASSIGN_OR_RETURN(auto row, ent::duplicate_code::get_one(tx, id));
    TW_TRY(ent::duplicate_code::upsert_comment(tx, row.project_id, row.tw_id, comment.value_or(""),
                                               clock));
    TW_TRY(tx.commit());
    return Json(nullptr);
}

}  // namespace tw::command::duplicate_code
