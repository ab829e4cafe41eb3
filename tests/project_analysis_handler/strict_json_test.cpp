/*
 * Feeds short JSON texts to read_file_list and read_cpd_json and compares the exact error,
 * position included, then checks the error forms and the helpers that quote text and print floats.
 * Rows pair a text with its expected message, and expect_rows runs a whole table through one of
 * the two readers, so a new rule is mostly a new row. Texts at the edge of what is accepted are
 * read back value by value in a test of their own. A change to a row's text can move its expected
 * column.
 */
#include "util/strict_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "project_analysis_handler/result_files.h"

namespace tw::project_analysis_handler {
namespace {

// A complete file list with the overview in its array form, to keep rows short.
const std::string kOverview = R"([1,2,false,3,4,5,6,7,8,0.5,"h",9])";
// `extra` goes in right before the closing brace, so it must be empty or begin with a comma. With
// an empty `extra` the text is 103 bytes long, which the row on trailing characters relies on: its
// space is byte 104 and its x byte 105, the column expected there.
std::string file_list_with(const std::string& extra) {
    return R"({"analysisStatus":"analyzed","analysisOverview":)" + kOverview +
           R"(,"groupCpdSsFiles":[])" + extra + "}";
}

struct Row {
    std::string text;
    std::string error;  // empty: reads
};

// A read that succeeds counts as an empty string, so one comparison also catches a row that should
// fail but reads. `cpd` picks the reader for the whole table, so rows for the two readers cannot
// be mixed.
void expect_rows(const std::vector<Row>& rows, bool cpd) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::string got;
        if (cpd) {
            auto r = read_cpd_json(row.text);
            got = r.ok() ? "" : r.error().message();
        } else {
            auto r = read_file_list(row.text);
            got = r.ok() ? "" : r.error().message();
        }
        // Not an ASSERT, so that one wrong row does not hide the results of those after it.
        EXPECT_EQ(got, row.error);
    }
}

// The column is that of the last byte read when the error is found. In {"analysisStatus":1} the
// brace, the quoted key and the colon take 1 + 16 + 1 bytes, so the refused 1 is at column 19. A
// repeated field is placed at the end of its second key, and a missing one at the closing brace of
// its record, since only there is it known to be missing.
TEST(StrictJsonTest, ReadingRules) {
    // Where a text breaks several rules, its row also fixes which one is reported. With
    // {"analysisOverview":{"startedAtMsec":1}} the inner record closes first, so its endedAtMsec
    // is named and not the outer analysisStatus. The large integers sit just past a limit:
    // 4294967296 is 2^32 and 9223372036854775808 is 2^63, each one more than its field can hold.
    expect_rows(
        {
            // Keys match exactly; other spellings are skipped like any unknown key.
            {R"({"AnalysisStatus":"a"})", R"(missing field "analysisStatus" at line 1 column 22)"},
            {R"({"analysis_status":"a"})", R"(missing field "analysisStatus" at line 1 column 23)"},
            {file_list_with(R"(,"x":{"a":[1,{"b":null}],"c":"d"},"x":7,"files":[])"), ""},
            // A field's key twice is refused even with equal values.
            {R"({"analysisStatus":"a","analysisStatus":"a"})",
             R"(duplicate field "analysisStatus" at line 1 column 38)"},
            {R"({"analysisOverview":{"commitHash":"a","commitHash":"a"}})",
             R"(duplicate field "commitHash" at line 1 column 50)"},
            // Missing required fields; null only where the field is optional.
            {R"({})", R"(missing field "analysisStatus" at line 1 column 2)"},
            {R"({"analysisOverview":{"startedAtMsec":1}})",
             R"(missing field "endedAtMsec" at line 1 column 39)"},
            {R"({"analysisStatus":null})",
             R"(invalid type: null, expected a string at line 1 column 22)"},
            {R"({"analysisOverview":null})",
             R"(invalid type: null, expected an object or array for AnalysisOverview at line 1 column 24)"},
            {R"({"analysisOverview":{"aborted":null}})",
             R"(invalid type: null, expected a boolean at line 1 column 35)"},
            // Types: strings, booleans, arrays and records only as themselves.
            {R"({"analysisStatus":1})",
             R"(invalid type: integer `1`, expected a string at line 1 column 19)"},
            {R"({"analysisOverview":{"aborted":1}})",
             R"(invalid type: integer `1`, expected a boolean at line 1 column 32)"},
            {R"({"analysisOverview":{"commitHash":true}})",
             R"(invalid type: boolean `true`, expected a string at line 1 column 38)"},
            {R"({"groupCpdSsFiles":{}})",
             R"(invalid type: an object, expected an array of GroupCpdSsFiles at line 1 column 20)"},
            {R"({"groupCpdSsFiles":["a"]})",
             R"(invalid type: string "a", expected an object or array for GroupCpdSsFiles at line 1 column 23)"},
            {R"({"analysisOverview":"x"})",
             R"(invalid type: string "x", expected an object or array for AnalysisOverview at line 1 column 23)"},
            // Integer widths and signs; no fraction or exponent.
            {R"({"analysisOverview":{"totalBlockCnt":2.0}})",
             R"(invalid type: floating point `2.0`, expected an unsigned 32-bit integer at line 1 column 40)"},
            {R"({"analysisOverview":{"totalBlockCnt":-1}})",
             R"(invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 39)"},
            {R"({"analysisOverview":{"totalBlockCnt":4294967296}})",
             R"(invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 column 47)"},
            {R"({"analysisOverview":{"startedAtMsec":1e3}})",
             R"(invalid type: floating point `1000.0`, expected a signed 64-bit integer at line 1 column 40)"},
            {R"({"analysisOverview":{"startedAtMsec":9223372036854775808}})",
             R"(invalid value: integer `9223372036854775808`, expected a signed 64-bit integer at line 1 column 56)"},
            {R"({"analysisOverview":{"totalCpdRatio":"0.5"}})",
             R"(invalid type: string "0.5", expected a number at line 1 column 42)"},
            {R"({"analysisOverview":{"totalCpdRatio":1e400}})",
             R"(number overflow parsing '1e400' at line 1 column 42)"},
            // The array form of a record: exactly its fields, in field order.
            {R"(["a",)" + kOverview + ",[]]", ""},
            {R"(["a",)" + kOverview + ",[[\"/o/1-L.json\"]]]", ""},
            {R"(["a",)" + kOverview + "]",
             R"(invalid length 2, expected an array of 3 values for FileList at line 1 column 39)"},
            {R"(["a",)" + kOverview + ",[],1]",
             R"(invalid length: more than 3 values, expected 3 for FileList at line 1 column 43)"},
            {R"({"analysisOverview":[1,2,false]})",
             R"(invalid length 3, expected an array of 12 values for AnalysisOverview at line 1 column 31)"},
            // After the document only JSON whitespace may follow; no byte-order mark.
            {file_list_with("") + " \t\r\n", ""},
            {file_list_with("") + " x",
             "trailing characters after the document at line 1 column 105"},
            {"\xEF\xBB\xBF" + file_list_with(""),
             "unexpected byte-order mark, expected a JSON value at line 1 column 1"},
            {"",
             "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
             "literal at line 1 column 0"},
            {"[]",
             "invalid length 0, expected an array of 3 values for FileList at line 1 column 2"},
            {"7",
             "invalid type: integer `7`, expected an object or array for FileList at line 1 column "
             "1"},
            // A lone surrogate escape is skipped with its key's value, wherever it sits in it;
            // in a text field that is read, or in a key, the parser's own error stands.
            {file_list_with(R"(,"x":"\ud800","y":{"a":["\udc00x\\ud800"],"\ud83d":1})"), ""},
            {file_list_with(R"(,"x":"ok \ud83d\ude00 \\ud800")"), ""},
            {R"({"analysisStatus":"a\ud800b"})",
             R"(syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '"a\ud800b' at line 1 column 27)"},
            {R"({"analysisStatus":"\udc00"})",
             R"(syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '"\udc00' at line 1 column 25)"},
            {R"({"groupCpdSsFiles":[{"filepath":"\ud800\u0041"}]})",
             R"(syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '"\ud800\u0041' at line 1 column 45)"},
            {R"({"\ud800":1})",
             R"(syntax error while parsing object key - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '"\ud800"'; expected string literal at line 1 column 9)"},
            // Lines count from 1; the column counts bytes consumed on the line.
            {"{\n\"analysisStatus\":\n  1}",
             "invalid type: integer `1`, expected a string at line 3 column 3"},
        },
        false);
}

// A null for similarityScore is accepted, unlike one for pickupPointLog: that row fails only at
// the closing brace, column 78, over pickupPointLevel. Some keys here are in snake case, so no
// single spelling rule fits all the fields.
TEST(StrictJsonTest, ReadingRulesOfGroupRecords) {
    expect_rows(
        {
            {R"({"issueLevel":2147483648})",
             R"(invalid value: integer `2147483648`, expected a signed 32-bit integer at line 1 column 24)"},
            {R"({"issueLevel":-2147483649})",
             R"(invalid value: integer `-2147483649`, expected a signed 32-bit integer at line 1 column 25)"},
            {R"({"appFileDiffs":[{"new":{"lineFrom":1,"lineTo":2.5}}]})",
             R"(invalid type: floating point `2.5`, expected a signed 32-bit integer at line 1 column 50)"},
            {R"({"maxMetrix":{"pickupPointLog":null}})",
             R"(invalid type: null, expected a number at line 1 column 35)"},
            {R"({"maxMetrix":{"pickupPointLog":1,"similarStatements":2,"similarityScore":null}})",
             R"(missing field "pickupPointLevel" at line 1 column 78)"},
            {R"({"cpdGroupEx":{"bookmarked":false,"max_last_super_evil":{}}})",
             R"(missing field "at_msec" at line 1 column 58)"},
            {R"({"cpdGroupEx":{"bookmarked":false}})",
             R"(missing field "max_last_update_at_msec" at line 1 column 34)"},
            {R"({"appFileDiffs":[{"fullFilepath":"a","new":{"lineFrom":1}}]})",
             R"(missing field "lineTo" at line 1 column 57)"},
        },
        true);
}

// Reads values at the very limits that the rows above overstep by one. The keys also come in
// another order than the array form has, groupCpdSsFiles before analysisOverview, which an object
// may do.
TEST(StrictJsonTest, OptionalFieldsAndNumbersRead) {
    auto r = read_file_list(
        R"({"analysisStatus":"x","groupCpdSsFiles":[{"filepath":"/o/1-L.json","filepath2":1}],)"
        R"("analysisOverview":{"startedAtMsec":-9223372036854775808,"endedAtMsec":9223372036854775807,)"
        R"("aborted":true,"totalBlockCnt":4294967295,"filteredBlockCnt":0,"totalCpdGroupCnt":0,)"
        R"("filteredCpdGroupCnt":0,"totalStmtCnt":0,"totalCpdStmtCnt":0,"totalCpdRatio":1,)"
        R"("commitHash":"\u00e9\n","commitAtMsec":null}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& o = r.value().analysis_overview;
    EXPECT_EQ(o.started_at_msec, std::numeric_limits<int64_t>::min());
    // Fails if the integer passes through a double on its way, which would round
    // 9223372036854775807 up to 9223372036854775808.
    EXPECT_EQ(o.ended_at_msec, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(o.total_block_cnt, 4294967295u);
    EXPECT_EQ(o.total_cpd_ratio, 1.0);  // an integer is a number
    EXPECT_EQ(o.commit_hash, "\xC3\xA9\n");
    EXPECT_EQ(o.commit_at_msec, std::nullopt);
    ASSERT_EQ(r.value().group_cpd_ss_files.size(), 1u);
    EXPECT_EQ(r.value().group_cpd_ss_files[0].filepath, "/o/1-L.json");
}

// message() keeps the text as it is, line feed included, while diagnostic() quotes and escapes it
// and so stays on one line.
TEST(StrictJsonTest, ErrorForms) {
    strict_json::JsonError e{"invalid \"x\"\n", 3, 14};
    EXPECT_EQ(e.message(), "invalid \"x\"\n at line 3 column 14");
    EXPECT_EQ(e.diagnostic(), R"(Error("invalid \"x\"\n", line: 3, column: 14))");
}

TEST(StrictJsonTest, QuotedText) {
    EXPECT_EQ(quoted_text("a\\b\"c\n\r\t\x01\x7f"
                          "\xE3\x81\x82"),
              "\"a\\\\b\\\"c\\n\\r\\t\\u{1}\\u{7f}\xE3\x81\x82\"");
    // The length is given because a string built from the bare literal would end at the NUL and be
    // empty.
    EXPECT_EQ(quoted_text(std::string("\0", 1)), "\"\\0\"");
}

TEST(StrictJsonTest, ShortestFloatText) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},         {1.0, "1.0"},
        {0.25, "0.25"},       {0.1, "0.1"},
        {-2.5, "-2.5"},       {123456.0, "123456.0"},
        {0.8, "0.8"},         {1e15, "1000000000000000.0"},
        {1e16, "1e16"},       {1.5e17, "1.5e17"},
        {0.0001, "0.0001"},   {0.00001, "1e-5"},
        {1.25e-7, "1.25e-7"}, {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortest_float_text(c.value), c.text) << c.text;
        // Checks the table too: an expected text with too few digits would not read back as the
        // same value.
        EXPECT_EQ(std::stod(shortest_float_text(c.value)), c.value) << c.text;
    }
}

}  // namespace
}  // namespace tw::project_analysis_handler
