/*
 * Checks how ignore rules and stored texts are written, found and deleted, and that deleting a
 * project takes its dependent rows along. Tests begin with a project, since the other rows carry
 * its id, then call the entity functions and compare the results or the row counts. A stored text
 * is found by table name, record id and data name together, and nothing ties it to an existing
 * record when it is written. That is why orphaned texts can arise and have a clean-up of their
 * own.
 */
#include <gtest/gtest.h>

#include "entities/entity_test_util.h"
#include "entities/project_analysis_history.h"
#include "entities/project_ignore_rule.h"
#include "entities/text_store.h"

namespace tw::entities {
namespace {

using test::local_time;
using test::make_project;

class IgnoreRuleTest : public test::MigratedDb {};

TEST_F(IgnoreRuleTest, ListsNewestFirstAndFindsByExactPath) {
    int64_t pid = make_project(*pool_);
    EXPECT_TRUE(project_ignore_rule::get_all_by_project_id(*pool_, pid).value().empty());
    FixedClock clock(local_time(2024, 5, 1, 10, 0, 0));
    for (const char* path : {"old/", "mid/", "new/"}) {
        ASSERT_TRUE(project_ignore_rule::create(*pool_, pid, path, clock).ok());
        // The step is a whole second because the stored time has no smaller unit. The rows get
        // 10:00:00, 10:00:01 and 10:00:02, so newest first is a definite order.
        clock.advance(std::chrono::milliseconds(1000));
    }
    auto rules = project_ignore_rule::get_all_by_project_id(*pool_, pid).value();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].path, "new/");
    EXPECT_EQ(rules[2].path, "old/");
    EXPECT_EQ(rules[2].created_at, "2024-05-01 10:00:00");
    EXPECT_EQ(rules[2].updated_at, rules[2].created_at);
    EXPECT_EQ(rules[0].to_json(), (Json{{"id", rules[0].id},
                                        {"created_at", "2024-05-01 10:00:02"},
                                        {"updated_at", "2024-05-01 10:00:02"},
                                        {"project_id", pid},
                                        {"path", "new/"}}));
    EXPECT_TRUE(project_ignore_rule::get_by_project_id_and_path(*pool_, pid, "mid/").value());
    // The path must match in case too, and the next line shows that the project id is part of the
    // look-up.
    EXPECT_FALSE(project_ignore_rule::get_by_project_id_and_path(*pool_, pid, "MID/").value());
    EXPECT_FALSE(project_ignore_rule::get_by_project_id_and_path(*pool_, pid + 1, "mid/").value());
    // No uniqueness at this level.
    EXPECT_TRUE(project_ignore_rule::create(*pool_, pid, "mid/").ok());
}

TEST_F(IgnoreRuleTest, DeletesByIdsOfAnyProjectAndByProject) {
    int64_t a = make_project(*pool_, "/a");
    int64_t b = make_project(*pool_, "/b");
    int64_t a1 = project_ignore_rule::create(*pool_, a, "1").value();
    int64_t a2 = project_ignore_rule::create(*pool_, a, "2").value();
    int64_t b1 = project_ignore_rule::create(*pool_, b, "3").value();
    int64_t b2 = project_ignore_rule::create(*pool_, b, "4").value();
    // An empty id list is a valid request that deletes nothing. The count guards against it
    // turning into a delete without a condition.
    EXPECT_TRUE(project_ignore_rule::delete_by_ids(*pool_, {}).ok());
    EXPECT_EQ(count("project_ignore_rules"), 4);
    // The ids need not share a project, and ids without a row (999, -5) do not make the call fail:
    // 4 rows less a1 and b1 leave 2.
    EXPECT_TRUE(project_ignore_rule::delete_by_ids(*pool_, {a1, b1, 999, -5}).ok());
    EXPECT_EQ(count("project_ignore_rules"), 2);
    // Takes a2, the last rule of the first project, so b2 alone remains.
    EXPECT_TRUE(project_ignore_rule::delete_by_project_id(*pool_, a).ok());
    auto left = project_ignore_rule::get_all_by_project_id(*pool_, b).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, b2);
    EXPECT_EQ(count("project_ignore_rules"), 1);
    (void)a2;
}

class TextStoreTest : public test::MigratedDb {};

TEST_F(TextStoreTest, WritesInsideTheCallersTransactionAndReadsByAddress) {
    int64_t pid = make_project(*pool_);
    // The text names history row 7, which does not exist; create accepts it all the same. The long
    // body shows that a large text comes back whole.
    TextStore t{0,
                "c",
                "u",
                static_cast<int32_t>(pid),
                "project_analysis_histories",
                7,
                "json_content",
                std::string(100000, 'j')};
    {
        // Nothing commits this transaction, so leaving the block undoes the insert. The block has
        // to end before the read below, which goes through the pool.
        auto tx = db::Transaction::begin(*pool_);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(text_store::create(*tx, t).ok());
    }  // rolled back
    auto missing = text_store::get_one(*pool_, "project_analysis_histories", 7, "json_content");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "no rows returned by a query that expected to return at least one row");
    {
        // Same text again, this time committed, so the only difference from the block above is the
        // commit.
        auto tx = db::Transaction::begin(*pool_);
        ASSERT_TRUE(text_store::create(*tx, t).ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    auto got = text_store::get_one(*pool_, "project_analysis_histories", 7, "json_content");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text_data, t.text_data);
    EXPECT_EQ(got->project_id, pid);
    // Changing one part of the address is enough to miss: first the table name, then the record
    // id.
    EXPECT_FALSE(text_store::get_one(*pool_, "duplicate_code_latest", 7, "json_content").ok());
    EXPECT_FALSE(text_store::get_one(*pool_, "project_analysis_histories", 8, "json_content").ok());
}

// The document of a row by its 64-bit id: ids past 32 bits never wrap onto a stored one.
TEST_F(TextStoreTest, JsonContentByRowId) {
    int64_t pid = make_project(*pool_);
    {
        auto tx = db::Transaction::begin(*pool_);
        // Two texts on the same row that differ in data name and body. get_json_content takes no
        // data name, so it has to pick the "json_content" one by itself.
        for (const char* data_name : {"json_content", "other"})
            ASSERT_TRUE(text_store::create(
                            *tx, {0, "c", "u", static_cast<int32_t>(pid), "duplicate_code_latest",
                                  7, data_name, std::string("{\"") + data_name + "\":1}"})
                            .ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    auto got = text_store::get_json_content(*pool_, kTextOfLatest, 7);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "{\"json_content\":1}");
    // Cut to 32 bits, 7 + 2^32 (4294967303) and 7 - 2^32 (-4294967289) would both become 7 and
    // find the stored text. 8 is an ordinary miss.
    const int64_t absent[] = {8, 7 + (int64_t{1} << 32), 7 - (int64_t{1} << 32)};
    for (int64_t id : absent) {
        auto none = text_store::get_json_content(*pool_, kTextOfLatest, id);
        ASSERT_FALSE(none.ok()) << id;
        EXPECT_EQ(none.error().message(), db::kNotFound) << id;
    }
    EXPECT_FALSE(text_store::get_json_content(*pool_, kTextOfHistories, 7).ok());
}

TEST_F(TextStoreTest, DeletesTextsWhoseRowIsGone) {
    int64_t pid = make_project(*pool_);
    int64_t kept = project_analysis_history::create(*pool_, pid, "", "1").value();
    int32_t p32 = static_cast<int32_t>(pid);
    // One text points at the history row just created, the other at 999, which has no row and
    // makes its text an orphan.
    for (int32_t record : {static_cast<int32_t>(kept), 999})
        ASSERT_TRUE(text_store::create(*pool_, {0, "c", "u", p32, "project_analysis_histories",
                                                record, "json_content", "x"})
                        .ok());
    // Also an orphan, but under another table name, so a clean-up of the history texts must leave
    // it: 3 texts less 1 gives 2.
    ASSERT_TRUE(text_store::create(
                    *pool_, {0, "c", "u", p32, "duplicate_code_latest", 999, "json_content", "x"})
                    .ok());
    ASSERT_TRUE(text_store::delete_orphans(*pool_, kTextOfHistories).ok());
    EXPECT_EQ(count("text_store"), 2);  // the other table's text is not looked at
    EXPECT_TRUE(
        text_store::get_one(*pool_, "project_analysis_histories", kept, "json_content").ok());
    // A string that is not one of the expected table names has to come back as an error.
    EXPECT_FALSE(text_store::delete_orphans(*pool_, "projects; DROP TABLE x").ok());
}

class CascadeTest : public test::MigratedDb {};

TEST_F(CascadeTest, DeletingAProjectDeletesEverythingThatBelongsToIt) {
    int64_t gone = make_project(*pool_, "/gone");
    int64_t kept = make_project(*pool_, "/kept");
    for (int64_t pid : {gone, kept}) {
        // The project id in the key gives each project its own tw_id, and the comment below uses
        // the same key as its clone rows.
        std::string key = "k" + std::to_string(pid);
        ASSERT_TRUE(project_ignore_rule::create(*pool_, pid, "x").ok());
        int64_t hid = project_analysis_history::create(*pool_, pid, "", "1").value();
        ASSERT_TRUE(duplicate_code::insert_latest(*pool_, test::clone_row(pid, key)).ok());
        ASSERT_TRUE(
            duplicate_code::insert_notification_history(*pool_, test::clone_row(pid, key)).ok());
        ASSERT_TRUE(duplicate_code::upsert_comment(*pool_, pid, key, "c").ok());
        ASSERT_TRUE(text_store::create(*pool_, {0, "c", "u", static_cast<int32_t>(pid),
                                                "project_analysis_histories",
                                                static_cast<int32_t>(hid), "json_content", "x"})
                        .ok());
    }
    // Each of these tables now holds one row per project, two in all. A new table with a
    // project_id belongs in this list and needs a row in the loop above.
    const char* tables[] = {"project_ignore_rules",    "project_analysis_histories",
                            "duplicate_code_latest",   "duplicate_code_notification_history",
                            "duplicate_code_comments", "text_store"};
    ASSERT_TRUE(project::delete_one(*pool_, gone).ok());
    for (const char* t : tables) {
        // One row left shows that the other project was spared; the next count, with a WHERE
        // clause added to the table name, shows that the row left is not the deleted project's.
        EXPECT_EQ(count(t), 1) << t;
        EXPECT_EQ(count(std::string(t) + " WHERE project_id = " + std::to_string(gone)), 0) << t;
    }
    // Deleting a project that does not exist counts as success.
    ASSERT_TRUE(project::delete_one(*pool_, 12345).ok());
    ASSERT_TRUE(project::delete_all(*pool_).ok());
    for (const char* t : tables) EXPECT_EQ(count(t), 0) << t;
    EXPECT_EQ(count("projects"), 0);
    // Ids are never handed out twice.
    EXPECT_GT(make_project(*pool_), kept);
}

}  // namespace
}  // namespace tw::entities
