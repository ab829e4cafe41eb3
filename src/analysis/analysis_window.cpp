#include "analysis/analysis_window.h"

#include <string>

#include "shell/app.h"
#include "util/app_manager.h"
#include "util/log.h"
#include "util/text_util.h"

namespace tw::analysis {
namespace {

constexpr const char* kTarget = "twinscope::analysis::analysis_manager";
constexpr const char* kRule = "------------------------------------------------------------";

void log_banner(const AnalysisArgs& args, const std::string& log_dir) {
    TW_LOG_INFO(kTarget, "{}", kRule);
    TW_LOG_INFO(kTarget, "SYSTEM LOG DIR       :{}", log_dir);
    TW_LOG_INFO(kTarget, "ANALYSIS LOG DIR     :{}", args.logfile);
    TW_LOG_INFO(kTarget, "OUTPUT DIR           :{}", args.outdir);
    TW_LOG_INFO(kTarget, "MAX RESULTS          :{}", args.cpd_notification_max_cnt);
    TW_LOG_INFO(kTarget, "DISABLE ONE SIDE MOD :{}", args.disable_one_side_mod);
    TW_LOG_INFO(kTarget, "{}", kRule);
}

// The run waits silently for the engine until the watchdog gives up: say where it is awaited.
void warn_without_engine(const shell::App& app) {
    auto window = app.window(kAnalysisWindowLabel);
    if (!window || window->page_attached) return;
    auto socket = app.page_bridge_socket();
    TW_LOG_WARN(
        kTarget,
        "no page is attached to the window `{}`: the run waits for an engine page to attach "
        "to it on the page bridge at {}",
        kAnalysisWindowLabel, socket ? utf8_lossy(socket->native()) : "(not listening)");
}

// Gets the window `analysis` or creates it, then sends it to the run's route.
Status show_run(const AppHandle& app, const std::string& route) {
    TW_LOG_INFO(kTarget, "try to get analysis window");
    if (!app->window(kAnalysisWindowLabel)) {
        TW_LOG_INFO(kTarget, "failed to get analysis window. try to create analysis window");
        Status created = create_analysis_window(app);
        // Another launch may have created it in the meantime; that window serves as well.
        if (!created && !app->window(kAnalysisWindowLabel)) return created;
    }
    TW_LOG_INFO(kTarget, "got analysis window");
    TW_TRY(app->navigate(kAnalysisWindowLabel, route));
    warn_without_engine(*app);
    return {};
}

}  // namespace

AnalysisRegistry& WindowHost::runs() const {
    return registry ? *registry : analysis_manager();
}

Result<AppHandle> WindowHost::app() const {
    if (app_handle) return app_handle();
    return app_manager::get_app_handle();
}

Status create_analysis_window(const AppHandle& app) {
    shell::WindowOptions options;
    options.label = kAnalysisWindowLabel;
    options.route = kAnalysisIdleRoute;
    TW_TRY(app->create_window(options).context("failed to create window"));
    (void)app->set_title(kAnalysisWindowLabel, kAnalysisWindowTitle);
    return {};
}

Status create_analysis_window() {
    TW_ASSIGN_OR_RETURN(AppHandle app, app_manager::get_app_handle());
    return create_analysis_window(app);
}

Result<SignalReceiver> analyse_project(const AnalysisArgs& args, const WindowHost& host) {
    TW_LOG_INFO(kTarget, "start analyse_project");
    TW_ASSIGN_OR_RETURN(AppHandle app, host.app());
    TW_LOG_INFO(kTarget, "got app_handle");
    auto log_dir = app->dirs().log_dir;
    log_banner(args, log_dir ? utf8_lossy(log_dir->string()) : std::string());

    TW_LOG_INFO(kTarget, "try to get analysis_manager lock...");
    TW_LOG_INFO(kTarget, "call analyse_project");
    TW_LOG_INFO(kTarget, "start analyse_project");
    const std::string route = run_route(args.analysis_id);
    TW_ASSIGN_OR_RETURN(AnalysisEnv env, build_analysis_env(args));

    // Registered before the window moves, and without holding the registry across the shell's
    // work: the page's first command takes the same lock on the event loop.
    auto [sender, receiver] = make_channel<AnalysisSignal>();
    AnalysisInfo info{std::move(env), args, std::move(sender), kAnalysisWindowLabel, {}};
    {
        auto runs = host.runs().lock();
        runs.register_run(args.analysis_id, std::move(info));
        // The event loop has ended: no window is shown any more, and the wait is ended already.
        if (runs->ended_text) return std::move(receiver);
    }

    if (Status shown = show_run(app, route); !shown) {
        host.runs().remove(args.analysis_id);
        return shown.error();
    }
    TW_LOG_INFO(kTarget, "start analysis for {}", args.target);
    return std::move(receiver);
}

}  // namespace tw::analysis
