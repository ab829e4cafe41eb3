// Rows for the entity tests, written straight into a migrated database.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "database/db_test_util.h"
#include "entities/duplicate_code.h"
#include "entities/project.h"

namespace tw::test {

// Takes the year and month as people write them and shifts them for std::tm: 2024 and 5 become 124
// and 4. mktime then reads the whole as local time.
inline TimePoint local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Negative lets mktime find out whether daylight saving applies on that date; 0 would claim
    // standard time and put summer times an hour off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline int64_t make_project(const db::DbPool& pool, const std::string& path = "/src/p") {
    entities::NewProject p;
    p.name = "p";
    p.original_directory_path = path;
    p.directory_path = path;
    return entities::project::create(pool, p).value();
}

// Only fills the struct; the caller inserts it. tw_id also names the JSON file, so "k1" gives
// "/out/k1.json".
inline entities::NewDuplicateCode clone_row(int64_t project_id, const std::string& tw_id) {
    entities::NewDuplicateCode d;
    d.created_at = d.updated_at = "2024-05-01 10:00:00";
    d.analyzed_at = "2024-05-01T10:00:00.000Z";
    d.max_not_first_new_at = "2024-05-01 09:00:00";
    d.project_id = project_id;
    d.project_analysis_history_id = 1;
    d.tw_id = tw_id;
    d.json_filepath = "/out/" + tw_id + ".json";
    d.issue_level = 1;
    d.pickup_point = 10;
    d.pickup_point_level = "high";
    d.similar_statements = 5;
    d.similarity_score = 0.75f;
    d.detected_files = "a.cs:1-9";
    d.version = "1.0.0";
    return d;
}

}  // namespace tw::test
