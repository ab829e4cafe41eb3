#include "command/project_analysis_history/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/os_error.h"
#include "util/posix_file.h"

namespace tw::command::project_analysis_history {

Result<std::string> read_log_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return Error("the path contains a NUL byte");
    // Non-blocking, so that a FIFO put in a log's place cannot hold the task at open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return Error(os_error_text(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", path));
    if (static_cast<uint64_t>(st.st_size) > kMaxLogBytes)
        return Error(fmt::format("{} is larger than {} bytes", path, kMaxLogBytes));
    return read_fd_to_end(fd.get());
}

}  // namespace tw::command::project_analysis_history
