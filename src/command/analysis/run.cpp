/*
 * Serves the page of a running analysis: hands out its settings, records its pings, writes its log
 * lines and carries out its endings. The shared state is the run registry behind host.runs().
 * Abort and exit go through end_run, which sends a signal and leaves the entry alone, while
 * completion takes the registry lock itself to detach the log, signal, navigate the window and
 * erase the entry in one go.
 */
#include "command/analysis/run.h"

#include <fmt/format.h>

#include "shell/app.h"
#include "util/log.h"
#include "util/log_util.h"

namespace tw::command::analysis {
namespace {

using namespace tw::analysis;

constexpr const char* kTarget = "twinscope::command::analysis";
constexpr const char* kManagerTarget = "twinscope::analysis::analysis_manager";

// Everything goes out at error level, even for an ending that was asked for. An empty title drops
// its line, which the completion failure relies on.
void log_framed(const char* rule, const std::string& title, const std::string& text) {
    TW_LOG_ERROR(kTarget, "{}", rule);
    if (!title.empty()) TW_LOG_ERROR(kTarget, "{}", title);
    TW_LOG_ERROR(kTarget, "{}", text);
    TW_LOG_ERROR(kTarget, "{}", rule);
}

Result<Json> end_run(const std::string& window, const std::string& id, AnalysisSignal signal,
                     const char* called, const WindowHost& host) {
    // Copied before the signal is moved into the registry call, since the log line below still
    // needs the text.
    std::string message = signal.text;
    // A refusal returns from here, so the framed log entry appears only for a signal that was
    // accepted.
    TW_TRY(host.runs().signal_from_window(window, id, std::move(signal)));
    log_framed("======================================", called, message);
    return Json(nullptr);
}

// Steps of the completion under the registry lock. The log proxy is cleared before Exit goes
// out, so that the run, which registers its log file again once it has the signal, keeps the
// import's lines in the run's log.
Status complete(const std::string& window, const std::string& id, const WindowHost& host) {
    // Held until the function returns, so no other holder of the lock sees the run half taken
    // down.
    auto locked = host.runs().lock();
    // The entry is reached through a pointer, so each use of info has to come before the erase at
    // the end.
    TW_ASSIGN_OR_RETURN(AnalysisInfo * info, get_window_run(locked->analysis_info, window, id));
    log_util::clear_log_proxy(info->args.logfile);
    (void)info->sender.send(AnalysisSignal::exit("CLI_FINISHED"));
    TW_LOG_INFO(kManagerTarget, "closing window for [{}]", id);
    TW_LOG_INFO(kManagerTarget, "analysis manager - killing window {}", info->window_label);
    // A failure here returns with the log proxy cleared and Exit already sent, but with the entry
    // still registered.
    TW_ASSIGN_OR_RETURN(AppHandle app, host.app());
    if (app->window(info->window_label))
        (void)app->navigate(info->window_label, kAnalysisIdleRoute);  // a refusal is ignored
    // Comes last because the window label read just above belongs to the entry being removed.
    locked->analysis_info.erase(id);
    return {};
}

}  // namespace

Result<OrderedJson> wt_get_analysis_env(const std::string& analysis_id, const WindowHost& host) {
    auto env = host.runs().get_env(analysis_id);
    if (!env) {
        // The same text is logged and returned, with only the cause's short message inside the
        // brackets.
        std::string text =
            fmt::format("failed to get analysis env. error[{}]", env.error().message());
        TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
    TW_LOG_INFO(kTarget, "analysis_env: {}", debug_form(*env));
    return to_json(*env);
}

Result<Json> wt_ping(const std::string& window, const std::string& analysis_id,
                     const WindowHost& host) {
    TW_LOG_INFO(kTarget, "========== ping from window[{}] ==========", window);
    // The id comes first here and the window second, the reverse of signal_from_window. Both are
    // strings, so the compiler would not notice a swap.
    TW_TRY(host.runs().record_ping(analysis_id, window));
    return Json(nullptr);
}

Result<Json> wt_console_log(const std::string& level, const std::string& message) {
    static const std::pair<const char*, log::Level> kLevels[] = {
        {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
        {"warn", log::Level::Warn},   {"error", log::Level::Error},
    };
    if (level == "1") return Json(nullptr);
    // Stays in force when no name matches: "warn" selects Warn, but "WARN" is logged as an error
    // because the comparison is exact.
    log::Level chosen = log::Level::Error;
    for (const auto& [name, l] : kLevels)
        if (level == name) chosen = l;
    // The message is passed as an argument and not as the format, so braces in it are printed as
    // they are.
    TW_LOG(chosen, kTarget, "{}", message);
    return Json(nullptr);
}

Result<Json> wt_abort(const std::string& window, const std::string& analysis_id,
                      const std::string& message, const WindowHost& host) {
    return end_run(window, analysis_id, AnalysisSignal::abort(message), "wt_abort called", host);
}

Result<Json> wt_exit(const std::string& window, const std::string& analysis_id,
                     const std::string& message, const WindowHost& host) {
    return end_run(window, analysis_id, AnalysisSignal::exit(message), "wt_exit called", host);
}

Result<Json> wt_completion_analysis(const std::string& window, const std::string& analysis_id,
                                    const WindowHost& host) {
    TW_LOG_INFO(kTarget, "analysis completed");
    Status done = complete(window, analysis_id, host);
    if (!done) {
        // Only the log gets the frame; the caller receives the error unchanged.
        log_framed("=============================", "", done.error().message());
        return done.error();
    }
    return Json(nullptr);
}

}  // namespace tw::command::analysis
