/*
 * Checks how log records are formatted, cut, filtered and delivered. The first tests call the
 * formatting, cutting and level functions directly with fixed input, so they need no installed
 * logger. The fixture tests install the one process-wide logger with chosen outputs, log through
 * the TW_LOG macros, then read back the file, captured stdout or the recording emitter. Since that
 * logger is shared state and a second setup does not replace it, it has to be uninstalled between
 * setups.
 */
#include "util/log_util.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "events/events.h"
#include "recording_emitter.h"
#include "test_support.h"
#include "util/standard_output.h"

namespace tw::log_util {
namespace {

using log::Level;
using namespace std::chrono;

// 2024-05-06 14:03:09 UTC
const TimePoint kNoon = TimePoint(seconds(1715004189));

using test::RecordingEmitter;

TEST(LogLine, Format) {
    struct Case {
        int line;
        long offset;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {122, 0, "setting up app_manager...",
         "[2024-05-06][14:03:09][INFO][twinscope::util::app_manager][122] setting up "
         "app_manager..."},
        {0, 0, "no line", "[2024-05-06][14:03:09][INFO][twinscope::util::app_manager][] no line"},
        // The offset moves the date too; seconds stay whole.
        {7, 10 * 3600, "a\nb",
         "[2024-05-07][00:03:09][INFO][twinscope::util::app_manager][7] a\nb"},
        {7, -15 * 3600, "x", "[2024-05-05][23:03:09][INFO][twinscope::util::app_manager][7] x"},
        // Lines are always UTF-8: a stray byte becomes U+FFFD, valid text stays as it is.
        {1, 0, "bad \xff byte, \xc3 cut, caf\xc3\xa9",
         "[2024-05-06][14:03:09][INFO][twinscope::util::app_manager][1] bad \xef\xbf\xbd byte, "
         "\xef\xbf\xbd cut, caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        log::Record r{Level::Info, "twinscope::util::app_manager", c.line, c.message};
        // The extra 999 ms must not round the time up: the expected second stays 09, not 10.
        EXPECT_EQ(format_line(r, kNoon + milliseconds(999), c.offset), c.expected);
    }
}

// The note counts against the limit too. For 100 bytes and a limit of 40, 19 bytes stay and the
// 20-byte note reports 100 - 19 = 81, giving 39 in total. In the last case the line has 101 bytes
// and keeping 19 would split the two-byte character, so 18 stay and 83 are reported.
TEST(LogLine, ALongLineIsCutAtACharacterWithTheCountLeftOut) {
    struct Case {
        std::string line;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 64, "short"},
        {std::string(40, 'a'), 40, std::string(40, 'a')},
        {std::string(100, 'a'), 40, std::string(19, 'a') + " [81 bytes left out]"},
        // "é" is two bytes: the cut never splits it.
        {std::string(18, 'a') + "\xc3\xa9" + std::string(81, 'b'), 40,
         std::string(18, 'a') + " [83 bytes left out]"},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        bound_record_line(line, c.max);
        EXPECT_EQ(line, c.expected);
        EXPECT_LE(line.size(), c.max);
    }
}

// The default configuration holds debug records back for one target and the targets below it,
// while its parents and unrelated targets pass even at trace level. A rule matches on whole
// segments between "::", so a longer last segment is a different target.
TEST(LogFilter, WholeSegmentPrefixes) {
    LoggerConfig config = default_config(0);
    const std::string t = kGlobMatchTarget;
    struct Case {
        Level level;
        std::string target;
        bool passes;
    };
    const Case cases[] = {
        {Level::Debug, t, false},
        {Level::Debug, t + "::walk", false},
        {Level::Info, t, true},
        {Level::Error, t + "::walk", true},
        {Level::Debug, t + "er", true},  // only shares the letters
        {Level::Trace, "twinscope::util", true},
        {Level::Trace, "twinscope", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(level_passes(config, c.level, c.target), c.passes) << c.target;

    // Two levels are given for one target and Error is the one that holds: a Warn record from the
    // child target "pool" is refused.
    config.add_target_level("twinscope::db", Level::Warn)
        .add_target_level("twinscope::db", Level::Error);
    EXPECT_FALSE(level_passes(config, Level::Warn, "twinscope::db::pool"));
    EXPECT_TRUE(level_passes(config, Level::Error, "twinscope::db::pool"));
    // The default level decides for a target that no rule matches, so raising it to Info now stops
    // debug records there.
    config.default_level = Level::Info;
    EXPECT_FALSE(level_passes(config, Level::Debug, "twinscope::other"));
}

class Logger : public ::testing::Test {
  protected:
    // A logger left by an earlier test would make setup() succeed while keeping the old outputs.
    void SetUp() override { log::uninstall(); }
    // This runs before the fixture's members are destroyed, so the logger is gone before the clock
    // it was given a pointer to and the folder it writes in.
    void TearDown() override { log::uninstall(); }

    // The UTC offset is 0 and the clock is fixed, so the time stamp in each line is known in
    // advance. The emitter may be left out by tests that do not ask for the Webview output.
    Status setup(std::vector<LogOutput> outputs, std::shared_ptr<RecordingEmitter> emitter = {}) {
        LoggerConfig config = default_config(0);
        config.outputs = std::move(outputs);
        config.clock = &clock;
        return setup_logger(config,
                            LogHost{dir / "logs", "Twinscope", events::log_record_sender(emitter)});
    }

    test::TempDir dir;
    FixedClock clock{kNoon};
};

// The size limit is inclusive: a file of 40,000 bytes is kept and appended to, while one byte more
// makes the log start again with just the new line.
TEST_F(Logger, FileSizeLimitAtStart) {
    for (size_t size : {40'000u, 40'001u}) {
        // Needed on the second pass, where the logger from the first would otherwise stay in place
        // and the size would not be looked at again.
        log::uninstall();
        test::write_file(dir / "logs/Twinscope.log", std::string(size, 'x'));
        ASSERT_TRUE(setup({LogOutput::LogDir}).ok());
        // The expected text takes this call's line number from __LINE__ - 2, so the distance
        // between the two must stay exactly two lines.
        TW_LOG_INFO("twinscope::a", "hello");
        std::string line = "[2024-05-06][14:03:09][INFO][twinscope::a][" +
                           std::to_string(__LINE__ - 2) + "] hello\n";
        std::string expected = size == 40'000u ? std::string(size, 'x') + line : line;
        EXPECT_EQ(test::read_file(dir / "logs/Twinscope.log"), expected) << size;
    }
}

// Child processes (nkf, a second copy's hand-over) must not inherit the open log file.
TEST_F(Logger, LogFileIsNotInheritedByChildren) {
    ASSERT_TRUE(setup({LogOutput::LogDir}).ok());
    // The links under /proc/self/fd hold resolved paths, so the log path is resolved as well
    // before comparing.
    const auto log_file = std::filesystem::canonical(dir / "logs/Twinscope.log");
    int found = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor whose link cannot be read yields an empty path, which matches nothing and
        // is skipped instead of throwing.
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec) != log_file) continue;
        ++found;
        int flags = fcntl(std::stoi(fd.path().filename().string()), F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
    // Without this count the test would pass even if the loop had never met the log file.
    EXPECT_EQ(found, 1);
}

TEST_F(Logger, FilteredRecordsReachNoOutput) {
    auto emitter = std::make_shared<RecordingEmitter>();
    ASSERT_TRUE(setup({LogOutput::LogDir, LogOutput::Stdout, LogOutput::Webview}, emitter).ok());
    testing::internal::CaptureStdout();
    TW_LOG_DEBUG(kGlobMatchTarget, "dropped");
    TW_LOG_INFO(kGlobMatchTarget, "kept");
    standard_output::flush();  // to a pipe (as under ctest) records may still be queued
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("dropped"), std::string::npos);
    EXPECT_NE(out.find("[INFO][twinscope::util::glob_match]"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
    std::string file = test::read_file(dir / "logs/Twinscope.log");
    EXPECT_EQ(file.find("dropped"), std::string::npos);
    EXPECT_NE(file.find("kept"), std::string::npos);
    // One record for two calls shows that the filter applies to the windows as well as to the file
    // and stdout.
    ASSERT_EQ(emitter->sent().size(), 1u);
}

TEST_F(Logger, WindowsReceiveRecordPayload) {
    auto emitter = std::make_shared<RecordingEmitter>();
    ASSERT_TRUE(setup({LogOutput::Webview}, emitter).ok());
    TW_LOG_WARN("twinscope::b", "careful");
    TW_LOG_ERROR("twinscope::b", "bad");
    TW_LOG_TRACE("twinscope::b", "fine");
    ASSERT_EQ(emitter->sent().size(), 3u);
    EXPECT_EQ(emitter->sent()[0].event, "log://log");
    EXPECT_EQ(emitter->sent()[0].payload["level"], 4);
    EXPECT_EQ(emitter->sent()[1].payload["level"], 5);
    EXPECT_EQ(emitter->sent()[2].payload["level"], 1);
    std::string message = emitter->sent()[0].payload["message"];
    // The start and the end are compared separately because the source line number between them
    // changes whenever this file is edited.
    EXPECT_EQ(message.rfind("[2024-05-06][14:03:09][WARN][twinscope::b][", 0), 0u);
    EXPECT_EQ(message.substr(message.size() - 9), "] careful");
    // The payload carries the level and the message and nothing else.
    EXPECT_EQ(emitter->sent()[0].payload.size(), 2u);
}

// Only what pages get is cut; the application log and the run's log hold the record whole.
TEST_F(Logger, PagesReceiveAHugeRecordCutAndFilesReceiveItWhole) {
    auto emitter = std::make_shared<RecordingEmitter>();
    ASSERT_TRUE(setup({LogOutput::LogDir, LogOutput::Webview}, emitter).ok());
    auto run_log = dir / "run/run.log";
    std::filesystem::create_directories(run_log.parent_path());
    set_log_proxy(run_log);
    // 9 << 20 is 9,437,184 bytes. They are all single-byte characters, so the cut never has to
    // step back to a character boundary and the exact size can be expected below.
    const std::string huge = "huge " + std::string(9 << 20, 'x');
    TW_LOG_WARN("twinscope::b", "{}", huge);
    clear_log_proxy(run_log);
    ASSERT_EQ(emitter->sent().size(), 1u);
    std::string sent = emitter->sent()[0].payload["message"];
    EXPECT_EQ(sent.size(), kMaxRecordLineBytes);
    EXPECT_TRUE(sent.ends_with(" bytes left out]")) << sent.substr(sent.size() - 40);
    for (const auto& file : {dir / "logs/Twinscope.log", run_log}) {
        std::string written = test::read_file(file);
        EXPECT_NE(written.find("[WARN][twinscope::b]["), std::string::npos) << file;
        EXPECT_TRUE(written.ends_with("] " + huge + "\n")) << file;
        // The one newline is the last byte, so the record was written as a single line and not
        // split.
        EXPECT_EQ(written.find('\n'), written.size() - 1) << file;
    }
}

TEST_F(Logger, ProxyCopiesOnlyWhileRegistered) {
    // No outputs are configured, which shows that proxy files get their copies independently of
    // the output list.
    ASSERT_TRUE(setup({}).ok());
    auto a = dir / "run-a/run.log";
    auto b = dir / "run-b.log";
    std::filesystem::create_directories(a.parent_path());
    auto lines = [](const std::filesystem::path& p) {
        std::string s = test::read_file(p);
        return std::count(s.begin(), s.end(), '\n');
    };
    TW_LOG_INFO("twinscope::c", "before");
    set_log_proxy(a);
    set_log_proxy(b);
    // Registering a path twice neither doubles its lines nor calls for a second clear: b ends with
    // one line, "both", while a has "both" and "only a".
    set_log_proxy(b);
    TW_LOG_INFO("twinscope::c", "both");
    clear_log_proxy(b);
    // Clearing a path that was never registered leaves the other proxies alone and creates no
    // file.
    clear_log_proxy(dir / "never-set.log");
    TW_LOG_INFO("twinscope::c", "only a");
    clear_log_proxy(a);
    TW_LOG_INFO("twinscope::c", "after");
    EXPECT_EQ(lines(a), 2);
    EXPECT_EQ(lines(b), 1);
    EXPECT_NE(test::read_file(b).find("] both\n"), std::string::npos);
    EXPECT_EQ(test::read_file(a).find("before"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "never-set.log"));
}

TEST_F(Logger, UnusableLogFolderInstallsNothing) {
    test::write_file(dir / "logs", "a file where the folder should be");
    // Stdout comes first in the list and is usable, yet the failing folder must keep the whole
    // logger from being installed, not just its file output.
    EXPECT_FALSE(setup({LogOutput::Stdout, LogOutput::LogDir}).ok());
    EXPECT_TRUE(log::try_install(log::Logger{}).ok());  // nothing was installed
}

TEST_F(Logger, SecondSetupKeepsTheFirstLogger) {
    ASSERT_TRUE(setup({LogOutput::LogDir}).ok());
    auto emitter = std::make_shared<RecordingEmitter>();
    // The second setup reports success but its outputs are dropped, so the new emitter stays empty
    // and the record goes to the first logger's file.
    EXPECT_TRUE(setup({LogOutput::Webview}, emitter).ok());
    TW_LOG_INFO("twinscope::d", "first logger");
    EXPECT_TRUE(emitter->sent().empty());
    EXPECT_NE(test::read_file(dir / "logs/Twinscope.log").find("first logger"), std::string::npos);
}

}  // namespace
}  // namespace tw::log_util
