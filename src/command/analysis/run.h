// The engine's commands around one run: its settings (wt_get_analysis_env), its life sign
// (wt_ping), its log lines (wt_console_log) and its three endings (wt_abort, wt_exit,
// wt_completion_analysis). Only the run's own window may ping or end it; a stale page or another
// window is refused and changes nothing.
#pragma once

#include <string>

#include "analysis/analysis_window.h"
#include "util/json_util.h"
#include "util/result.h"

namespace tw::command::analysis {

using tw::analysis::WindowHost;

// The run's settings record, its members in their fixed order. Fails with "failed to get
// analysis env. error[{cause}]", logged.
Result<OrderedJson> wt_get_analysis_env(const std::string& analysis_id,
                                        const WindowHost& host = {});
Result<Json> wt_ping(const std::string& window, const std::string& analysis_id,
                     const WindowHost& host = {});
// Logs the message at the level named ("trace" ... "error"); "1" logs nothing, any other text
// logs at error. Never fails.
Result<Json> wt_console_log(const std::string& level, const std::string& message);
// Send Abort / Exit with the message; the entry and the window stay until the watchdog.
Result<Json> wt_abort(const std::string& window, const std::string& analysis_id,
                      const std::string& message, const WindowHost& host = {});
Result<Json> wt_exit(const std::string& window, const std::string& analysis_id,
                     const std::string& message, const WindowHost& host = {});
// Stops mirroring the log into the run's file, sends Exit "CLI_FINISHED", sends the window back
// to its idle page and removes the run.
Result<Json> wt_completion_analysis(const std::string& window, const std::string& analysis_id,
                                    const WindowHost& host = {});

}  // namespace tw::command::analysis
