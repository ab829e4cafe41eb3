// The clone commands on a real database file: what the dashboard and the detail window read,
// and the marks and comments they write.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "clone_history_test_util.h"
#include "command/duplicate_code/duplicate_code.h"
#include "database/database.h"
#include "entities/entity_test_util.h"

namespace tw::command::duplicate_code {
namespace {

using test::CloneRow;

constexpr const char* kNotFound =
    "no rows returned by a query that expected to return at least one row";
// Documents are stored under a table name and a row id, so the same id can occur under both of
// these names without meaning the same document.
constexpr const char* kLatest = "duplicate_code_latest";
constexpr const char* kSnapshots = "duplicate_code_notification_history";

// Keeps the order and the repeats of the answer, so comparing the result with a list checks
// sorting and row count at once. A tw_id that is not a JSON string throws.
std::vector<std::string> tw_ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["tw_id"]);
    return out;
}

class CloneQueries : public test::TwoProjectsDb {
  protected:
    // The row is taken by value, so filling in the default project does not change the caller's
    // copy. The result is the new row's id, which the mark commands take.
    int64_t clone(CloneRow c, const char* table = kLatest) {
        if (!c.project_id) c.project_id = project_;
        return add_clone(table, c);
    }
};

TEST_F(CloneQueries, DashboardListWaitsForAnAnalyzedHistory) {
    // The group exists from the start, so the empty answers below come from the missing history
    // and not from a lack of rows.
    clone({"100"});
    // None of these three outcomes opens the list, although the first two runs are finished.
    add_history(project_, "error", "2024-05-01 10:00:00", "2024-05-01 10:05:00");
    add_history(project_, "repoNotModified", "2024-05-02 10:00:00", "2024-05-02T10:05:00.000Z");
    add_history(project_, "analyzing", "2024-05-03 10:00:00");
    EXPECT_EQ(get_project_duplicate_code_latest(*pool_, project_).value(), Json::array());

    // An analysed history of another project does not count.
    add_history(other_, "analyzed", "2024-05-03 10:00:00", "2024-05-03T10:05:00.000Z");
    EXPECT_EQ(get_project_duplicate_code_latest(*pool_, project_).value(), Json::array());

    // This run is older than every other one of the project and still opens the list: one analyzed
    // history is enough, it need not be the newest.
    add_history(project_, "analyzed", "2024-04-01 10:00:00", "2024-04-01T10:05:00.000Z");
    EXPECT_EQ(tw_ids(get_project_duplicate_code_latest(*pool_, project_).value()),
              std::vector<std::string>{"100"});
}

TEST_F(CloneQueries, DashboardListSortsByConfirmedNewestWatchedIssueLevel) {
    // Without an analyzed history the list would be empty whatever rows it had to sort.
    add_history(project_, "analyzed", "2024-05-01 10:00:00", "2024-05-01T10:05:00.000Z");
    auto sorted = [&](std::string tw_id, int confirmed, std::string updated_at, int watched,
                      int issue_level, int deleted = 0) {
        CloneRow c(std::move(tw_id));
        c.confirmed = confirmed;
        c.updated_at = std::move(updated_at);
        c.watched = watched;
        c.issue_level = issue_level;
        c.deleted = deleted;
        return clone(c);
    };
    // tw_id, confirmed, updated_at, watched, issue_level; inserted out of order.
    sorted("6", 1, "2024-05-01 10:00:00", 0, 1);
    sorted("9", 1, "2024-09-09 00:00:00", 1, 9);  // confirmed: last however recent
    sorted("1", 0, "2024-05-03 00:00:00", 0, 1);
    sorted("4", 0, "2024-05-02 00:00:00", 0, 3);
    sorted("2", 0, "2024-05-02 00:00:00", 1, 1);
    sorted("3", 0, "2024-05-02 00:00:00", 1, 0);
    sorted("5", 0, "2024-05-01 00:00:00", 0, 0, /*deleted=*/1);  // deleted rows stay listed
    clone({"8", other_});                                        // another project's group
    Json rows = get_project_duplicate_code_latest(*pool_, project_).value();
    // Unconfirmed groups come first, newest update first: "1" of 3 May, then the three of 2 May,
    // then "5". Within 2 May the watched "2" and "3" precede "4" despite its issue level of 3, and
    // level 1 puts "2" before "3". The confirmed "9" and "6" follow, again newest first.
    EXPECT_EQ(tw_ids(rows), (std::vector<std::string>{"1", "2", "3", "4", "5", "9", "6"}));
    // Row 4 is "5", the one inserted as deleted.
    EXPECT_EQ(rows[4]["history_deleted"], true);
}

// Every joined object carries the same 33 keys with the types the pages read.
TEST_F(CloneQueries, JoinedObjectsHaveTheirKeysAndTypes) {
    add_history(project_, "analyzed", "2024-05-01 10:00:00", "2024-05-01T10:05:00.000Z");
    CloneRow c{"777"};
    c.max_last_mod_at = "2024-05-01 08:00:00";
    c.watched = 1;
    int64_t id = clone(c);
    add_comment(project_, "777", "looks deliberate");
    CloneRow older{"778"};
    // An earlier update than the default of 1 May puts this group second, so listed[0] is "777".
    older.updated_at = "2024-04-01 00:00:00";
    clone(older);

    Json listed = get_project_duplicate_code_latest(*pool_, project_).value();
    ASSERT_EQ(listed.size(), 2u);
    Json one = get_duplicate_code_by_tw_id(*pool_, "777").value();
    // The dashboard select and the select by id give the same object.
    EXPECT_EQ(one, listed[0]);

    // The types are compared exactly. A flag column must arrive as a JSON boolean, not as 0 or 1,
    // and the two times that were not set must be present as null instead of being left out.
    const std::vector<std::pair<std::string, Json::value_t>> keys = {
        {"id", Json::value_t::number_integer},
        {"created_at", Json::value_t::string},
        {"updated_at", Json::value_t::string},
        {"analyzed_at", Json::value_t::string},
        {"project_id", Json::value_t::number_integer},
        {"project_analysis_history_id", Json::value_t::number_integer},
        {"tw_id", Json::value_t::string},
        {"version", Json::value_t::string},
        {"comment", Json::value_t::string},
        {"history_id", Json::value_t::number_integer},
        {"history_created_at", Json::value_t::string},
        {"history_updated_at", Json::value_t::string},
        {"history_analyzed_at", Json::value_t::string},
        {"history_max_not_first_new_at", Json::value_t::string},
        {"history_max_last_mod_at", Json::value_t::string},
        {"history_max_last_super_evil_at", Json::value_t::null},
        {"history_max_last_update_at", Json::value_t::null},
        {"history_project_id", Json::value_t::number_integer},
        {"history_tw_id", Json::value_t::string},
        {"history_json_filepath", Json::value_t::string},
        {"history_issue_level", Json::value_t::number_integer},
        {"history_pickup_point", Json::value_t::number_integer},
        {"history_pickup_point_level", Json::value_t::string},
        {"history_similar_statements", Json::value_t::number_integer},
        {"history_similarity_score", Json::value_t::number_float},
        {"history_detected_files", Json::value_t::string},
        {"history_inconsistent", Json::value_t::boolean},
        {"history_watched", Json::value_t::boolean},
        {"history_confirmed", Json::value_t::boolean},
        {"history_same_as_parent", Json::value_t::boolean},
        {"history_viewed", Json::value_t::boolean},
        {"history_deleted", Json::value_t::boolean},
        {"history_version", Json::value_t::string},
    };
    // The exact size together with the lookups below rules out any extra key.
    ASSERT_EQ(one.size(), 33u);
    for (const auto& [key, type] : keys) {
        ASSERT_TRUE(one.contains(key)) << key;
        EXPECT_EQ(one[key].type(), type) << key;
    }
    // The clone row's id appears twice in the joined object, as id and as history_id.
    EXPECT_EQ(one["id"], id);
    EXPECT_EQ(one["history_id"], id);
    EXPECT_EQ(one["history_project_id"], project_);
    EXPECT_EQ(one["tw_id"], "777");
    EXPECT_EQ(one["comment"], "looks deliberate");
    EXPECT_EQ(one["history_similarity_score"], 0.85);
    EXPECT_EQ(one["history_detected_files"], "a.cs:1-9,b.cs:3-11");
    EXPECT_EQ(one["history_watched"], true);
    EXPECT_EQ(one["history_inconsistent"], true);
    EXPECT_EQ(one["history_deleted"], false);
    // "778" has no comment, and the join keeps its row with a null in that place.
    EXPECT_TRUE(listed[1]["comment"].is_null());
    EXPECT_EQ(get_duplicate_code_by_tw_id(*pool_, "404").error().message(), kNotFound);
}

// Comments join by tw_id alone: one of another project joins too, once per comment row.
TEST_F(CloneQueries, CommentsOfTheSameGroupKeyJoinFromAnyProject) {
    add_history(project_, "analyzed", "2024-05-01 10:00:00", "2024-05-01T10:05:00.000Z");
    clone({"55"});
    add_comment(project_, "55", "mine");
    add_comment(other_, "55", "theirs");
    Json rows = get_project_duplicate_code_latest(*pool_, project_).value();
    ASSERT_EQ(rows.size(), 2u);
    // A set is used because the two rows differ in their comment alone, and the list's sort keys
    // do not decide which of them comes first.
    std::set<std::string> comments{rows[0]["comment"], rows[1]["comment"]};
    EXPECT_EQ(comments, (std::set<std::string>{"mine", "theirs"}));
    // The lookup of a single group accepts several joined rows and does not fail on the second.
    EXPECT_TRUE(get_duplicate_code_by_tw_id(*pool_, "55").ok());
}

TEST_F(CloneQueries, StoredDocumentsAreAnsweredAsTheyWereStored) {
    int64_t id = clone({"10"});
    clone({"11"});  // no document
    // The uneven spacing would be lost if the document were parsed and written out again. The
    // answer is a JSON string holding this text, not an object.
    const std::string text = "{ \"tw_id\" : 10,\n  \"files\": [] }";
    add_document(project_, kLatest, id, text);
    // The same id under the snapshot table's name must not be picked up by the lookup for the
    // latest row.
    add_document(project_, kSnapshots, id, "not this one");
    EXPECT_EQ(get_duplicate_code_json_by_tw_id(*pool_, "10").value(), Json(text));
    // A group without a document and a group that does not exist give the same error.
    EXPECT_EQ(get_duplicate_code_json_by_tw_id(*pool_, "11").error().message(), kNotFound);
    EXPECT_EQ(get_duplicate_code_json_by_tw_id(*pool_, "12").error().message(), kNotFound);
}

TEST_F(CloneQueries, SnapshotsComeOldestFirstFromEveryProject) {
    // The rows are inserted late, early, elsewhere, so neither insertion order nor id order
    // matches the expected order by created_at.
    CloneRow late{"20"}, early{"20"}, elsewhere{"20"}, unrelated{"21"};
    late.created_at = "2024-05-03 00:00:00";
    early.created_at = "2024-05-01 00:00:00";
    elsewhere.created_at = "2024-05-02 00:00:00";
    elsewhere.project_id = other_;
    // A deleted snapshot still belongs to the list.
    early.deleted = 1;
    int64_t late_id = clone(late, kSnapshots);
    int64_t early_id = clone(early, kSnapshots);
    int64_t elsewhere_id = clone(elsewhere, kSnapshots);
    clone(unrelated, kSnapshots);
    add_comment(project_, "20", "noted");

    Json rows = get_duplicate_code_notification_history_list(*pool_, "20").value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], early_id);
    EXPECT_EQ(rows[1]["id"], elsewhere_id);
    EXPECT_EQ(rows[2]["id"], late_id);
    EXPECT_EQ(rows[0]["history_id"], early_id);
    EXPECT_EQ(rows[0]["history_deleted"], true);
    EXPECT_EQ(rows[1]["history_project_id"], other_);
    EXPECT_EQ(rows[2]["comment"], "noted");
    // An unknown group is an empty list here, while the lookup of one group reports an error.
    EXPECT_EQ(get_duplicate_code_notification_history_list(*pool_, "99").value(), Json::array());
}

TEST_F(CloneQueries, SnapshotDocumentsFollowTheGivenIds) {
    add_document(project_, kSnapshots, 1, "one");
    add_document(project_, kSnapshots, 2, "two");
    // Id 3 has a document, but under the other table's name, so asking for it as a snapshot has to
    // fail.
    add_document(project_, kLatest, 3, "a latest row's");
    struct Case {
        std::vector<int32_t> ids;
        Json expected;  // a string: the error
    };
    // The answer follows the request, not the table: {2, 1, 2} gives "two", "one", "two". One id
    // without a document fails the whole request, wherever it stands in the list, and no ids at
    // all is a success.
    const Case cases[] = {
        {{}, Json::array()},
        {{2, 1, 2}, Json::array({"two", "one", "two"})},
        {{1, 3}, kNotFound},
        {{4, 1}, kNotFound},
    };
    for (const auto& c : cases) {
        auto r = get_duplicate_code_notification_history_json_list(*pool_, c.ids);
        // Successful answers are arrays, so a string in expected can only mean an error text. Both
        // branches check ok() before reading the value or the error.
        if (c.expected.is_string())
            EXPECT_EQ(r.ok() ? "<ok>" : r.error().message(), c.expected);
        else
            EXPECT_EQ(r.ok() ? *r : Json(r.error().message()), c.expected);
    }
}

class CloneMarks : public CloneQueries {
  protected:
    // A column name cannot be bound as a parameter, so it is joined into the SQL text, while the
    // id is bound. The stored value comes back as text, hence "1" and "0" in the comparisons.
    std::string flag(int64_t id, const std::string& column) {
        return cell("SELECT " + column + " AS v FROM duplicate_code_latest WHERE id = ?", {id});
    }
};

TEST_F(CloneMarks, TogglesAnswerTheNewValueAndFlipBack) {
    int64_t id = clone({"30"});
    CloneRow odd{"31"};
    odd.watched = 2;  // any value but 0 counts as set
    int64_t odd_id = clone(odd);
    // Both commands have the same signature, so one loop checks that each changes its own column,
    // returns the state it stored, and reports an unknown id.
    for (auto [toggle, column] : {std::pair{&toggle_watched_duplicate_code, "watched"},
                                  std::pair{&toggle_confirmed_duplicate_code, "confirmed"}}) {
        EXPECT_EQ(toggle(*pool_, id).value(), true) << column;
        EXPECT_EQ(flag(id, column), "1");
        EXPECT_EQ(toggle(*pool_, id).value(), false) << column;
        EXPECT_EQ(flag(id, column), "0");
        EXPECT_EQ(toggle(*pool_, 999).error().message(), kNotFound) << column;
    }
    // A stored 2 counts as watched, so the first toggle clears it to 0 instead of setting it to 1.
    EXPECT_EQ(toggle_watched_duplicate_code(*pool_, odd_id).value(), false);
    EXPECT_EQ(flag(odd_id, "watched"), "0");
    // Marks leave the row's own time alone.
    EXPECT_EQ(flag(id, "updated_at"), "2024-05-01 10:00:00");
}

TEST_F(CloneMarks, DeleteAndViewedAnswerTheIdWhateverHappens) {
    int64_t id = clone({"40"});
    EXPECT_EQ(delete_duplicate_code(*pool_, id).value(), id);
    // Deleting again is no error, and the id comes back as before.
    EXPECT_EQ(delete_duplicate_code(*pool_, id).value(), id);
    // The row can still be read after the delete: the command sets a flag and removes nothing.
    EXPECT_EQ(flag(id, "deleted"), "1");
    EXPECT_EQ(delete_duplicate_code(*pool_, 999).value(), 999);

    EXPECT_EQ(viewed_duplicate_code(*pool_, id).value(), id);
    EXPECT_EQ(flag(id, "viewed"), "1");
    EXPECT_EQ(viewed_duplicate_code(*pool_, 999).value(), 999);
    // Even a database that cannot be reached does not fail it.
    pool_->close();
    EXPECT_EQ(viewed_duplicate_code(*pool_, id).value(), id);
    // With the pool closed the two commands differ: marking as viewed still answers the id,
    // deleting passes the failure on. This has to stay at the end, since nothing can use the pool
    // afterwards.
    EXPECT_FALSE(delete_duplicate_code(*pool_, id).ok());
}

TEST_F(CloneMarks, UpsertKeepsOneCommentPerProjectAndGroup) {
    int64_t id = clone({"50"});
    // The same group key in another project: the calls below must neither change this comment nor
    // take it for their own.
    add_comment(other_, "50", "another project's");
    FixedClock clock(test::local_time(2024, 6, 1, 9, 0, 0));
    auto comment_of = [&](const std::string& column) {
        return cell("SELECT " + column + " AS v FROM duplicate_code_comments WHERE project_id = ?",
                    {project_});
    };

    // The id names the clone row, and the comment is filed under that row's project and tw_id. A
    // missing comment is stored as an empty string, and the answer is null.
    EXPECT_EQ(upsert_duplicate_code_comment(*pool_, id, std::nullopt, clock).value(), nullptr);
    EXPECT_EQ(comment_of("content"), "");
    EXPECT_EQ(comment_of("created_at"), "2024-06-01 09:00:00");
    EXPECT_EQ(comment_of("updated_at"), "2024-06-01 09:00:00");

    // The second call finds the project's comment and updates it: the creation time stays at 1
    // June while updated_at moves to 2 June. The blanks around the text are kept.
    clock.set(test::local_time(2024, 6, 2, 18, 30, 0));
    ASSERT_TRUE(upsert_duplicate_code_comment(*pool_, id, "  kept as typed  ", clock).ok());
    EXPECT_EQ(comment_of("content"), "  kept as typed  ");
    EXPECT_EQ(comment_of("created_at"), "2024-06-01 09:00:00");
    EXPECT_EQ(comment_of("updated_at"), "2024-06-02 18:30:00");

    // Clearing a comment empties its text but keeps the row, so the count of 2 is this project's
    // comment plus the other project's.
    ASSERT_TRUE(upsert_duplicate_code_comment(*pool_, id, std::nullopt, clock).ok());
    EXPECT_EQ(comment_of("content"), "");
    EXPECT_EQ(count("duplicate_code_comments"), 2);
    EXPECT_EQ(
        cell("SELECT content AS v FROM duplicate_code_comments WHERE project_id = ?", {other_}),
        "another project's");

    // With no clone row there is no project or group to file the comment under, so the call fails
    // and writes nothing.
    EXPECT_EQ(upsert_duplicate_code_comment(*pool_, 999, "x", clock).error().message(), kNotFound);
    EXPECT_EQ(count("duplicate_code_comments"), 2);
}

// Calls at once: each toggle answers what it wrote, and first comments never double.
TEST_F(CloneMarks, ConcurrentCallsReadWhatTheyWrite) {
    int64_t id = clone({"60"});
    // A pool with the program's own busy wait, as the commands run in it.
    auto pool = db::create_sqlite_pool();
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    constexpr int kThreads = 8, kRounds = 20;
    std::atomic<int> set{0}, cleared{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because t changes as the loop goes on; what is
        // captured by reference outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto r = toggle_watched_duplicate_code(*pool, id);
                if (!r.ok())
                    ++failed;
                else
                    ++(*r == true ? set : cleared);
                // All threads start without a comment for the group, so several may try to insert
                // the first one at the same moment.
                auto c = upsert_duplicate_code_comment(*pool, id, "from " + std::to_string(t));
                if (!c.ok()) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    // 8 threads times 20 rounds are 160 toggles. If each one reads and writes as a single step,
    // the states alternate from 0 and the answers split into 80 set and 80 cleared. Two calls that
    // both read 0 would both answer true and upset the halves.
    EXPECT_EQ(set, kThreads * kRounds / 2);
    EXPECT_EQ(cleared, kThreads * kRounds / 2);
    // An even number of flips ends where it began.
    EXPECT_EQ(flag(id, "watched"), "0");
    EXPECT_EQ(count("duplicate_code_comments"), 1);
    pool->close();
}

}  // namespace
}  // namespace tw::command::duplicate_code
