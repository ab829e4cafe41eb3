// The analysis-history commands on a real database file: the history queries, the run log and
// the day export read back with Python's zipfile.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "clone_history_test_util.h"
#include "command/project_analysis_history/project_analysis_history.h"
#include "entities/entity_test_util.h"

namespace tw::command::project_analysis_history {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFound =
    "no rows returned by a query that expected to return at least one row";
constexpr const char* kHistories = "project_analysis_histories";

// Keeps the order of the answer, so a comparison also checks the sorting.
std::vector<int64_t> ids_of(const Json& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
}

// The temporary folder holds the run logs and the exported archives.
class HistoryQueries : public test::TwoProjectsDb {
  protected:
    test::TempDir files_;
};

TEST_F(HistoryQueries, AProjectWithoutHistories) {
    // The other project has an analyzed run, so an answer that ignored the project would show up
    // in the checks below.
    add_history(other_, "analyzed", "2024-05-01 10:00:00", "2024-05-01T10:05:00.000Z");
    // Having no history is a normal state: the two single lookups answer null and the list is
    // empty. The file list and the log, which need a particular run, fail instead.
    EXPECT_EQ(get_project_latest_analysis_history(*pool_, project_).value(), nullptr);
    EXPECT_EQ(get_project_analyzed_analysis_history(*pool_, project_).value(), nullptr);
    EXPECT_EQ(get_project_analysis_histories(*pool_, project_).value(), Json::array());
    // Its own text, without the "[Error] " the store's failures get.
    EXPECT_EQ(get_filelist_json(*pool_, project_).error().message(),
              fmt::format("project_analysis_histories not found. project_id: {}", project_));
    EXPECT_EQ(get_project_analysis_history_log(*pool_, 999).error().message(), kNotFound);
}

TEST_F(HistoryQueries, LatestIsByStartAnalyzedIsByAnalysisTime) {
    int64_t failed = add_history(project_, "error", "2024-05-03 10:00:00", "2024-05-03 10:01:00");
    int64_t older =
        add_history(project_, "analyzed", "2024-05-01 10:00:00", "2024-05-01T10:05:00.000Z");
    // Started earlier but analysed later: the newest analysed one.
    int64_t newer =
        add_history(project_, "analyzed", "2024-04-30 10:00:00", "2024-05-02T10:05:00.000Z");
    // The latest run is the one with the newest start, 3 May, though it failed. The analyzed one
    // is picked by analyzed_at: 2 May beats 1 May, although that run started a day before the
    // other.
    EXPECT_EQ(get_project_latest_analysis_history(*pool_, project_).value()["id"], failed);
    EXPECT_EQ(get_project_analyzed_analysis_history(*pool_, project_).value()["id"], newer);
    Json row = get_project_analyzed_analysis_history(*pool_, project_).value();
    EXPECT_EQ(row.size(), 14u);
    EXPECT_EQ(row["status"], "analyzed");
    EXPECT_TRUE(row["error_code"].is_null());

    // The file list is the newest run's, whatever its outcome.
    add_document(project_, kHistories, older, "{\"older\": true}");
    EXPECT_EQ(get_filelist_json(*pool_, project_).error().message(),
              std::string("[Error] ") + kNotFound);
    add_document(project_, kHistories, failed, "{ \"failed\" : 1 }");
    EXPECT_EQ(get_filelist_json(*pool_, project_).value(), Json("{ \"failed\" : 1 }"));

    // A run in progress is the newest and has no list yet.
    int64_t running = add_history(project_, "analyzing", "2024-05-04 10:00:00");
    EXPECT_EQ(get_project_latest_analysis_history(*pool_, project_).value()["id"], running);
    EXPECT_EQ(get_filelist_json(*pool_, project_).error().message(),
              std::string("[Error] ") + kNotFound);
}

TEST_F(HistoryQueries, FileListOfOneHistory) {
    int64_t id =
        add_history(project_, "analyzed", "2024-05-01 10:00:00", "2024-05-01T10:05:00.000Z");
    int64_t bare = add_history(project_, "error", "2024-05-02 10:00:00", "2024-05-02 10:01:00");
    add_document(project_, kHistories, id, "{\"analysisOverview\": {}}");
    // This document carries the id of the bare history but belongs to a clone table, so the lookup
    // has to match the table name as well as the id.
    add_document(project_, "duplicate_code_latest", bare, "a clone's document");
    EXPECT_EQ(get_project_analysis_history_filelist_json(*pool_, id).value(),
              Json("{\"analysisOverview\": {}}"));
    EXPECT_EQ(get_project_analysis_history_filelist_json(*pool_, bare).error().message(),
              kNotFound);
    EXPECT_EQ(get_project_analysis_history_filelist_json(*pool_, 999).error().message(), kNotFound);
    // An id that would wrap onto this history's in 32 bits is another, unknown history.
    int64_t wrapped = id + (int64_t{1} << 32);
    EXPECT_EQ(get_project_analysis_history_filelist_json(*pool_, wrapped).error().message(),
              kNotFound);
    EXPECT_EQ(get_project_analysis_history_filelist_json(*pool_, id - (int64_t{1} << 32))
                  .error()
                  .message(),
              kNotFound);
}

// The cut-off is local midnight of the day 90 days before now; rows started after it count.
TEST_F(HistoryQueries, HistoriesOfTheLastNinetyDays) {
    // In a POSIX zone string the sign is reversed, so JST-9 is nine hours ahead of UTC. Fixing the
    // zone keeps the local midnight independent of the machine.
    test::ScopedEnv tz("TZ", "JST-9");
    // Counting back from 30 July, 30 days lead to 30 June, 60 to 31 May and 90 to 1 May.
    FixedClock clock(test::local_time(2024, 7, 30, 12, 0, 0));  // cut-off 2024-05-01 00:00:00
    add_history(project_, "analyzed", "2024-04-30 23:59:59", "2024-04-30T23:59:59.000Z");
    // A run started exactly at the cut-off is left out, and one a second later is in: the
    // comparison is strict.
    add_history(project_, "analyzed", "2024-05-01 00:00:00", "2024-05-01T00:10:00.000Z");
    int64_t just_after =
        add_history(project_, "error", "2024-05-01 00:00:01", "2024-05-01 00:00:02");
    int64_t running = add_history(project_, "analyzing", "2024-07-30 11:00:00");
    int64_t middle =
        add_history(project_, "repoNotModified", "2024-06-15 08:00:00", "2024-06-15T08:01:00.000Z");
    add_history(other_, "analyzed", "2024-07-01 00:00:00", "2024-07-01T00:10:00.000Z");

    Json rows = get_project_analysis_histories(*pool_, project_, clock).value();
    // Newest start first, whatever the status; the rows were inserted in a different order.
    EXPECT_EQ(ids_of(rows), (std::vector<int64_t>{running, middle, just_after}));
    EXPECT_EQ(rows[0]["status"], "analyzing");
    EXPECT_TRUE(rows[0]["analyzed_at"].is_null());
}

TEST_F(HistoryQueries, TheRunLogComesAsItsLines) {
    // The text is split at line feeds alone, so n of them give n + 1 lines: "a\nb\n" ends in an
    // empty third line, and a carriage return stays at the end of its line. A log that is missing,
    // empty or not UTF-8 gives a single empty line, so the answer holds at least one.
    struct Case {
        std::optional<std::string> content;  // none: no file
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb\n", {"a", "b", ""}},  {"a\r\nb", {"a\r", "b"}},
        {"\n\n", {"", "", ""}},      {"", {""}},
        {std::nullopt, {""}},        {"café\n", {"café", ""}},
        {"ok\n\xff broken\n", {""}},  // not UTF-8: shown as empty, not failed
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path log = files_ / fmt::format("run-{}.log", n++);
        // Without content the path is still recorded in the history, but no file exists there.
        if (c.content) test::write_file(log, *c.content);
        int64_t id = add_history(project_, "analyzed", "2024-05-01 10:00:00",
                                 "2024-05-01T10:05:00.000Z", log.string());
        Json answer = get_project_analysis_history_log(*pool_, id).value();
        EXPECT_EQ(answer["log"], Json(c.lines)) << log;
        EXPECT_EQ(answer["history"]["id"], id);
        EXPECT_EQ(answer["history"]["log_filepath"], log.string());
        EXPECT_EQ(answer.size(), 2u);
    }
    // A folder in the log's place reads as an empty log too.
    int64_t id = add_history(project_, "analyzed", "2024-05-01 10:00:00",
                             "2024-05-01T10:05:00.000Z", files_.str());
    EXPECT_EQ(get_project_analysis_history_log(*pool_, id).value()["log"], Json({""}));
}

// ---- the day export

struct ZipEntry {
    // One archive member as Python reports it. The numbers start at -1 where 0 would be a
    // meaningful value, so an unfilled field cannot pass for a real one.
    std::string name;
    int compress_type = -1;
    int create_system = -1;
    // The upper 16 bits of a ZIP entry's external attributes hold the Unix file mode, type bits
    // included.
    unsigned mode = 0;  // external_attr >> 16
    std::vector<int> date_time;
    std::string content;
};

// Reads an archive with Python's zipfile (Debian's python3, as scripts/install-deps installs it);
// nothing when it is not a valid archive.
std::optional<std::vector<ZipEntry>> read_zip(const fs::path& archive) {
    // A missing interpreter is recorded as a failure, so the export checks cannot pass unnoticed
    // without having run.
    if (!test::tool_installed("/usr/bin/python3")) {
        ADD_FAILURE() << "python3 is not installed: scripts/install-deps installs it";
        return std::nullopt;
    }
    // The script is passed in single quotes and therefore uses double quotes inside. testzip()
    // returns None when every member's checksum is right; a failed assertion or an unreadable
    // archive ends Python with a non-zero code, which becomes nullopt below.
    auto out = test::run_shell(
        "/usr/bin/python3 -c '\n"
        "import json, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None and z.comment == b\"\"\n"
        "print(json.dumps([dict(name=i.filename, compress_type=i.compress_type,\n"
        "  create_system=i.create_system, mode=i.external_attr >> 16,\n"
        "  date_time=list(i.date_time), content=z.read(i).decode(\"latin-1\"))\n"
        "  for i in z.infolist()]))' '" +
        archive.string() + "'");
    if (out.exit_code != 0) return std::nullopt;
    std::vector<ZipEntry> entries;
    for (const auto& e : Json::parse(out.output)) {
        // Decoding as Latin-1 turns every byte into the code point of the same number, so contents
        // that are not text survive the trip through JSON. Here they arrive as UTF-8.
        std::string latin1 = e["content"];
        std::string bytes;
        // Back from the code points Python used for each byte.
        for (size_t i = 0; i < latin1.size(); ++i) {
            unsigned char c = latin1[i];
            if (c < 0x80) {
                bytes += static_cast<char>(c);
            } else {
                // Code points from 0x80 to 0xff take two bytes in UTF-8. Byte 0xff arrives as C3
                // BF: the low two bits of C3 give 0xc0, the low six of BF give 0x3f, together
                // 0xff. The ++i consumes the second byte.
                bytes += static_cast<char>(((c & 0x03) << 6) | (latin1[++i] & 0x3f));
            }
        }
        entries.push_back({e["name"], e["compress_type"], e["create_system"], e["mode"],
                           e["date_time"].get<std::vector<int>>(), bytes});
    }
    return entries;
}

std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

class DayExport : public HistoryQueries {
  protected:
    // A history analysed at `analyzed_at` whose log holds `content` (none: no file).
    int64_t analysed(const std::string& analyzed_at, const std::string& log_name,
                     std::optional<std::string> content, int64_t project = 0) {
        // Each log gets a numbered folder of its own, so two runs may both have a run.log without
        // one overwriting the other.
        fs::path log = files_ / "logs" / std::to_string(next_++) / log_name;
        if (content) test::write_file(log, *content);
        return add_history(project ? project : project_, "analyzed", "2024-01-01 00:00:00",
                           analyzed_at, log.string());
    }
    Result<Json> run(const std::string& date, const fs::path& out) {
        return download_day_analysis_histories(*pool_, project_, date, out.string(), clock_);
    }
    // Turns an unexpected success into a text that matches no error, instead of reading an error
    // that is not there.
    std::string error_of(const Result<Json>& r) { return r.ok() ? "<ok>" : r.error().message(); }

    // 2024-03-04 05:06:08 UTC; the local zone must not show in the entries.
    test::ScopedEnv tz_{"TZ", "JST-9"};
    FixedClock clock_{TimePoint(std::chrono::seconds(1709528768))};
    // ZIP stores times in steps of two seconds, so an even second comes back unchanged. In the
    // local zone the hour would be 14.
    std::vector<int> stamp_{2024, 3, 4, 5, 6, 8};
    int next_ = 0;
};

TEST_F(DayExport, OneStoredEntryPerHistoryOfTheDayLatestFirst) {
    // The length of 13 carries the string past its NUL: 6 bytes before it, the NUL, 0xff and the 5
    // bytes of " kept". Without it the content would end after "bytes ".
    const std::string kOddBytes("bytes \x00\xff kept", 13);
    analysed("2024-01-02 18:00:00", "failed.log", "marked failed at six\n");
    analysed("2024-01-02T09:00:00.123Z", "run.log", "imported at nine\n");
    analysed("2024-01-02 03:04:05", "early.log", kOddBytes);
    analysed("2024-01-02T07:30:59.999Z", "run.log", "imported at half past seven\n");
    // The first instant of the next day, a run of another project and a run without an analysis
    // time must all stay out of the archive.
    analysed("2024-01-03T00:00:00.000Z", "next-day.log", "x");
    analysed("2024-01-02T12:00:00.000Z", "other.log", "x", other_);
    add_history(project_, "analyzing", "2024-01-02 10:00:00", std::nullopt,
                (files_ / "running.log").string());
    fs::path out = files_ / "day.zip";
    // Bytes of the old file left after the new archive's end would spoil it, so the output must
    // replace the file completely.
    test::write_file(out, "an older file in the way, longer than an empty archive");

    ASSERT_EQ(run("2024-01-02", out).value(), nullptr);
    auto entries = read_zip(out);
    ASSERT_TRUE(entries);
    // Texts with the letter T sort before the plain ones of the same day.
    EXPECT_EQ(
        names_of(*entries),
        (std::vector<std::string>{"2024-01-02_090000_run.log", "2024-01-02_073059_run.log",
                                  "2024-01-02_180000_failed.log", "2024-01-02_030405_early.log"}));
    for (const auto& e : *entries) {
        EXPECT_EQ(e.compress_type, 0) << e.name;  // stored
        EXPECT_EQ(e.create_system, 3) << e.name;  // Unix, so the mode applies
        // 0100000 marks a regular file, 0755 is its permissions.
        EXPECT_EQ(e.mode, 0100755u) << e.name;
        EXPECT_EQ(e.date_time, stamp_) << e.name;
    }
    EXPECT_EQ((*entries)[0].content, "imported at nine\n");
    // The log is copied byte for byte; neither the NUL nor the byte that is not UTF-8 stops or
    // changes it.
    EXPECT_EQ((*entries)[3].content, kOddBytes);
}

TEST_F(DayExport, ADayWithoutHistoriesGivesAnEmptyArchive) {
    analysed("2024-01-02T09:00:00.000Z", "run.log", "x");
    // The first date has no runs, and the others are not in the stored form. "2024-1-2" is not
    // read as 2 January, so the run of that day stays out, and a malformed date is no error.
    for (const char* date : {"2024-01-05", "2024-1-2", "02.01.2024", ""}) {
        fs::path out = files_ / "empty.zip";
        ASSERT_EQ(run(date, out).value(), nullptr) << date;
        auto entries = read_zip(out);
        ASSERT_TRUE(entries) << date;
        EXPECT_TRUE(entries->empty()) << date;
    }
}

// A log that cannot be read ends the export; what came before stays in a readable archive.
TEST_F(DayExport, AMissingLogFailsAndLeavesThePartialArchive) {
    // The export goes from 12:00 down to 10:00, so the missing log is met second, between two good
    // ones.
    analysed("2024-01-02 12:00:00", "first.log", "first\n");
    analysed("2024-01-02 11:00:00", "deleted.log", std::nullopt);
    analysed("2024-01-02 10:00:00", "third.log", "third\n");
    fs::path out = files_ / "partial.zip";
    EXPECT_EQ(error_of(run("2024-01-02", out)), "[Error] No such file or directory (os error 2)");
    auto entries = read_zip(out);
    ASSERT_TRUE(entries);
    // The entry is begun before its log is opened, which leaves deleted.log in the archive with no
    // content. The third run is not reached, but the archive is still closed properly, so it can
    // be listed.
    ASSERT_EQ(names_of(*entries), (std::vector<std::string>{"2024-01-02_120000_first.log",
                                                            "2024-01-02_110000_deleted.log"}));
    EXPECT_EQ((*entries)[0].content, "first\n");
    EXPECT_EQ((*entries)[1].content, "");
}

// A log that opens but cannot be read as one is named in the reply, and a FIFO never blocks it.
TEST_F(DayExport, ALogRefusedOnceOpenIsNamed) {
    fs::path folder = files_ / "folder.log";
    fs::path fifo = files_ / "fifo.log";
    fs::create_directories(folder);
    // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
    // does here, so a plain open would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<fs::path, std::string> cases[] = {
        {folder, "Is a directory (os error 21)"},
        {fifo, "not a regular file"},
    };
    for (const auto& [log, reason] : cases) {
        // Each case starts with no histories, otherwise the previous case's bad log would still be
        // part of the day.
        exec("DELETE FROM project_analysis_histories");
        int64_t id = analysed("2024-01-02 10:00:00", "x.log", std::nullopt);
        // The helper builds its own path below the log folder, so the row is pointed at the folder
        // or the FIFO afterwards.
        exec("UPDATE project_analysis_histories SET log_filepath = ? WHERE id = ?",
             {log.string(), id});
        EXPECT_EQ(error_of(run("2024-01-02", files_ / "out.zip")),
                  "[Error] " + log.string() + ": " + reason);
    }
}

TEST_F(DayExport, FailuresAnswerTheirTexts) {
    struct Case {
        const char* what;
        std::string analyzed_at;
        // Since empty already means that the real log is kept, "-" marks the cases that store an
        // empty path.
        std::string log_filepath;  // empty: a real log
        fs::path out;
        std::string error;
        // An empty list also skips the archive check: in those cases the output path cannot be
        // opened as a file.
        std::vector<std::string> entries;  // after the failure; none checked when out is bad
    };
    fs::path out = files_ / "out.zip";
    const Case cases[] = {
        {"no such folder",
         "2024-01-02 10:00:00",
         "",
         files_ / "missing" / "out.zip",
         "[Error] No such file or directory (os error 2)",
         {}},
        {"a folder",
         "2024-01-02 10:00:00",
         "",
         files_.path(),
         "[Error] Is a directory (os error 21)",
         {}},
        // The database reads a day into these, the export cannot name an entry by them.
        {"date only", "2024-01-02", "", out, "Failed to parse date time", {"ok"}},
        {"no seconds", "2024-01-02 10:00", "", out, "Failed to parse date time", {"ok"}},
        {"no milliseconds", "2024-01-02T10:00:00Z", "", out, "Failed to parse date time", {"ok"}},
        {"empty log path", "2024-01-02 10:00:00", "-", out, "File name is not present", {"ok"}},
        {"parent folder",
         "2024-01-02 10:00:00",
         "/var/log/..",
         out,
         "File name is not present",
         {"ok"}},
        {"root", "2024-01-02 10:00:00", "/", out, "File name is not present", {"ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM project_analysis_histories");
        // Sorts before every other form of the same day.
        analysed("2024-01-02T23:00:00.000Z", "ok.log", "ok\n");
        // The bad run comes after ok.log, so the export has one good entry written when it fails.
        // Its log exists, so the failure comes from the time or from the path that is put in
        // below.
        int64_t id = analysed(c.analyzed_at, "bad.log", "bad\n");
        if (!c.log_filepath.empty())
            exec("UPDATE project_analysis_histories SET log_filepath = ? WHERE id = ?",
                 {c.log_filepath == "-" ? "" : c.log_filepath, id});
        EXPECT_EQ(error_of(run("2024-01-02", c.out)), c.error);
        if (c.entries.empty()) continue;
        auto entries = read_zip(c.out);
        ASSERT_TRUE(entries);
        // A time or path that gives no entry name fails before an entry is begun, so ok.log stands
        // alone. This differs from a missing log, which leaves an empty entry.
        EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"2024-01-02_230000_ok.log"}));
    }
}

TEST_F(DayExport, AFailedQueryLeavesTheOutputAlone) {
    fs::path out = files_ / "kept.zip";
    test::write_file(out, "untouched");
    // Closing the pool makes the query fail. The old content can survive only if the rows are
    // fetched before the output file is opened, because opening it for writing would empty it.
    pool_->close();
    std::string error = error_of(run("2024-01-02", out));
    EXPECT_EQ(error.rfind("[Error] ", 0), 0u) << error;
    EXPECT_EQ(test::read_file(out), "untouched");
}

TEST(DayExportNames, EntryTimesAndLogFileNames) {
    // Two forms are accepted: a space with whole seconds, or a T with exactly three decimals and a
    // Z. Mixtures of the two are refused, and so are dates that do not exist: 29 February passes
    // in 2024 but not in 2023, and hour 24 is out of range. Milliseconds are dropped, not rounded.
    const std::pair<std::string, std::optional<std::string>> times[] = {
        {"2024-01-02 03:04:05", "2024-01-02_030405"},
        {"2024-01-02T03:04:05.678Z", "2024-01-02_030405"},
        {"2024-02-29 23:59:59", "2024-02-29_235959"},
        {"2023-02-29 10:00:00", std::nullopt},
        {"2024-13-01 10:00:00", std::nullopt},
        {"2024-01-02 24:00:00", std::nullopt},
        {"2024-01-02T03:04:05.678", std::nullopt},
        {"2024-01-02T03:04:05.6789Z", std::nullopt},
        {"2024-01-02 03:04:05.678Z", std::nullopt},
        {"2024-01-0x 03:04:05", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : times) EXPECT_EQ(entry_time_text(text), expected) << text;

    // A trailing slash or "/." is skipped, so "/a/b/" and "/a/b/." both give "b". A path that ends
    // in "..", or has nothing but a root or a dot, has no file name.
    const std::pair<std::string, std::optional<std::string>> names[] = {
        {"/cache/log/run.log", "run.log"},
        {"run.log", "run.log"},
        {"/a/b/", "b"},
        {"/a/b/.", "b"},
        {"../x.log", "x.log"},
        {"", std::nullopt},
        {"/", std::nullopt},
        {".", std::nullopt},
        {"/a/..", std::nullopt},
    };
    for (const auto& [path, expected] : names) EXPECT_EQ(log_file_name(path), expected) << path;
}

}  // namespace
}  // namespace tw::command::project_analysis_history
