// The reply text of a failure, for the commands whose errors are whole reply texts (their
// dispatcher entry passes the message on unchanged) but that answer some failures as the
// dispatcher would.
#pragma once

#include "util/result.h"

namespace tw::command {

// "[Error] " + the error's own message.
inline Error error_reply(const Error& error) {
    return Error("[Error] " + error.message());
}

}  // namespace tw::command
