/*
 * Checks how the engine's result files become records and texts. Samples shaped like the engine's
 * output go through read_file_list or read_cpd_json, either straight from a string or through the
 * loaders that open a file. The records are then compared, and file lists are also written in
 * their shorter stored form and read back. The loader tests watch the log as well, because only a
 * parse failure is logged there, with a window of the text around the error column. The last tests
 * cover the helpers for that window, for time texts and for file keys.
 */
#include "project_analysis_handler/result_files.h"

#include <ctime>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"
#include "util/env.h"
#include "util/log.h"

namespace tw::project_analysis_handler {
namespace {

// filelist.json as the engine writes it when the target has no git HEAD.
const char* kNotGitFileList =
    R"({"files":[],"cloneFiles":[],"oneSideModificationFiles":[],"groupCpdFiles":[],)"
    R"("groupCpdSsFiles":[],"suspendedReasons":null,"analysisOverview":{)"
    R"("startedAt":"2024/3/5 14:07:09","startedAtMsec":1709615229042,)"
    R"("endedAt":"2024/3/5 14:07:09","endedAtMsec":1709615229042,"aborted":true,)"
    R"("totalBlockCnt":0,"filteredBlockCnt":0,"totalCpdGroupCnt":0,"filteredCpdGroupCnt":0,)"
    R"("totalStmtCnt":0,"totalCpdStmtCnt":0,"totalCpdRatio":0,"fileTypeInfoList":[],)"
    R"("commitHash":"","commitAtMsec":null},"repoName":"","branchName":"",)"
    R"("analysisStatus":"notGitRepository"})";

// An "analyzed" file list with everything the engine writes.
const char* kAnalyzedFileList =
    R"({"files":[],"cloneFiles":[],"oneSideModificationFiles":[],"groupCpdFiles":[],)"
    R"("groupCpdSsFiles":[{"filepath":"/c/out/2024-03-05_14-07-09_042-17-L.json"},)"
    R"({"filepath":"/c/out/2024-03-05_14-07-09_042-3-L.json"}],)"
    R"("suspendedReasons":{"ignoredMinLength":12,"ignoredBlockKindCnt":0,"ignoredBlockCnt":0,)"
    R"("ignoredFileCnt":1,"ignoredFileTotalSize":20,"ignoredFileTokenizeCnt":0,)"
    R"("analyzedFileCnt":40,"analyzedFileTotalSize":9000},"analysisOverview":{)"
    R"("startedAt":"x","startedAtMsec":1709615229042,"endedAt":"y","endedAtMsec":1709615290000,)"
    R"("aborted":false,"totalBlockCnt":31,"filteredBlockCnt":7,"totalCpdGroupCnt":12,)"
    R"("filteredCpdGroupCnt":2,"totalStmtCnt":5000,"totalCpdStmtCnt":400,"totalCpdRatio":0.08,)"
    R"("fileTypeInfoList":[{"lang":"c","numFiles":40,"totalLines":9000,"totalStmts":5000,)"
    R"("totalFileSize":9000}],"commitHash":"0123456789abcdef0123456789abcdef01234567",)"
    R"("commitAtMsec":1709600000000},"repoName":"","branchName":"","analysisStatus":"analyzed"})";

// One clone-group file; `extra_files` adds the self-contained variant's parts.
std::string group_file(bool self_contained) {
    // The fragment starts with its own comma, since it is spliced in right after a `fullFilepath`
    // value. Left empty, it leaves the JSON valid and the key absent. It goes into both
    // `cpdSsFiles_NEW` entries, and the same flag adds `hasRawText` at the end. The \n stays an
    // escape in the JSON because the string is raw.
    std::string source = self_contained ? R"(,"source":"int main() {\n  return 0;\n}\n")" : "";
    return std::string(
               R"({"dataType":"OneSideModification","version":"1.0.0.0","key":"17-L",)"
               R"("originalTargetPath":"C:/p","repoPath":"/c/repo","charEncoding":"UTF-8",)"
               R"("fullScreenshotpath":"/c/out/2024-03-05_14-07-09_042-17-L.png","langFamily":"c",)"
               R"("avgMetrix":{"pickupPointVersion":1,"pickupPointNotLog":1e12,"pickupPointLog":27.6,)"
               R"("pickupPointLevel":"mid","similarityScore":90,"similarStatements":14},)"
               R"("maxMetrix":{"pickupPointVersion":1,"pickupPointNotLog":2e13,"pickupPointLog":30.5,)"
               R"("pickupPointLevel":"high","similarityScore":97,"similarStatements":20},)"
               R"("analyzedAtMsec":1709615229042,"commitHash":"abc","commitAtMsec":1709600000000,)"
               R"("prevAnalyzedAtMsec":null,"prevCommitHash":null,"prevCommitAtMsec":null,)"
               R"("cpdGroupEx":{"bookmarked":false,"max_at_msec":1709615229042,"id":17,)"
               R"("block_ids":[4,9],"max_last_update_at_msec":-1,"min_new_at_msec":1709615229042,)"
               R"("max_pickup_point_log_ever":30.5,"max_pickup_point_log":30.5,)"
               R"("max_last_mod_at_msec":1709615229042,"max_last_super_evil":{"at_msec":1709615229000,)"
               R"("old_commit_hash":"a","new_commit_hash":"b","fixed_list":[{"texts":["x",";"],)"
               R"("index_ADDED":3,"index_NOT_FIXED_LIST":[1,2]}]}},)"
               R"("inconsistent":true,"issueLevel":20,"sameAsParent":false,)"
               R"("cpdSsList":[{"dropped":false,"baseBlock":{"id":4,"filename":"cpd-block-4",)"
               R"("left_name":"src/a.c","right_name":"src/b.c","missing_changes_by_pair":[[1,[2]]],)"
               R"("next_analysis":{"k":null},"left_modified":"same"},"pickupPointVersion":1,)"
               R"("pickupPoint":30,"pickupPointNotLog":2e13,"pickupPointLevel":"high",)"
               R"("similarStatements":20,"similarityScore":97,"files":{"left":{"id":"4-LEFT"}}}],)"
               R"("cpdSsFiles_OLD":[],"cpdSsFiles_NEW":[{"fullFilepath":"src/a.c")") +
           source + R"(},{"fullFilepath":"src/b.c")" + source +
           R"(}],"appFileDiffs":[{"id":"4-left","pairId":"4-right","fileHolderId":0,)"
           R"("blockHolderId":0,"rangeGroupId":0,"blockId_TARGET":4,"fullFilepath":"src/b.c",)"
           R"("old":null,"new":{"lineFrom":10,"lineTo":24},"modified":true},{"id":"4-right",)"
           R"("pairId":"4-left","fileHolderId":0,"blockHolderId":0,"rangeGroupId":0,)"
           R"("blockId_TARGET":4,"fullFilepath":"src/a.c","old":{"lineFrom":1,"lineTo":1},)"
           R"("new":{"lineFrom":9,"lineTo":23},"modified":false}],)"
           R"("appFileDiffGroups_MODIFIED":[],"appFileDiffGroups_UN_MODIFIED":[])" +
           (self_contained ? std::string(R"(,"hasRawText":true})") : std::string("}"));
}

// The engine's text has more than the record keeps: the stored form drops the readable start and
// end times, the file type list and the repository names. The ratio arrives as the integer 0 and
// is written as 0.0, so the reader has to accept an integer for a floating-point field. A null
// commit time becomes an empty optional and is written as null again.
TEST(ResultFilesTest, NotGitRepositoryFileListReadsAndStores) {
    auto r = read_file_list(kNotGitFileList);
    // ASSERT rather than EXPECT, because the lines below take the value and must not run on a
    // failed result. The error text is only evaluated when the check fails.
    ASSERT_TRUE(r.ok()) << r.error().message();
    const FileList& fl = r.value();
    EXPECT_EQ(fl.analysis_status, "notGitRepository");
    EXPECT_TRUE(fl.analysis_overview.aborted);
    EXPECT_EQ(fl.analysis_overview.total_cpd_ratio, 0.0);
    EXPECT_EQ(fl.analysis_overview.commit_at_msec, std::nullopt);
    EXPECT_TRUE(fl.group_cpd_ss_files.empty());
    EXPECT_EQ(write_stored_file_list(fl),
              R"({"analysisStatus":"notGitRepository","analysisOverview":{)"
              R"("startedAtMsec":1709615229042,"endedAtMsec":1709615229042,"aborted":true,)"
              R"("totalBlockCnt":0,"filteredBlockCnt":0,"totalCpdGroupCnt":0,)"
              R"("filteredCpdGroupCnt":0,"totalStmtCnt":0,"totalCpdStmtCnt":0,)"
              R"("totalCpdRatio":0.0,"commitHash":"","commitAtMsec":null},"groupCpdSsFiles":[]})");
}

// What the writer produces has to be readable by the same reader that takes the engine's files,
// although it holds only three top-level keys. So the reader must not insist on the keys that the
// stored form leaves out.
TEST(ResultFilesTest, StoredFormRoundTripKeepsOnlyTheRecord) {
    auto r = read_file_list(kAnalyzedFileList);
    ASSERT_TRUE(r.ok()) << r.error().message();
    FileList fl = r.value();
    // Stops the test on a wrong size, since the next line indexes the second entry. The entries
    // stay in file order: 17-L first, then 3-L, not sorted.
    ASSERT_EQ(fl.group_cpd_ss_files.size(), 2u);
    EXPECT_EQ(fl.group_cpd_ss_files[1].filepath, "/c/out/2024-03-05_14-07-09_042-3-L.json");

    // The import stores the list with its groups taken out.
    FileList stored = fl;
    // Only the copy loses its groups; `fl` keeps both for the second round trip below. The cleared
    // list is still written, as an empty array and not as a missing key.
    stored.group_cpd_ss_files.clear();
    std::string text = write_stored_file_list(stored);
    EXPECT_EQ(text,
              R"({"analysisStatus":"analyzed","analysisOverview":{"startedAtMsec":1709615229042,)"
              R"("endedAtMsec":1709615290000,"aborted":false,"totalBlockCnt":31,)"
              R"("filteredBlockCnt":7,"totalCpdGroupCnt":12,"filteredCpdGroupCnt":2,)"
              R"("totalStmtCnt":5000,"totalCpdStmtCnt":400,"totalCpdRatio":0.08,)"
              R"("commitHash":"0123456789abcdef0123456789abcdef01234567",)"
              R"("commitAtMsec":1709600000000},"groupCpdSsFiles":[]})");
    auto back = read_file_list(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Compares whole records, so a field that the writer forgot or the reader mixed up shows here
    // even if the text above was adjusted to match.
    EXPECT_EQ(back.value(), stored);

    // With groups, odd texts and absent values it still reads back to the same record.
    fl.analysis_status = "q\"\\\n\x01\xE3\x81\x82";
    fl.analysis_overview.total_cpd_ratio.reset();
    fl.analysis_overview.commit_at_msec.reset();
    text = write_stored_file_list(fl);
    EXPECT_THAT(text, ::testing::HasSubstr(R"("totalCpdRatio":null,)"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("commitAtMsec":null},)"));
    // The expected text is two adjacent literals because a raw string cannot hold hex escapes: the
    // first needs its backslashes kept as they are, the second needs real bytes.
    EXPECT_THAT(text, ::testing::StartsWith(R"({"analysisStatus":"q\"\\\n\u0001)"
                                            "\xE3\x81\x82\""));
    back = read_file_list(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), fl);
}

// The ratio keeps a mark of being floating-point: 1.0 is written as "1.0", not "1", and a large
// exponent carries its plus sign. JSON has no way to write NaN or infinity, so both become null,
// the same text as an absent ratio, and cannot be told apart from it after reading back.
TEST(ResultFilesTest, StoredFormRatioTexts) {
    struct Case {
        std::optional<double> ratio;
        const char* text;
    } cases[] = {{0.5, "0.5"},      {1.0, "1.0"},  {std::nullopt, "null"},
                 {1e300, "1e+300"}, {NAN, "null"}, {INFINITY, "null"}};
    for (const auto& c : cases) {
        FileList fl;
        fl.analysis_overview.total_cpd_ratio = c.ratio;
        // The comma after the number is part of the match. Without it, "0.5" would also match a
        // longer text such as 0.53.
        EXPECT_THAT(write_stored_file_list(fl),
                    ::testing::HasSubstr(std::string("\"totalCpdRatio\":") + c.text + ","))
            << c.text;
    }
}

// The sample holds many more keys than the record takes, several of them near twins of the wanted
// ones, so a reader that picked the wrong twin would fail here.
TEST(ResultFilesTest, GroupFileReadsItsEightKeys) {
    auto r = read_cpd_json(group_file(false));
    ASSERT_TRUE(r.ok()) << r.error().message();
    CpdJson expected;
    expected.key = "17-L";
    expected.inconsistent = true;
    expected.same_as_parent = false;
    expected.issue_level = 20;
    expected.analyzed_at_msec = 1709615229042;
    // These come from `maxMetrix`; the neighbouring `avgMetrix` has 27.6, "mid", 90 and 14
    // instead. 30.5 has an exact binary form, so comparing floats for equality is sound.
    expected.max_metrix = MaxMetrics{30.5f, "high", 97, 20};
    // The empty second field is `max_not_first_new_at_msec`, a key the sample does not have. The
    // last field is a plain number where -1 stays -1 and does not turn into an absent value.
    expected.cpd_group_ex =
        CpdGroupEx{false, std::nullopt, 1709615229042, LastSuperEvil{1709615229000}, -1};
    // The line range is taken from `new`, not `old`: the second diff has 1-1 in `old` and 9-23 in
    // `new`. The order of the file is kept.
    expected.app_file_diffs = {AppFileDiff{"src/b.c", {10, 24}}, AppFileDiff{"src/a.c", {9, 23}}};
    EXPECT_EQ(r.value(), expected);

    // The self-contained variant only adds keys the record does not hold, so it must give an equal
    // record.
    auto self_contained = read_cpd_json(group_file(true));
    ASSERT_TRUE(self_contained.ok()) << self_contained.error().message();
    EXPECT_EQ(self_contained.value(), expected);
}

// The smallest group the reader has to take: a missing `similarityScore`, two missing times and a
// null `max_last_super_evil` each read as absent. The level is kept as text, so a word outside the
// usual ones, "odd", is not an error, and neither are a negative log value or an empty diff list.
TEST(ResultFilesTest, GroupWithoutOptionalTimes) {
    auto r = read_cpd_json(
        R"({"key":"3-L","inconsistent":false,"sameAsParent":true,"issueLevel":7,)"
        R"("analyzedAtMsec":0,"maxMetrix":{"pickupPointLog":-1.5,"pickupPointLevel":"odd",)"
        R"("similarStatements":3},"cpdGroupEx":{"bookmarked":true,"max_last_update_at_msec":-1,)"
        R"("max_last_super_evil":null},"appFileDiffs":[]})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().max_metrix.similarity_score, std::nullopt);
    EXPECT_EQ(r.value().max_metrix.pickup_point_level, "odd");
    EXPECT_TRUE(r.value().app_file_diffs.empty());
    EXPECT_EQ(to_diagnostic(r.value().cpd_group_ex),
              "CpdGroupEx { bookmarked: true, max_not_first_new_at_msec: None, "
              "max_last_mod_at_msec: None, max_last_super_evil: None, "
              "max_last_update_at_msec: -1 }");
}

// The diagnostic text names each field in declaration order and wraps optional ones as Some(...)
// or None, in the style of Rust's debug output. It is compared in full, so a renamed or reordered
// field changes the expected strings.
TEST(ResultFilesTest, DiagnosticForms) {
    CpdGroupEx g{false, 5, -7, LastSuperEvil{9}, 1709615229042};
    EXPECT_EQ(to_diagnostic(g),
              "CpdGroupEx { bookmarked: false, max_not_first_new_at_msec: Some(5), "
              "max_last_mod_at_msec: Some(-7), max_last_super_evil: Some(LastSuperEvil { "
              "at_msec: 9 }), max_last_update_at_msec: 1709615229042 }");

    // The numbers 1 to 8 differ from each other, so two swapped counters would show. The quote
    // inside the hash must come out escaped, and a ratio of 1.0 must keep its ".0".
    AnalysisOverview o{1, 2, true, 3, 4, 5, 6, 7, 8, 1.0, "ab\"c", std::nullopt};
    EXPECT_EQ(to_diagnostic(o),
              "AnalysisOverview { started_at_msec: 1, ended_at_msec: 2, aborted: true, "
              "total_block_cnt: 3, filtered_block_cnt: 4, total_cpd_group_cnt: 5, "
              "filtered_cpd_group_cnt: 6, total_stmt_cnt: 7, total_cpd_stmt_cnt: 8, "
              "total_cpd_ratio: Some(1.0), commit_hash: \"ab\\\"c\", commit_at_msec: None }");
    // The same object is changed step by step, so the later checks look only at the piece that
    // changed. 0.25 is exact in binary and prints without rounding digits.
    o.total_cpd_ratio = 0.25;
    o.commit_at_msec = 1709600000000;
    EXPECT_THAT(to_diagnostic(o), ::testing::HasSubstr("total_cpd_ratio: Some(0.25), "));
    EXPECT_THAT(to_diagnostic(o), ::testing::HasSubstr("commit_at_msec: Some(1709600000000) }"));
    o.total_cpd_ratio.reset();
    EXPECT_THAT(to_diagnostic(o), ::testing::HasSubstr("total_cpd_ratio: None, "));
}

// Each record as "target LEVEL message".
std::vector<std::string> logged_lines(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        out.push_back(r.target + " " + log::level_name(r.level) + " " + r.message);
    return out;
}

// Same reading as above, but through real files. The capture must exist before the loads, because
// the test also claims that a successful load logs nothing.
TEST(ResultFilesTest, LoadersReadFiles) {
    test::TempDir dir;
    test::write_file(dir / "filelist.json", kAnalyzedFileList);
    test::write_file(dir / "g-17-L.json", group_file(false));
    test::LogCapture capture;
    auto fl = load_filelist_json((dir / "filelist.json").string());
    ASSERT_TRUE(fl.ok()) << fl.error().message();
    EXPECT_EQ(fl->analysis_overview.filtered_cpd_group_cnt, 2u);
    auto group = load_cpd_json((dir / "g-17-L.json").string());
    ASSERT_TRUE(group.ok()) << group.error().message();
    EXPECT_EQ(group->key, "17-L");
    EXPECT_TRUE(logged_lines(capture).empty());

    // The engine's strings may hold half a surrogate pair; in a skipped value that is no fault.
    std::string lone = kAnalyzedFileList;
    lone.replace(lone.find(R"("files":[])"), 10, R"("files":[{"name":"a\udc00\ud83d.c"}])");
    test::write_file(dir / "lone.json", lone);
    auto with_lone = load_filelist_json((dir / "lone.json").string());
    ASSERT_TRUE(with_lone.ok()) << with_lone.error().message();
    EXPECT_EQ(with_lone->analysis_status, "analyzed");
}

// Failures that happen before parsing are only returned, and the caller gets the cause in the
// message: no such file, a folder in place of a file, or bytes that are not text. The byte FF
// cannot occur in UTF-8, so bad.json is refused although its JSON structure is complete.
TEST(ResultFilesTest, UnreadableFilesLogNothing) {
    test::TempDir dir;
    test::write_file(dir / "bad.json", "{\"key\":\"\xFF\"}");
    test::LogCapture capture;
    auto missing = load_filelist_json((dir / "filelist.json").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("No such file or directory"));
    auto folder = load_cpd_json(dir.str());
    ASSERT_FALSE(folder.ok());
    EXPECT_THAT(folder.error().message(), ::testing::HasSubstr("Is a directory"));
    auto not_utf8 = load_cpd_json((dir / "bad.json").string());
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_THAT(not_utf8.error().message(), ::testing::HasSubstr("valid UTF-8"));
    EXPECT_TRUE(logged_lines(capture).empty());
}

// A parse failure is returned and also logged as five records: a rule of 40 equals signs, the
// path, the context, the error and the rule again. The text has 62 bytes and the offending 1 is at
// column 60, so a window of 50 bytes on either side runs from 10 to 62, cut at the end of the
// text.
TEST(ResultFilesTest, ParseErrorLogsTheContextBlock) {
    test::TempDir dir;
    std::string text = R"({"analysisStatus":"analyzed","analysisOverview":{"aborted":1}})";
    test::write_file(dir / "filelist.json", text);
    std::string path = (dir / "filelist.json").string();
    test::LogCapture capture;
    auto r = load_filelist_json(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid type: integer `1`, expected a boolean at line 1 column 60");
    // Target, level and the start of the message in one string; "[Error] " belongs to the message
    // itself and is repeated on each of the five records.
    const std::string prefix = "twinscope::project_analysis_handler ERROR [Error] ";
    EXPECT_THAT(logged_lines(capture),
                ::testing::ElementsAre(
                    prefix + std::string(40, '='), prefix + "Failed to load filelist.json: " + path,
                    prefix + "Context: filelist.json(10-62): " + text.substr(10),
                    prefix + "Error message: Error(\"invalid type: integer `1`, expected a "
                             "boolean\", line: 1, column: 60)",
                    prefix + std::string(40, '=')));

    // A group file names itself "cpdjson"; an empty one fails at its end with an empty window.
    test::write_file(dir / "empty-L.json", "");
    auto empty = load_cpd_json((dir / "empty-L.json").string());
    ASSERT_FALSE(empty.ok());
    auto lines = logged_lines(capture);
    // The capture still holds the first failure's five records, so the second block starts at
    // index 5 with its rule; 6, 7 and 8 are its path, context and error. The size is asserted
    // first because these are indexed directly.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[6], prefix + "Failed to load cpdjson: " + (dir / "empty-L.json").string());
    EXPECT_EQ(lines[7], prefix + "Context: cpdjson(0-0): ");
    EXPECT_THAT(lines[8], ::testing::HasSubstr("unexpected end of input"));
    EXPECT_THAT(lines[8], ::testing::EndsWith(", line: 1, column: 0)"));
}

// The window reaches 50 bytes to each side of the column and is cut to the text: in 220 bytes,
// column 200 gives 150-220, and column 300, past the end, gives the empty 220-220. An edge that
// falls inside a multi-byte character moves outwards so that the snippet stays valid UTF-8. In
// `wide`, the "あ" characters take bytes 44-46, 47-49 and 103-105. Column 96 starts at 46 and moves
// back to 44, column 98 moves from 48 to 47, and column 54 ends at 104 and moves on to 106.
TEST(ResultFilesTest, ContextWindowBounds) {
    std::string ascii300(300, 'a');
    std::string ascii220(220, 'a');
    // "あ" is three bytes: E3 81 82.
    std::string wide = std::string(40, 'a') + "\"/p/\xE3\x81\x82\xE3\x81\x82.c\"" +
                       std::string(50, 'b') + "\xE3\x81\x82" + std::string(10, 'c');
    struct Case {
        const std::string& text;
        std::size_t column;
        std::size_t start, end;
    } cases[] = {
        {ascii300, 10, 0, 60},  {ascii220, 200, 150, 220}, {ascii220, 300, 220, 220},
        {ascii300, 50, 0, 100}, {wide, 96, 44, 116},       {wide, 98, 47, 116},
        {wide, 54, 4, 106},
    };
    for (const auto& c : cases) {
        ContextWindow w = context_window(c.text, c.column);
        EXPECT_EQ(w.start, c.start) << c.column;
        EXPECT_EQ(w.end, c.end) << c.column;
        // Offsets count bytes, not characters, so the snippet must equal the plain byte range of
        // the text.
        EXPECT_EQ(w.snippet, std::string_view(c.text).substr(w.start, w.end - w.start));
    }
    // An empty file fails at column 0, so the window has to cope with having nothing to cut from.
    EXPECT_EQ(context_window("", 0).end, 0u);
}

// The text shows local time and ends in Z under either zone, so 0 gives 09:00 in the second
// column. Milliseconds round down: -1 is the last one of 1969, not a negative fraction. Years
// above 9999 get a plus sign, years below 0 a minus. The range is checked twice: the last valid
// instant fails at UTC+9 because its local time would pass year 262143, while one millisecond
// before the first fails in both zones, though nine hours later would be in range.
TEST(ResultFilesTest, TimeTextUnderTwoZones) {
    struct Case {
        int64_t msec;
        const char* utc;
        const char* utc_plus_9;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01T09:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z", "1970-01-01T08:59:59.999Z"},
        {1709615229123, "2024-03-05T05:07:09.123Z", "2024-03-05T14:07:09.123Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z", "+10000-01-01T08:59:59.999Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z", "0000-01-01T09:00:00.000Z"},
        {-62167219200001, "-0001-12-31T23:59:59.999Z", "0000-01-01T08:59:59.999Z"},
        {8210298412799999, "+262143-12-31T23:59:59.999Z", "Invalid timestamp"},
        {-8334632851200000, "-262144-01-01T00:00:00.000Z", "-262144-01-01T09:00:00.000Z"},
        {-8334632851200001, "Invalid timestamp", "Invalid timestamp"},
        {INT64_MAX, "Invalid timestamp", "Invalid timestamp"},
        {INT64_MIN, "Invalid timestamp", "Invalid timestamp"},
    };
    // Folds success and failure into one string, so the table can list the error text in the same
    // columns as the times.
    auto text = [](int64_t msec) {
        auto r = msec_to_datetime_string(msec);
        return r.ok() ? r.value() : r.error().message();
    };
    {
        // Each zone is set in its own block, so the first setting is undone before the second
        // starts. The conversion has to follow a TZ that changes while the process runs; a zone
        // remembered from the first block would fail the second.
        test::ScopedEnv tz("TZ", "UTC0");
        for (const auto& c : cases) EXPECT_EQ(text(c.msec), c.utc) << c.msec;
    }
    {
        // POSIX zone texts count hours west of Greenwich as positive, so "JST-9" is nine hours
        // ahead of UTC.
        test::ScopedEnv tz("TZ", "JST-9");
        for (const auto& c : cases) EXPECT_EQ(text(c.msec), c.utc_plus_9) << c.msec;
    }
}

// A key is the path, "::" and the line range; the six diffs give five keys because one is
// repeated. Sorting is on the whole key as bytes, not on path and number: "10-20" comes before
// "9-12" since '1' is less than '9', "src/a.c::" comes before "src/a::" since '.' is less than
// ':', and the non-ASCII name comes last because its first byte, E3, is above any ASCII letter.
TEST(ResultFilesTest, DetectedFileKeys) {
    std::vector<AppFileDiff> diffs = {
        {"src/a.c", {9, 12}}, {"src/a.c", {10, 20}},          {"src/b.c", {1, 5}},
        {"src/a.c", {9, 12}}, {"src/\xE3\x81\x82.c", {1, 2}}, {"src/a", {1, 2}},
    };
    EXPECT_THAT(detected_file_keys(diffs),
                ::testing::ElementsAre("src/a.c::10-20", "src/a.c::9-12", "src/a::1-2",
                                       "src/b.c::1-5", "src/\xE3\x81\x82.c::1-2"));
    // No diffs give an empty list, not one with an empty key.
    EXPECT_TRUE(detected_file_keys({}).empty());
}

}  // namespace
}  // namespace tw::project_analysis_handler
