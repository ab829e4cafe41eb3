#include "util/log_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "util/app_dirs.h"
#include "util/os_error.h"
#include "util/standard_output.h"
#include "util/text_util.h"

namespace tw::log_util {
namespace {

namespace fs = std::filesystem;

struct LogProxy {
    std::mutex mu;
    std::set<std::string> paths;
};
LogProxy& log_proxy() {
    static LogProxy proxy;
    return proxy;
}

// Opens a log file for appending, made private to the user when new: logs are the program's own.
// The descriptor is not inherited by child processes. -1 with errno when it cannot be opened;
// ELOOP when a link stands at its name and EPERM when the file is another user's: the lines would
// go where the link's or the file's owner chooses or reads.
int open_log_for_append(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0) {
        // Another user's file that this one may not write is refused as such, not as a failure.
        const int open_err = errno;
        errno = open_err == EACCES && ::lstat(file.c_str(), &st) == 0 &&
                        st.st_uid != ::geteuid()
                    ? EPERM
                    : open_err;
        return -1;
    }
    const int err = ::fstat(fd, &st) != 0 ? errno : st.st_uid != ::geteuid() ? EPERM : 0;
    if (err == 0) return fd;
    ::close(fd);
    errno = err;
    return -1;
}

// Writes the line and its line feed, with one call while the disk takes it, so that nothing
// lands between them. The error number when it fails, else 0.
int append_line(int fd, const std::string& line) {
    const std::string text = line + '\n';
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        at += size_t(n);
    }
    return 0;
}

// A failure found while a lock was held, told once that lock is released: standard error may
// be a pipe nobody reads, and every thread that logs would wait on the lock.
struct Failure {
    std::string_view kind;
    int err;
};

void report(const Failure& failure) {
    standard_error::report_failure(failure.kind, os_error_text(failure.err));
}

void write_proxy(const std::string& line) {
    std::vector<Failure> failed;
    {
        auto& proxy = log_proxy();
        std::lock_guard lock(proxy.mu);
        for (const auto& path : proxy.paths) {
            const int fd = open_log_for_append(path);
            if (fd < 0) {
                failed.push_back({"failed to open log file.", errno});
                continue;
            }
            if (int err = append_line(fd, line))
                failed.push_back({"failed to write log to file.", err});
            ::close(fd);
        }
    }
    for (const Failure& f : failed) report(f);
}

// The application log file, opened once and kept open. Written without a buffer of its own, so
// that a line is on disk (or has failed) when the logging call returns.
class LogFile {
  public:
    explicit LogFile(int fd) : fd_(fd) {}
    ~LogFile() { ::close(fd_); }
    void write(const std::string& line) {
        int err;
        {
            std::lock_guard lock(mu_);
            err = append_line(fd_, line);
        }
        if (err) report({"failed to write log to the application log file.", err});
    }

  private:
    std::mutex mu_;
    int fd_;
};

// None, having said why on standard error, when the log folder or file is not the user's: the
// program then runs without a log file rather than write where another user reads or chooses.
Result<std::shared_ptr<LogFile>> open_log_file(const LogHost& host, uint64_t max_size) {
    if (!host.log_dir) return Error("application log folder unknown");
    auto without_file = [](const std::string& why) {
        standard_error::write(fmt::format("{}; the program runs without a log file\n", why));
        return std::shared_ptr<LogFile>();
    };
    if (auto refused = refuse_another_users_folder(*host.log_dir, "log folder"); !refused)
        return without_file(refused.error().message());
    if (int err = make_private_folder(*host.log_dir))
        return Error(
            fmt::format("failed to create {}: {}", host.log_dir->string(), os_error_text(err)));
    std::error_code ec;
    fs::path file = *host.log_dir / (host.product_name + ".log");
    if (fs::exists(file, ec)) {
        auto size = fs::file_size(file, ec);
        if (ec)
            return Error(
                fmt::format("failed to read size of {}: {}", file.string(), os_error_text(ec)));
        if (size > max_size && !fs::remove(file, ec))
            return Error(fmt::format("failed to delete {}: {}", file.string(), os_error_text(ec)));
    }
    const int fd = open_log_for_append(file);
    if (fd < 0 && errno == ELOOP)
        return without_file(fmt::format("the log file {} is a link; it is not followed",
                                        quoted_path_text(file.native())));
    if (fd < 0 && errno == EPERM)
        return without_file(fmt::format("the log file {} belongs to another user; it is not used",
                                        quoted_path_text(file.native())));
    if (fd < 0)
        return Error(fmt::format("failed to open {}: {}", file.string(), os_error_text(errno)));
    return std::make_shared<LogFile>(fd);
}

// Emitting may itself log (a page dropped, ...); such records must not be emitted again.
thread_local bool in_webview_output = false;

void emit_record(const RecordEmitter& emit, log::Level level, const std::string& line) {
    if (in_webview_output) return;
    in_webview_output = true;
    if (line.size() <= kMaxRecordLineBytes) {
        emit(line, payload_level(level));
    } else {
        std::string cut = line;
        bound_record_line(cut);
        emit(cut, payload_level(level));
    }
    in_webview_output = false;
}

struct Filter {
    std::unordered_map<std::string, log::Level> targets;
    log::Level default_level;

    bool passes(log::Level level, std::string_view target) const {
        std::string name(target);
        for (;;) {
            if (auto it = targets.find(name); it != targets.end()) return level <= it->second;
            auto cut = name.rfind("::");
            if (cut == std::string::npos) return level <= default_level;
            name.resize(cut);
        }
    }
};

Filter make_filter(const LoggerConfig& config) {
    Filter f{{}, config.default_level};
    for (const auto& [target, level] : config.target_levels) f.targets[target] = level;
    return f;
}

}  // namespace

LoggerConfig& LoggerConfig::add_target_level(std::string target, log::Level level) {
    target_levels.emplace_back(std::move(target), level);
    return *this;
}

LoggerConfig default_config(long utc_offset_seconds) {
    LoggerConfig config;
    config.outputs = {LogOutput::LogDir, LogOutput::Stdout, LogOutput::Webview};
    config.set_utc_offset(utc_offset_seconds);
    config.add_target_level(kGlobMatchTarget, log::Level::Info);
    return config;
}

std::string format_line(const log::Record& record, TimePoint now, long utc_offset_seconds) {
    std::time_t t = std::chrono::system_clock::to_time_t(now) + utc_offset_seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string line_no = record.line > 0 ? std::to_string(record.line) : std::string();
    std::string line =
        fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}][{}] {}", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    log::level_name(record.level), record.target, line_no, record.message);
    // Readers of a run's log take it as UTF-8 and show nothing of a file that is not: one stray
    // byte in a message (a file name, a tool's output) must not blank the whole log.
    if (is_valid_utf8(line)) return line;
    return utf8_lossy(line);
}

void bound_record_line(std::string& line, size_t max) {
    if (line.size() <= max) return;
    // The note's length depends on the count it holds; the count leaves room for itself.
    std::string note = fmt::format(" [{} bytes left out]", line.size());
    size_t keep = max > note.size() ? max - note.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    note = fmt::format(" [{} bytes left out]", line.size() - keep);
    line.resize(keep);
    line += note;
}

bool level_passes(const LoggerConfig& config, log::Level level, std::string_view target) {
    return make_filter(config).passes(level, target);
}

Status setup_logger(LoggerConfig config, LogHost host) {
    standard_output::write("inside setting up logger....\n");
    std::shared_ptr<LogFile> file;
    bool to_stdout = false;
    bool to_windows = false;
    for (LogOutput output : config.outputs) {
        switch (output) {
            case LogOutput::LogDir: {
                auto opened = open_log_file(host, config.max_file_size);
                if (!opened) return std::move(opened).error();
                file = std::move(opened).value();
                break;
            }
            case LogOutput::Stdout:
                to_stdout = true;
                break;
            case LogOutput::Webview:
                to_windows = true;
                break;
        }
    }
    auto filter = std::make_shared<const Filter>(make_filter(config));
    const Clock* clock = config.clock;
    long offset = config.utc_offset_seconds;
    RecordEmitter emit = host.emit_record;
    if (!emit) to_windows = false;

    log::Logger logger;
    logger.enabled = [filter](log::Level level, std::string_view target) {
        return filter->passes(level, target);
    };
    logger.write = [=](const log::Record& record) {
        std::string line = format_line(record, clock->now(), offset);
        if (file) file->write(line);
        if (to_stdout) standard_output::write(line + '\n');
        if (to_windows) emit_record(emit, record.level, line);
        write_proxy(line);
    };
    if (auto installed = log::try_install(std::move(logger)); !installed)
        standard_error::write(
            fmt::format("failed to apply to dispatch. {}\n", installed.error().message()));
    else
        standard_output::write("applied to dispatch.\n");
    return {};
}

void set_log_proxy(const fs::path& path) {
    auto& proxy = log_proxy();
    std::lock_guard lock(proxy.mu);
    proxy.paths.insert(path.string());
}

void clear_log_proxy(const fs::path& path) {
    auto& proxy = log_proxy();
    std::lock_guard lock(proxy.mu);
    proxy.paths.erase(path.string());
}

}  // namespace tw::log_util
