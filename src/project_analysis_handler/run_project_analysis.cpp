#include "project_analysis_handler/run_project_analysis.h"

#include <filesystem>
#include <thread>

#include "events/events.h"
#include "project_analysis_handler/analysis_args.h"
#include "project_analysis_handler/feedback.h"
#include "project_analysis_handler/history.h"
#include "project_analysis_handler/import.h"
#include "project_analysis_handler/project_analysis_handler.h"
#include "project_analysis_handler/run_workspace.h"
#include "util/env_util.h"
#include "util/log.h"
#include "util/posix_file.h"

namespace tw::project_analysis_handler {
namespace {

constexpr const char* kSeparator = "# ----------------------------------- #";
constexpr const char* kCopyingNotice = "app.progress_status_title.copying_all_files_to_git";
const std::string kAbortedResult = "Analysis result was error : ";

// Announces a step: `separators` separator lines, then the step's banner.
void step(const char* banner, int separators = 1) {
    for (int i = 0; i < separators; ++i) TW_LOG_INFO(kRunLogTarget, "{}", kSeparator);
    TW_LOG_INFO(kRunLogTarget, "{}", banner);
}

ProjectAnalysisHandler handler_for(const RunInputs& in) {
    ProjectAnalysisHandler h;
    static_cast<AnalysisRequest&>(h) = in;
    return h;
}

// Asks the run's registry whether its runs were ended (the event loop is over): no engine
// will take this run any more, so its snapshot refresh need not go on.
class RunsEnded : public StopCheck {
  public:
    explicit RunsEnded(const analysis::AnalysisRegistry& runs) : runs_(&runs) {}
    bool stop_requested() const override { return runs_->runs_ended(); }

  private:
    const analysis::AnalysisRegistry* runs_;
};

void notify_copying(const ProjectAnalysisHandler& h) {
    emit_to_all_windows(h, events::kNotifyAnalysisProgress,
                        events::to_json(events::IdPayload{kCopyingNotice}));
}

// The snapshot of a `copy_to_local_git` project: set up once, then refreshed and committed.
Status refresh_snapshot(const ProjectAnalysisHandler& h, const RunInputs& in,
                        const entities::Project& project) {
    notify_copying(h);
    std::this_thread::sleep_for(in.copy_notice_delay);
    step("# git init if needed", 2);
    if (Status s = git_init_if_needed(project, *in.clock); !s) {
        TW_LOG_ERROR(kRunLogTarget, "failed to git_init_if_needed. {}", s.error().long_form());
        return finish_analysis_on_error(h,
                                        "failed to git_init_if_needed. " + project.directory_path);
    }
    step("# delete and copy all files and git add, commit if needed", 3);
    NullEmitter none;  // a run started without an emitter reports its progress to nobody
    EventEmitter& events = h.app_handle ? *h.app_handle : none;
    analysis::AnalysisRegistry& runs = in.host.runs();
    const RunsEnded ended(runs);
    SnapshotRefreshOptions options = in.snapshot;
    options.stop = &ended;
    if (Status s = git_add_commit(events, *h.pool, project, options); !s) {
        TW_LOG_ERROR(kRunLogTarget, "failed to git_add_commit. {}", s.error().long_form());
        // Stopped because the runs were ended: fail as the run would have in its wait.
        if (auto text = runs.ended_text())
            return finish_analysis_on_error(h, kAbortedResult + *text);
        return finish_analysis_on_error(h, "failed to git_add_commit. " + project.directory_path);
    }
    notify_copying(h);
    return {};
}

// Launches the engine, waits for its signal and imports what it wrote.
Status execute_and_import(ProjectAnalysisHandler& h, const RunInputs& in,
                          const ProjectAnalysisPaths& paths, const ProjectData& data,
                          const std::filesystem::path& scanignore, const std::string& logfile) {
    step("# Build Analysis Args");
    auto args = build_analysis_args(h, paths, data, scanignore, in.target_commit_hash,
                                    in.target_commit_branch, in.disable_one_side_mod);
    if (!args)
        return finish_analysis_on_error(h, "Could build analysis args : " + args.error().message());

    step("# Execute Analysis");
    auto receiver = analysis::analyse_project(*args, in.host);
    if (!receiver)
        return finish_analysis_on_error(
            h, "Could not execute analysis caller : " + receiver.error().message());

    step("# Wait Analysis Results");
    auto signal = receiver->recv();
    if (!signal)
        return finish_analysis_on_error(
            h, "Could not get analysis result : " + signal.error().message());

    step("# Import Analysis Results");
    // The completion command detached the run's log file before it signalled; the import's
    // records belong in it too.
    set_analysis_log_file(h, logfile);
    if (signal->kind != analysis::AnalysisSignal::Kind::Exit)
        return finish_analysis_on_error(h, kAbortedResult + signal->text);

    TW_LOG_INFO(kRunLogTarget, "Analysis result was completed start importing");
    const RunsEnded ended(in.host.runs());
    auto imported = import_analysis_result(h.pool, h.project_id, h.history_id,
                                           app_package_version(), args->outdir, *h.clock, ended);
    if (!imported) {
        // Stopped because the runs were ended: rolled back, and failed as a run ended in its
        // wait does.
        if (auto text = ended.stop_requested() ? in.host.runs().ended_text() : std::nullopt) {
            TW_LOG_ERROR(kRunLogTarget, "Import analysis result : {}",
                         imported.error().long_form());
            return finish_analysis_on_error(h, kAbortedResult + *text);
        }
        return finish_analysis_on_error(h,
                                        "Import analysis result : " + imported.error().long_form());
    }
    TW_LOG_INFO(kRunLogTarget, "{}", "");
    TW_LOG_INFO(kRunLogTarget, "Analyze and Import Completed");
    emit_finish_analysis(h, *imported);
    return {};
}

// The feedback inputs are the engine's alone and go whatever the run's result; a removal that
// fails replaces that result, even after a success whose end event already went out.
Status delete_feedback_files(const ProjectAnalysisHandler& h, const ProjectAnalysisPaths& paths,
                             Status result) {
    step("# Delete Feedback Files");
    if (Status removed = remove_entry(paths.in_dir); !removed)
        return finish_analysis_on_error(
            h, "Could not delete feedback files : " + removed.error().message());
    return result;
}

}  // namespace

Status run_project_analysis(const RunInputs& in) {
    // An ending waits for this hold, so that it does not cut the run off in the middle of a
    // snapshot write or of its import.
    const auto hold = in.host.runs().hold_run();
    ProjectAnalysisHandler h = handler_for(in);
    emit_from_window(h, events::kStartAnalysis, Json(""));

    step("# Getting Project");
    auto project = get_project(h);
    if (!project) {
        TW_LOG_ERROR(kRunLogTarget, "{}", project.error().long_form());
        emit_from_window(h, events::kFinishAnalysisOnError, Json("failed to handler.get_project"));
        return Error("failed to handler.get_project");
    }

    step("# Prepare Cache Directories");
    auto paths = delete_tmp_and_create_project_dirs(h);
    if (!paths)
        return finish_analysis_on_error(
            h, "Could not create cache directories : " + paths.error().message());
    TW_ASSIGN_OR_RETURN(std::string logfile, path_to_string(paths->logfile_path));
    set_analysis_log_file(h, logfile);

    step("# Check Analyzing History");
    if (Status s = check_analying_history(h); !s)
        return finish_analysis_on_error(h, s.error().message());
    step("# Create Analyzing History");
    if (Status s = create_analying_history(h); !s)
        return finish_analysis_on_error(h, s.error().message());
    emit_update_analysis(h);

    if (project->copy_to_local_git) {
        Status refreshed = refresh_snapshot(h, in, *project);
        // A refresh stopped by the end of the event loop removes the `in` folder, as a run
        // ended in its wait does.
        if (!refreshed && in.host.runs().runs_ended())
            return delete_feedback_files(h, *paths, std::move(refreshed));
        TW_TRY(std::move(refreshed));
    }

    TW_LOG_INFO(kRunLogTarget, "{}", kSeparator);
    TW_LOG_INFO(kRunLogTarget, "# Analyze Project : project {}", in.project_id);
    step("# Collect Project Data");
    auto data = collect_project_data(h);
    if (!data)
        return finish_analysis_on_error(
            h, "Could not collect project data : " + data.error().message());
    step("# Validate Project Data");
    if (Status s = validate_target_dir(*data); !s)
        return finish_analysis_on_error(h, s.error().message());
    step("# Put Feedback Files");
    auto scanignore = put_feedback_files(*paths, *data);
    if (!scanignore)
        return finish_analysis_on_error(
            h, "Could not put feedback files : " + scanignore.error().message());

    Status result = execute_and_import(h, in, *paths, *data, *scanignore, logfile);
    return delete_feedback_files(h, *paths, std::move(result));
}

}  // namespace tw::project_analysis_handler
