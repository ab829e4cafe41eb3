// SIGINT, SIGTERM and SIGHUP (the terminal that started the program closed) as requests to quit.
// Each one received is handed to a handler on a thread of its own, where it may log, post work to
// the event loop or end the process.
#pragma once

#include <functional>

#include "util/result.h"

namespace tw::shell {

// Installs the handler once for the process; a second call fails. `on_signal` receives the
// signal's number. A SIGHUP ignored when the process started (`nohup`) stays ignored.
Status watch_quit_signals(std::function<void(int)> on_signal);

// "SIGINT", "SIGTERM" or "SIGHUP": the name of a quit signal for its log records.
const char* quit_signal_name(int signo);

}  // namespace tw::shell
