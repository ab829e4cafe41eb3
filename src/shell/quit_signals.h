// SIGINT and SIGTERM as requests to quit. Each one received is handed to a handler on a thread
// of its own, where it may log, post work to the event loop or end the process.
#pragma once

#include <functional>

#include "util/result.h"

namespace tw::shell {

// Installs the handler once for the process; a second call fails. `on_signal` receives the
// signal's number.
Status watch_quit_signals(std::function<void(int)> on_signal);

}  // namespace tw::shell
