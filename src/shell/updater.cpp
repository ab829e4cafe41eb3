/*
 * Logs each check and answers it with a successful result holding no update.
 */
#include "shell/updater.h"

#include "util/log.h"

namespace tw::shell {

Result<std::optional<UpdateInfo>> Updater::check() {
    TW_LOG_INFO("twinscope::shell::updater", "no update available on this platform");
    return std::optional<UpdateInfo>();
}

}  // namespace tw::shell
