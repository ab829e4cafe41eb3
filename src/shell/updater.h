// The updater: checks only when asked. On this platform there is nothing to install, so every
// check answers that there is no update and nothing is downloaded.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace tw::shell {

struct UpdateInfo {
    std::string version;
    std::string notes;
};

class Updater {
  public:
    // No update (nullopt) or the update on offer.
    Result<std::optional<UpdateInfo>> check();
};

}  // namespace tw::shell
