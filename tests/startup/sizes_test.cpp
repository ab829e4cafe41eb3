// The running program against large or slow things from outside: log records of many
// megabytes, an editor launcher that prints without end or does not return, a server that never
// answers, and project texts holding NUL that would be cut on their way to the engine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registration_args.h"
#include "running.h"
#include "util/env.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The largest log line a page or a log file receives.
constexpr size_t kMaxLogLine = 64u << 10;

class Sizes : public Running {
  protected:
    // The first log record holding `text` that the page has received or receives.
    static std::optional<Json> record_on(Page& page, const std::string& text) {
        for (const Json& m : page.seen())
            if (m.value("event", "") == "log://log" &&
                m["payload"].value("message", "").find(text) != std::string::npos)
                return m;
        return page.log_record(text, 30s);
    }
};

TEST_F(Sizes, AHugeLogRecordReachesFilesAndPagesCutWithANote) {
    start();
    Page other(box_.socket());
    ASSERT_EQ(other.attach("analysis").value("attached", ""), "analysis");
    struct Case {
        const char* marker;
        const char* command;
        Json args;
    } cases[] = {
        {"console-marker",
         "wt_console_log",
         {{"level", "warn"}, {"message", "console-marker" + std::string(9 << 20, 'x')}}},
        // The path is logged twice in one record; it names no file.
        {"editor-marker",
         "wt_run_vscode",
         {{"path", "/editor-marker" + std::string(5 << 20, 'p')}}},
    };
    for (const Case& c : cases) {
        Json answer = call(c.command, c.args, 60s);
        ASSERT_FALSE(answer.is_null()) << c.command << ": the page was dropped";
        for (Page* page : {page_.get(), &other}) {
            auto record = record_on(*page, c.marker);
            ASSERT_TRUE(record) << c.command;
            std::string line = (*record)["payload"]["message"];
            EXPECT_LE(line.size(), kMaxLogLine) << c.command;
            EXPECT_NE(line.find(" bytes left out]"), std::string::npos) << line.substr(0, 200);
        }
    }
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    ASSERT_TRUE(other.attach("analysis").contains("attached"));  // still served

    std::ifstream file(box_.log_file());
    for (std::string line; std::getline(file, line);)
        EXPECT_LE(line.size(), kMaxLogLine) << line.substr(0, 200);
}

}  // namespace
}  // namespace tw::test
