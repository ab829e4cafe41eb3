/*
 * Keeps the process's one logger as a shared pointer to an immutable object behind a reader-writer
 * lock. Installing and removing swap the pointer under the exclusive lock; logging and flushing
 * copy it under the shared lock, then call the logger's functions with no lock held. A logger
 * replaced during such a call lives until the call returns.
 */
#include "util/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/standard_output.h"

namespace tw::log {
namespace {

std::shared_mutex& logger_mutex() {
    static std::shared_mutex mu;
    return mu;
}
std::shared_ptr<const Logger>& current() {
    static std::shared_ptr<const Logger> logger;
    return logger;
}
// Returning a copy lets the logger's own functions log or install again without deadlocking on
// this mutex.
std::shared_ptr<const Logger> snapshot() {
    std::shared_lock lock(logger_mutex());
    return current();
}

}  // namespace

void install(Logger logger) {
    auto next = std::make_shared<const Logger>(std::move(logger));
    std::unique_lock lock(logger_mutex());
    current() = std::move(next);
}

Status try_install(Logger logger) {
    auto next = std::make_shared<const Logger>(std::move(logger));
    std::unique_lock lock(logger_mutex());
    // Tested under the same lock as the assignment, so of two racing callers only one succeeds.
    if (current()) return Error("a logger is already installed");
    current() = std::move(next);
    return {};
}

void flush() {
    if (auto logger = snapshot(); logger && logger->flush) logger->flush();
    standard_output::flush();
    std::fflush(stdout);  // what a library printed through stdio
    std::fflush(stderr);
}

void uninstall() {
    std::unique_lock lock(logger_mutex());
    current().reset();
}

bool enabled(Level level, std::string_view target) {
    auto logger = snapshot();
    if (!logger) return false;
    return !logger->enabled || logger->enabled(level, target);
}

void write(Level level, std::string_view target, int line, std::string message) {
    auto logger = snapshot();
    if (!logger || !logger->write) return;
    logger->write(Record{level, target, line, std::move(message)});
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only by a value cast from outside the enumerators.
    return "TRACE";
}

}  // namespace tw::log
