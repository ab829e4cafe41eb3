// The process-wide leveled log facade. Every module logs through the TW_LOG_* macros with its
// module path as target ("twinscope::util::file_util"). Until the logger is installed at
// start-up, and for the whole life of a process whose logger could not be set up, records are
// discarded: such a process runs without log output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/result.h"

namespace tw::log {

// Numbered as the web side expects: the "log://log" payload level is 6 minus this value.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    int line;  // 0 when unknown
    std::string message;
};

// The installed logger: decides whether a level/target passes, and writes passing records.
struct Logger {
    std::function<bool(Level, std::string_view target)> enabled;
    std::function<void(const Record&)> write;
    std::function<void()> flush;  // optional: pushes buffered output to its files
};

// Installs the process's logger (start-up does this once; tests may do it again).
void install(Logger logger);
// Installs the logger only when none is installed yet; fails otherwise.
Status try_install(Logger logger);
// Removes the installed logger; records are discarded again.
void uninstall();
// Flushes the installed logger's outputs (before the process exits).
void flush();

// False while no logger is installed, so that a discarded record is not even formatted.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, int line, std::string message);

const char* level_name(Level level);  // "ERROR", "WARN", ...

}  // namespace tw::log

#define TW_LOG(level, target, ...)                                                 \
    do {                                                                           \
        if (::tw::log::enabled(level, target))                                     \
            ::tw::log::write(level, target, __LINE__, ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define TW_LOG_ERROR(target, ...) TW_LOG(::tw::log::Level::Error, target, __VA_ARGS__)
#define TW_LOG_WARN(target, ...) TW_LOG(::tw::log::Level::Warn, target, __VA_ARGS__)
#define TW_LOG_INFO(target, ...) TW_LOG(::tw::log::Level::Info, target, __VA_ARGS__)
#define TW_LOG_DEBUG(target, ...) TW_LOG(::tw::log::Level::Debug, target, __VA_ARGS__)
#define TW_LOG_TRACE(target, ...) TW_LOG(::tw::log::Level::Trace, target, __VA_ARGS__)
