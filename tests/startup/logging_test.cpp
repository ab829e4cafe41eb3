// The running program's logging when it cannot be set up: the program starts and serves its
// pages, and no record reaches any output (standard error included) for the rest of its life.
#include <gtest/gtest.h>

#include <string>

#include "running.h"

namespace tw::test {
namespace {

class Logging : public Running {};

TEST_F(Logging, AProgramWhoseLoggerFailedWritesNoRecordAnywhere) {
    // A folder where the application log file belongs.
    std::filesystem::create_directories(box_.log_file());
    start();
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(call("wt_console_log", {{"level", "error"}, {"message", "console-marker"}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("get_project", {{"id", 7}}).value("err", "").rfind("[Error]", 0), 0u);
    page_->send(Json{{"windowEvent", "focused"}});
    page_->send(Json{{"tray", "quit"}});
    EXPECT_EQ(program_->wait(), 0);
    const std::string out = program_->out();
    const std::string err = program_->err();
    for (const char* level : {"[ERROR]", "[WARN]", "[INFO]", "[DEBUG]", "[TRACE]"}) {
        EXPECT_FALSE(contains(out, level)) << level;
        EXPECT_FALSE(contains(err, level)) << level;
    }
    EXPECT_FALSE(contains(err, "console-marker")) << err;
    // The texts printed directly stay.
    EXPECT_TRUE(contains(out, "inside setting up logger....")) << out;
}

}  // namespace
}  // namespace tw::test
