// The clone-group files the benchmarks read: the engine's full form with generated blocks, about
// 20 KiB each on average, the same for the same seed.
#pragma once

#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

using Json = nlohmann::ordered_json;

// Builds clone-group documents as JSON text with a set structure and varying numbers and names.
// `group_file` draws how many blocks a group has, takes the base part of each from `base_block`,
// wraps it in a pair and adds the file and diff entries that refer to it. Both draw from the
// caller's engine, so a group's content depends on every draw made before it, and adding or moving
// a draw changes the output after it. Json keeps insertion order, so keys appear in the text in
// the order they are first assigned.
inline Json base_block(std::mt19937& rng, int id) {
    std::uniform_int_distribution<int> line(1, 5000), small(0, 40);
    Json b;
    b["id"] = id;
    b["filename"] = "cpd-block-" + std::to_string(id);
    for (const char* side : {"left", "right"}) {
        std::string s = side;
        b[s + "_name"] = "src/module" + std::to_string(small(rng)) + "/file_" +
                         std::to_string(line(rng)) + ".ts";
        b[s + "_funcname"] = "handleRequest" + std::to_string(small(rng));
        b[s + "_modified"] = "same";
        b[s + "_delete_cnt"] = small(rng);
        b[s + "_add_cnt"] = small(rng);
    }
    // A second pass over the sides, so that the names and change counts of both come before the
    // line numbers of either; merging the loops would change the key order and the draws.
    for (const char* side : {"left", "right"}) {
        std::string s = side;
        for (const char* k : {"_parent_id", "_file_id", "_file_id_OLD", "_from", "_from_OLD",
                              "_from_index", "_func_from_index", "_to", "_to_OLD", "_to_index",
                              "_loc", "_num_stmt", "_num_no_matched_stmt"})
            b[s + k] = line(rng);
        b[s + "_no_matches"] = Json::array({small(rng), small(rng), small(rng)});
        b[s + "_var_comma_stmt_total_cnt"] = small(rng);
        b[s + "_var_comma_stmt_exact_cnt"] = small(rng);
    }
    for (const char* k : {"ambiguous_num_stmt", "loc", "num_token_patterns",
                          "sum_token_types_per_stmt", "not_reserved_match_stmt_cnt", "group_id",
                          "group_id_OLD", "max_probability_level", "pickup_point_version"})
        b[k] = small(rng);
    for (const char* k : {"key_token_score", "diversity_stmt_score", "not_reserved_similarity",
                          "pickup_point_num", "last_mod_score", "max_ss_bug_score"})
        b[k] = std::uniform_real_distribution<double>(0, 100)(rng);
    b["pickup_point"] = "27.61";
    // The explicit array calls fix the nesting as [[1,[2,3]]].
    b["missing_changes_by_pair"] = Json::array({Json::array({1, Json::array({2, 3})})});
    b["inter_missing_change_sets"] = Json::array();
    // A braced list whose items are all pairs starting with a string becomes an object, so this
    // gives [{"a":1,"b":"x"}].
    b["ins_del_missing_changes"] = Json::array({{{"a", 1}, {"b", "x"}}});
    // For id 4207 this is [4207,4208,4209]; the list follows from the id alone, not from how many
    // blocks the group really has.
    b["group_block_ids"] = Json::array({id, id + 1, id + 2});
    b["next_analysis"] = {{"kept", true}, {"ids", Json::array({id})}};
    b["last_update_at_msec"] = 1709615229042;
    b["new_at_msec"] = 1709615229042;
    b["new_at_first_analysis"] = false;
    b["dropped"] = false;
    return b;
}

// Returns one group as compact JSON. The number of blocks, 2 to 12 and 7 on average, decides most
// of the size. The group number sets the key and the block ids, while the engine sets the rest of
// what varies.
inline std::string group_file(std::mt19937& rng, int group) {
    std::uniform_int_distribution<int> blocks_n(2, 12), line(1, 5000);
    int blocks = blocks_n(rng);
    Json metrics = {{"pickupPointVersion", 1}, {"pickupPointNotLog", 9.8e12},
                    {"pickupPointLog", 29.91}, {"pickupPointLevel", "mid"},
                    {"similarityScore", 93},   {"similarStatements", 17}};
    Json g;
    g["dataType"] = "OneSideModification";
    g["version"] = "1.0.0.0";
    g["key"] = std::to_string(group) + "-L";
    g["originalTargetPath"] = "/home/user/projects/webshop";
    g["repoPath"] = "/home/user/.cache/twinscope/snapshots/webshop";
    g["charEncoding"] = "UTF-8";
    // Reads the key back from the document, so it must come after the assignment of `key`; group
    // 42 gives a name ending in -42-L.png.
    g["fullScreenshotpath"] =
        "/tmp/out/2024-03-05_14-07-09_042-" + g["key"].get<std::string>() + ".png";
    g["langFamily"] = "ts";
    g["avgMetrix"] = metrics;
    g["maxMetrix"] = metrics;
    g["analyzedAtMsec"] = 1709615229042;
    g["commitHash"] = "0123456789abcdef0123456789abcdef01234567";
    g["commitAtMsec"] = 1709600000000;
    g["prevAnalyzedAtMsec"] = nullptr;
    g["prevCommitHash"] = nullptr;
    g["prevCommitAtMsec"] = nullptr;
    Json ex = {{"bookmarked", false},
               {"max_at_msec", 1709615229042},
               {"id", group},
               {"block_ids", Json::array()},
               {"max_last_update_at_msec", -1},
               {"min_new_at_msec", 1709615229042},
               {"max_pickup_point_log_ever", 29.91},
               {"max_pickup_point_log", 29.91},
               {"max_not_first_new_at_msec", 1709615229042},
               {"max_last_super_evil", nullptr}};
    Json list = Json::array(), files = Json::array(), diffs = Json::array();
    for (int b = 0; b < blocks; ++b) {
        // At most 12 blocks use the 100 ids set aside for a group, so ids do not collide between
        // groups: group 42, block 7 gets 4207.
        int id = group * 100 + b;
        ex["block_ids"].push_back(id);
        Json block = base_block(rng, id);
        Json pair = {{"dropped", false},          {"baseBlock", block},
                     {"pickupPointVersion", 1},   {"pickupPoint", 29},
                     {"pickupPointNotLog", 9e12}, {"pickupPointLevel", "mid"},
                     {"similarStatements", 17},   {"similarityScore", 93}};
        for (const char* side : {"left", "right"}) {
            std::string s = side;
            int from = line(rng);
            // Indexing creates the `files` object on the first side and adds to it on the second.
            // The ids here end in -LEFT or -RIGHT, while those of the diffs below use the
            // lower-case side name.
            pair["files"][s] = {{"id", std::to_string(id) + (s == "left" ? "-LEFT" : "-RIGHT")},
                                {"pairId", std::to_string(id)},
                                {"fullFilepath", block[s + "_name"]},
                                {"lineFrom", from},
                                {"lineTo", from + 20},
                                {"rangeGroupId", 0}};
            // Each block adds one entry per side without looking for repeats, so a group of 7
            // blocks lists 14 files even if two names are equal.
            files.push_back({{"fullFilepath", block[s + "_name"]}});
            diffs.push_back({{"id", std::to_string(id) + "-" + s},
                             {"pairId", std::to_string(id)},
                             {"fileHolderId", 0},
                             {"blockHolderId", 0},
                             {"rangeGroupId", 0},
                             {"blockId_TARGET", id},
                             {"fullFilepath", block[s + "_name"]},
                             {"old", nullptr},
                             {"new", {{"lineFrom", from}, {"lineTo", from + 20}}},
                             {"modified", false}});
        }
        list.push_back(pair);
    }
    // Assignment stores a copy, so `ex` goes in only after the loop has filled its block_ids; the
    // same holds for the lists below.
    g["cpdGroupEx"] = ex;
    g["inconsistent"] = false;
    g["issueLevel"] = 10;
    g["sameAsParent"] = false;
    g["cpdSsList"] = list;
    g["cpdSsFiles_OLD"] = Json::array();
    g["cpdSsFiles_NEW"] = files;
    g["appFileDiffs"] = diffs;
    g["appFileDiffGroups_MODIFIED"] = Json::array();
    g["appFileDiffGroups_UN_MODIFIED"] = Json::array();
    return g.dump();
}

}  // namespace bench
