#include "command/project_analysis_history/log_file.h"

#include <fmt/format.h>

#include "util/path_util.h"
#include "util/posix_file.h"

namespace tw::command::project_analysis_history {

Result<std::string> read_log_file(const std::string& path) {
    TW_ASSIGN_OR_RETURN(auto file, path_from_text(path));
    // A log that cannot be opened answers the system's text alone; one that is opened but
    // refused (a folder, a FIFO, too large) is named, since the reply is all the user sees.
    TW_ASSIGN_OR_RETURN(UniqueFd fd, open_for_reading(file));
    auto bytes = read_opened_file(fd.get(), kMaxLogBytes);
    if (!bytes.ok()) return Error(fmt::format("{}: {}", path, bytes.error().message()));
    return bytes;
}

}  // namespace tw::command::project_analysis_history
