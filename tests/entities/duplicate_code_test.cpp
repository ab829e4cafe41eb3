/*
 * Exercises the stored duplicate groups against a real migrated database: inserting, reading by id
 * or key, flag toggles, comments, notification snapshots, list order, the JSON sent to a page, and
 * the rebuild done by an import. The fixture makes one project per test, and rows come from
 * clone_row defaults that a small edit changes before the insert. Later expectations lean on those
 * defaults, above all the shared updated_at, and on ids counting up from 1 in a fresh database.
 * Comments and snapshots are tied to a group by its text key rather than by its row id, which is
 * why they can outlive a rebuild of the latest table.
 */
#include <gtest/gtest.h>

#include "entities/duplicate_code.h"
#include "entities/entity_test_util.h"

namespace tw::entities {
namespace {

using test::clone_row;
using test::local_time;
using test::make_project;

// Each test gets its own fixture object and so runs SetUp again; the literal ids in the expected
// JSON hold only because no rows are carried over from another test.
class DuplicateCodeTest : public test::MigratedDb {
  protected:
    void SetUp() override {
        // The base set-up has to come first, because make_project on the next line already uses
        // pool_.
        MigratedDb::SetUp();
        pid_ = make_project(*pool_);
    }
    // Inserts one row into the latest table and returns its id. The edit runs after the defaults
    // are filled in, so it can override any of them, including project_id, which places the row
    // outside pid_.
    int64_t add(const std::string& tw_id, const std::function<void(NewDuplicateCode&)>& edit = {}) {
        NewDuplicateCode d = clone_row(pid_, tw_id);
        if (edit) edit(d);
        return duplicate_code::insert_latest(*pool_, d).value();
    }
    // Reduces the joined list of pid_ to its keys in the order the select gave them. A group that
    // joins several comments would appear once per comment.
    std::vector<std::string> order() {
        auto rows = duplicate_code::get_latest_joined_list(*pool_, pid_);
        std::vector<std::string> out;
        for (auto& j : *rows) out.push_back(j.tw_id);
        return out;
    }
    int64_t pid_ = 0;
};

TEST_F(DuplicateCodeTest, ReadsRowsByIdAndByKeyKeepingTheKeyAsText) {
    // A key made of digits is the risky case: it must come back as the string "12345" and be found
    // by that string, not turned into a number on the way.
    int64_t numeric = add("12345");
    int64_t texty = add("abc-1", [](NewDuplicateCode& d) { d.max_last_mod_at = "m"; });
    DuplicateCode a = duplicate_code::get_one(*pool_, numeric).value();
    EXPECT_EQ(a.tw_id, "12345");
    EXPECT_FLOAT_EQ(a.similarity_score, 0.75f);
    EXPECT_FALSE(a.max_last_mod_at);
    EXPECT_EQ(duplicate_code::get_one_by_tw_id(*pool_, "12345").value().id, numeric);
    DuplicateCode b = duplicate_code::get_one_by_tw_id(*pool_, "abc-1").value();
    EXPECT_EQ(b.id, texty);
    EXPECT_EQ(b.max_last_mod_at, "m");
    // The three single-row reads report a missing row as an error with exactly this text, whereas
    // the list reads answer with an empty list.
    const std::string not_found =
        "no rows returned by a query that expected to return at least one row";
    EXPECT_EQ(duplicate_code::get_one(*pool_, 999).error().message(), not_found);
    EXPECT_EQ(duplicate_code::get_one_by_tw_id(*pool_, "nope").error().message(), not_found);
    EXPECT_EQ(duplicate_code::get_latest_joined(*pool_, 999).error().message(), not_found);
}

TEST_F(DuplicateCodeTest, TogglesFlipInOneStatementAndLeaveUpdatedAtAlone) {
    int64_t id = add("k");
    // Plain SQL is needed to store 2, since the row's field is a bool. It shows that a toggle
    // treats any nonzero value as set and clears it: 2 becomes 0, where a flip computed as 1 - x
    // would leave -1.
    exec("UPDATE duplicate_code_latest SET confirmed = 2 WHERE id = ?", {id});
    ASSERT_TRUE(duplicate_code::toggle_watched(*pool_, id).ok());
    EXPECT_TRUE(duplicate_code::get_one(*pool_, id)->watched);
    ASSERT_TRUE(duplicate_code::toggle_watched(*pool_, id).ok());
    EXPECT_FALSE(duplicate_code::get_one(*pool_, id)->watched);
    ASSERT_TRUE(duplicate_code::toggle_confirmed(*pool_, id).ok());  // 2 -> 0
    EXPECT_FALSE(duplicate_code::get_one(*pool_, id)->confirmed);
    ASSERT_TRUE(duplicate_code::set_viewed(*pool_, id).ok());
    ASSERT_TRUE(duplicate_code::soft_delete(*pool_, id).ok());
    DuplicateCode d = duplicate_code::get_one(*pool_, id).value();
    EXPECT_TRUE(d.viewed && d.deleted);
    // Still the clone_row time after five flag changes. The list sorts by updated_at, so a flag
    // change that touched it would also move the group in the list.
    EXPECT_EQ(d.updated_at, "2024-05-01 10:00:00");
    // An id that matches no row is a successful update of nothing for these four calls, unlike the
    // reads, which fail for it.
    for (auto op : {duplicate_code::toggle_watched, duplicate_code::toggle_confirmed,
                    duplicate_code::set_viewed, duplicate_code::soft_delete})
        EXPECT_TRUE(op(*pool_, 999).ok());
}

TEST_F(DuplicateCodeTest, JoinedListSortsConfirmedLastThenNewestWatchedAndIssueLevel) {
    EXPECT_TRUE(duplicate_code::get_latest_joined_list(*pool_, pid_).value().empty());
    // Has the latest time of all the rows and still ends up last, so the confirmed flag outweighs
    // updated_at.
    add("confirmed-new", [](auto& d) {
        d.confirmed = true;
        d.updated_at = "2024-09-09 00:00:00";
    });
    // The two plain rows and the watched one share the default time, so only the later sort keys
    // separate them: watched first, although its issue level is just 1, then level 3 before level
    // 1.
    add("plain-low", [](auto& d) { d.issue_level = 1; });
    add("plain-high", [](auto& d) { d.issue_level = 3; });
    add("watched-low", [](auto& d) { d.watched = true; });
    add("newer", [](auto& d) { d.updated_at = "2024-06-01 00:00:00"; });
    // Belongs to a second project and must be missing from the expected order.
    add("other-project", [&](auto& d) { d.project_id = make_project(*pool_, "/o"); });
    EXPECT_EQ(order(), (std::vector<std::string>{"newer", "watched-low", "plain-high", "plain-low",
                                                 "confirmed-new"}));
}

TEST_F(DuplicateCodeTest, JoinedRowsCarryTheCommentAndTheHistoryFields) {
    int64_t id = add("k", [](auto& d) {
        d.deleted = true;
        d.max_last_update_at = "u";
    });
    DuplicateCodeLatestJoined j = duplicate_code::get_latest_joined(*pool_, id).value();
    EXPECT_FALSE(j.comment);
    EXPECT_EQ(j.history.id, id);
    EXPECT_TRUE(j.history.deleted);
    EXPECT_EQ(j.history.max_last_update_at, "u");
    EXPECT_EQ(j.project_analysis_history_id, 1);
    Json json = j.to_json();
    // Counts the null fields too: a missing comment or time keeps its key with a null value, so a
    // page sees the same 33 keys for every row.
    EXPECT_EQ(json.size(), 33u);
    EXPECT_TRUE(json["comment"].is_null());
    EXPECT_TRUE(json["history_max_last_mod_at"].is_null());
    EXPECT_EQ(json["history_deleted"], true);
    EXPECT_NEAR(json["history_similarity_score"].get<double>(), 0.75, 1e-6);

    // A score with no exact binary form is sent as written, not as the float's widened tail.
    int64_t inexact = add("inexact", [&](auto& d) {
        // A separate project keeps this row out of the list of pid_, whose size is checked below.
        d.project_id = make_project(*pool_, "/s");
        d.similarity_score = 0.85f;
    });
    Json score = duplicate_code::get_latest_joined(*pool_, inexact)->to_json();
    // 0.85f widened to double is about 0.8500000238. Checking both dump_json and the plain dump
    // shows that the stored number is already the short one, not merely printed that way.
    EXPECT_EQ(dump_json(score["history_similarity_score"]), "0.85");
    EXPECT_EQ(score.dump().find("0.85000002"), std::string::npos);

    // A comment under the same key in another project joins too: the group is listed twice.
    ASSERT_TRUE(duplicate_code::upsert_comment(*pool_, pid_, "k", "mine").ok());
    ASSERT_TRUE(
        duplicate_code::upsert_comment(*pool_, make_project(*pool_, "/o"), "k", "theirs").ok());
    auto rows = duplicate_code::get_latest_joined_list(*pool_, pid_).value();
    ASSERT_EQ(rows.size(), 2u);
    // A set, because the order of two rows of the same group is not fixed here. Two distinct texts
    // also prove that each row carries its own comment.
    std::set<std::string> comments{*rows[0].comment, *rows[1].comment};
    EXPECT_EQ(comments, (std::set<std::string>{"mine", "theirs"}));
}

// The JSON a page receives, byte for byte, from every joined select.
TEST_F(DuplicateCodeTest, JoinedJsonIsTheSameFromEverySelect) {
    // These two rows take ids 1 and 2, so the group under test gets 3 and cannot be confused with
    // the project id or the snapshot id, which are both 1.
    add("before-1");
    add("before-2");
    int64_t id = add("7-L", [](auto& d) {
        d.max_last_mod_at = "2024-05-01T08:00:00.000Z";
        d.max_last_update_at = "2024-05-01T07:00:00.000Z";
        d.project_analysis_history_id = 42;
        d.inconsistent = d.watched = d.same_as_parent = true;
        d.similarity_score = 0.85f;
        // One non-ASCII letter and two quotes: the letter must leave as UTF-8 and the quotes must
        // be escaped.
        d.detected_files = "a.c::1-9,b.c::\u00e9\"x\"";
    });
    ASSERT_EQ(id, 3);
    ASSERT_TRUE(duplicate_code::upsert_comment(*pool_, pid_, "7-L", "note").ok());
    // The snapshot has the same key but different flags, times and score from the latest row, so a
    // select that took the history fields from the wrong table would show up in the JSON.
    NewDuplicateCode snapshot = clone_row(pid_, "7-L");
    snapshot.max_not_first_new_at = std::nullopt;
    snapshot.max_last_super_evil_at = "2024-04-01T00:00:00.000Z";
    snapshot.confirmed = snapshot.viewed = snapshot.deleted = true;
    ASSERT_TRUE(duplicate_code::insert_notification_history(*pool_, snapshot).ok());

    // Keys stand in alphabetical order. The raw string pieces are joined by the compiler, so a
    // backslash in them is part of the JSON itself.
    const std::string expected =
        R"({"analyzed_at":"2024-05-01T10:00:00.000Z","comment":"note","created_at":"2024-05-01 10:00:00",)"
        R"("history_analyzed_at":"2024-05-01T10:00:00.000Z","history_confirmed":false,)"
        R"("history_created_at":"2024-05-01 10:00:00","history_deleted":false,)"
        R"("history_detected_files":"a.c::1-9,b.c::é\"x\"","history_id":3,)"
        R"("history_inconsistent":true,"history_issue_level":1,"history_json_filepath":"/out/7-L.json",)"
        R"("history_max_last_mod_at":"2024-05-01T08:00:00.000Z","history_max_last_super_evil_at":null,)"
        R"("history_max_last_update_at":"2024-05-01T07:00:00.000Z",)"
        R"("history_max_not_first_new_at":"2024-05-01 09:00:00","history_pickup_point":10,)"
        R"("history_pickup_point_level":"high","history_project_id":1,"history_same_as_parent":true,)"
        R"("history_similar_statements":5,"history_similarity_score":0.85,"history_tw_id":"7-L",)"
        R"("history_updated_at":"2024-05-01 10:00:00","history_version":"1.0.0","history_viewed":false,)"
        R"("history_watched":true,"id":3,"project_analysis_history_id":42,"project_id":1,"tw_id":"7-L",)"
        R"("updated_at":"2024-05-01 10:00:00","version":"1.0.0"})";
    EXPECT_EQ(dump_json(duplicate_code::get_latest_joined(*pool_, id)->to_json()), expected);
    // Row 0 is "7-L" although it was inserted last: all three groups are unconfirmed and share one
    // time, and it alone is watched.
    EXPECT_EQ(dump_json(duplicate_code::get_latest_joined_list(*pool_, pid_)->at(0).to_json()),
              expected);

    // Looked up by key alone, with no project. The snapshot table numbers its own rows, hence id 1
    // here, and the project_analysis_history_id is the default 1, not the 42 of the latest row.
    auto history = duplicate_code::get_notification_history_joined_list(*pool_, "7-L").value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(
        dump_json(history[0].to_json()),
        R"({"analyzed_at":"2024-05-01T10:00:00.000Z","comment":"note","created_at":"2024-05-01 10:00:00",)"
        R"("history_analyzed_at":"2024-05-01T10:00:00.000Z","history_confirmed":true,)"
        R"("history_created_at":"2024-05-01 10:00:00","history_deleted":true,)"
        R"("history_detected_files":"a.cs:1-9","history_id":1,"history_inconsistent":false,)"
        R"("history_issue_level":1,"history_json_filepath":"/out/7-L.json","history_max_last_mod_at":null,)"
        R"("history_max_last_super_evil_at":"2024-04-01T00:00:00.000Z","history_max_last_update_at":null,)"
        R"("history_max_not_first_new_at":null,"history_pickup_point":10,"history_pickup_point_level":"high",)"
        R"("history_project_id":1,"history_same_as_parent":false,"history_similar_statements":5,)"
        R"("history_similarity_score":0.75,"history_tw_id":"7-L","history_updated_at":"2024-05-01 10:00:00",)"
        R"("history_version":"1.0.0","history_viewed":true,"history_watched":false,"id":1,)"
        R"("project_analysis_history_id":1,"project_id":1,"tw_id":"7-L","updated_at":"2024-05-01 10:00:00",)"
        R"("version":"1.0.0"})");
}

TEST_F(DuplicateCodeTest, UpsertCommentInsertsOnceThenReplaces) {
    FixedClock clock(local_time(2024, 5, 1, 10, 0, 0));
    ASSERT_TRUE(duplicate_code::upsert_comment(*pool_, pid_, "k", "first", clock).ok());
    auto c = duplicate_code::get_comment(*pool_, pid_, "k").value();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->created_at, "2024-05-01 10:00:00");
    EXPECT_EQ(c->updated_at, c->created_at);
    // 5000 ms moves the clock from 10:00:00 to 10:00:05; only updated_at may follow it, while
    // created_at keeps the time of the first insert.
    clock.advance(std::chrono::milliseconds(5000));
    ASSERT_TRUE(duplicate_code::upsert_comment(*pool_, pid_, "k", "second", clock).ok());
    c = duplicate_code::get_comment(*pool_, pid_, "k").value();
    EXPECT_EQ(c->content, "second");
    EXPECT_EQ(c->created_at, "2024-05-01 10:00:00");
    EXPECT_EQ(c->updated_at, "2024-05-01 10:00:05");
    EXPECT_EQ(count("duplicate_code_comments"), 1);
}

TEST_F(DuplicateCodeTest, NotificationHistoryIsListedOldestFirst) {
    // Inserted as day 3, 1, 2, so neither insertion order nor its reverse can pass for oldest
    // first.
    for (const char* created :
         {"2024-05-03 00:00:00", "2024-05-01 00:00:00", "2024-05-02 00:00:00"}) {
        NewDuplicateCode d = clone_row(pid_, "k");
        d.created_at = created;
        ASSERT_TRUE(duplicate_code::insert_notification_history(*pool_, d).ok());
    }
    auto rows = duplicate_code::get_notification_history_joined_list(*pool_, "k").value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].created_at, "2024-05-01 00:00:00");
    EXPECT_EQ(rows[2].history.created_at, "2024-05-03 00:00:00");
    EXPECT_TRUE(
        duplicate_code::get_notification_history_joined_list(*pool_, "none").value().empty());
}

TEST_F(DuplicateCodeTest, WatchedAndDeletedPathsFeedTheNextAnalysis) {
    add("w", [](auto& d) { d.watched = true; });
    int64_t del = add("d");
    add("plain");
    // Only sets a flag: the row stays in the table, feeds the deleted paths below and still counts
    // in the list.
    ASSERT_TRUE(duplicate_code::soft_delete(*pool_, del).ok());
    auto watched = duplicate_code::get_watched_json_paths(*pool_, pid_).value();
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched[0].tw_id, "w");
    EXPECT_EQ(watched[0].json_filepath, "/out/w.json");
    auto deleted = duplicate_code::get_deleted_json_paths(*pool_, pid_).value();
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].tw_id, "d");
    // A soft-deleted group is still listed.
    EXPECT_EQ(order().size(), 3u);
    EXPECT_TRUE(duplicate_code::get_watched_json_paths(*pool_, pid_ + 100).value().empty());
}

TEST_F(DuplicateCodeTest, ImportStatementsRebuildTheTableInsideATransaction) {
    add("kept", [](auto& d) { d.viewed = true; });
    add("dropped", [](auto& d) { d.confirmed = true; });
    for (const char* key : {"kept", "dropped"})
        ASSERT_TRUE(duplicate_code::insert_notification_history(*pool_, clone_row(pid_, key)).ok());
    auto flags = duplicate_code::get_all_flags(*pool_).value();
    ASSERT_EQ(flags.size(), 2u);
    // The flags come without a promised order, so either of the two rows may be the viewed one.
    EXPECT_TRUE(flags[0].viewed || flags[1].viewed);
    {
        // This transaction is never committed. Leaving the block rolls back the delete as well as
        // the inserts, so both original rows are there again afterwards.
        auto tx = db::Transaction::begin(*pool_);
        ASSERT_TRUE(duplicate_code::delete_all_latest(*tx).ok());
        ASSERT_TRUE(duplicate_code::insert_latest(*tx, clone_row(pid_, "kept")).ok());
        // A second row with the same key breaks uniqueness; the caller drops the transaction.
        EXPECT_FALSE(duplicate_code::insert_latest(*tx, clone_row(pid_, "kept")).ok());
    }
    EXPECT_EQ(count("duplicate_code_latest"), 2);
    {
        auto tx = db::Transaction::begin(*pool_);
        ASSERT_TRUE(duplicate_code::delete_all_latest(*tx).ok());
        ASSERT_TRUE(duplicate_code::insert_latest(*tx, clone_row(pid_, "kept")).ok());
        // Has to follow the rebuild: orphans are judged against the latest rows as this
        // transaction sees them. With "kept" back in place only the "dropped" snapshot goes; while
        // the table was still empty, both keys would have lacked a latest row.
        ASSERT_TRUE(duplicate_code::delete_orphan_notification_history(*tx).ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    EXPECT_EQ(count("duplicate_code_latest"), 1);
    auto history = duplicate_code::get_notification_history_joined_list(*pool_, "dropped").value();
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(count("duplicate_code_notification_history"), 1);
}

// Every group of a project's first analysis has no first-new time: it reads as absent.
TEST_F(DuplicateCodeTest, AbsentFirstNewTimeReadsAsNull) {
    int64_t id = add("k", [](auto& d) { d.max_not_first_new_at = std::nullopt; });
    EXPECT_FALSE(duplicate_code::get_one(*pool_, id).value().max_not_first_new_at);
    DuplicateCodeLatestJoined j = duplicate_code::get_latest_joined(*pool_, id).value();
    EXPECT_TRUE(j.to_json()["history_max_not_first_new_at"].is_null());
    // The list must also keep a group whose first-new time is null, not just the single-row reads.
    EXPECT_EQ(duplicate_code::get_latest_joined_list(*pool_, pid_).value().size(), 1u);
}

}  // namespace
}  // namespace tw::entities
