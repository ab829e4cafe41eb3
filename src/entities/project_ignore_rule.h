// Ignore rules: gitignore-style patterns of a project (one row of `project_ignore_rules` each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::entities {

struct ProjectIgnoreRule {
    int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    int64_t project_id = 0;
    std::string path;  // stored as given

    Json to_json() const;
};

namespace project_ignore_rule {

// The project's rules, newest created_at first.
Result<std::vector<ProjectIgnoreRule>> get_all_by_project_id(db::Executor ex, int64_t project_id);
// Exact, case-sensitive match on the path; the first one or none.
Result<std::optional<ProjectIgnoreRule>> get_by_project_id_and_path(db::Executor ex,
                                                                    int64_t project_id,
                                                                    const std::string& path);
Result<int64_t> create(db::Executor ex, int64_t project_id, const std::string& path,
                       const Clock& clock = system_clock());
// Deletes the listed rule ids, of whatever project; an empty list deletes nothing.
Status delete_by_ids(db::Executor ex, const std::vector<int64_t>& ids);
Status delete_by_project_id(db::Executor ex, int64_t project_id);

}  // namespace project_ignore_rule
}  // namespace tw::entities
