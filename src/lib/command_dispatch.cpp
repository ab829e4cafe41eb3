/*
 * Routes a page's call by command name to its body and turns the outcome into a reply. A static
 * table holds an Entry per command, whose serve function decodes the arguments, checks that the
 * body and its inputs exist, runs the body and answers. Dispatcher looks the entry up through
 * index(), wraps serve and the call into a task, and runs that task where the entry's mode says:
 * on the calling thread, on the workers, on a thread of its own or in the queue for outside calls.
 * The bodies are shared read-only by all tasks, while each call brings its own context and
 * arguments.
 */
#include "lib/command_dispatch.h"
#include "command/error_reply.h"

#include <exception>
#include <string>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "command/error_reply.h"
#include "lib/command_args.h"
#include "lib/command_enums.h"
#include "lib/runtime.h"
#include "shell/app.h"
#include "util/log.h"

namespace tw::lib {
namespace {

constexpr const char* kTarget = "twinscope::lib::command_dispatch";

// How a body's error becomes the reply text.
using ErrorForm = std::string (*)(const Error&);
// An ErrorForm shapes only errors that a body returns. Failures found earlier, such as undecodable
// arguments or a missing pool, are answered with their own text.
std::string plain(const Error& e) {
    return e.message();
}
std::string prefixed(const Error& e) {
    return error_reply_text(e);
}
std::string register_project_form(const Error& e) {
    return "failed to register_project_impl. " + e.long_form();
}

// What one call brings besides its arguments.
struct CallContext {
    // The label is copied into the context, so references that a body gets to its window point at
    // this call's own data.
    InvokingWindow window;
    shell::App* app = nullptr;
    // Shared ownership keeps the pool alive until the body returns, even if the application's
    // state lets go of it meanwhile. It is null when there is no application or no pool has been
    // set.
    std::shared_ptr<db::DbPool> pool;
};

// The inputs a body takes before its arguments, in this order.
struct WindowIn {
    // Nothing is checked for a window: a command that takes the window but not the application can
    // run with window.app null, so such a body must not count on that pointer.
    static const InvokingWindow& get(CallContext& c) { return c.window; }
    static Status check(const CallContext&) { return {}; }
};
// get() dereferences without a test, so check() has to pass first; entry() runs the checks of all
// inputs before it calls any get().
struct AppIn {
    static shell::App& get(CallContext& c) { return *c.app; }
    static Status check(const CallContext& c) {
        if (!c.app) return Error("the command needs the application, which is not set");
        return {};
    }
};
struct PoolIn {
    static const db::DbPool& get(CallContext& c) { return *c.pool; }
    static Status check(const CallContext& c) {
        // The prefix is written into the text because this error is sent without going through the
        // command's ErrorForm.
        if (!c.pool) return Error("[Error] the database pool is not set up yet");
        return {};
    }
};
// An empty tag that carries the input types to entry() for deduction; its value is never read.
template <class... In>
struct Inputs {};

CallContext context_of(const CommandInvocation& call) {
    CallContext c;
    c.window = InvokingWindow{call.app, call.window};
    c.app = call.app;
    // The pool is reached through the application, so without one both are null. A command that
    // takes only the pool then reports the missing pool, while one with AppIn before PoolIn
    // reports the missing application.
    if (call.app) c.pool = call.app->state().get<db::DbPool>();
    return c;
}

// A success value; a record with a fixed member order keeps it on its way to the page.
void answer(const CommandReply& reply, Json value) {
    reply.ok(std::move(value));
}
// The overload is picked at compile time from the slot's result type, so a body declared as
// OrderedBody gets here without its entry saying so.
void answer(const CommandReply& reply, OrderedJson value) {
    reply.ok_ordered(std::move(value));
}

// Erases the differing signatures of the bodies: once built, entries all have one type and can
// share a vector, though each serve still knows its own argument types.
struct Entry {
    std::string_view name;
    CommandMode mode;
    std::function<bool(const CommandBodies&)> wired;
    // Decodes, runs the body and answers; on whichever thread the mode says.
    std::function<void(const CommandBodies&, CommandInvocation&)> serve;
};

// The slot's signature, the inputs and the argument types are all deduced from the call. For
// delete_project, In is AppIn, PoolIn and T is int64_t, so serve ends up calling body(app, pool,
// id). Inputs in the wrong order fail to compile because their types differ; two swapped arguments
// of the same type do not.
template <class Slot, class... In, class... T>
Entry entry(std::string_view name, CommandMode mode, ErrorForm form, Slot CommandBodies::*slot,
            Inputs<In...>, Arg<T>... args) {
    Entry e{name, mode, [slot](const CommandBodies& b) { return bool(b.*slot); }, nullptr};
    // Captures by copy because the entry outlives this call. The name is only a view, which works
    // because the table passes string literals; a name built at run time would dangle.
    e.serve = [=](const CommandBodies& bodies, CommandInvocation& call) {
        // Decoding comes before the test for an empty slot, so a malformed call to an unwired
        // command reports its arguments, not that the command is unavailable.
        auto decoded = decode_args(name, call.arguments, args...);
        if (!decoded.ok()) return call.reply.err(decoded.error().message());
        const auto& body = bodies.*slot;
        if (!body) return call.reply.err(not_available_text(name));
        CallContext ctx = context_of(call);
        // The fold below checks the inputs from left to right and stops at the first failure,
        // leaving that error in this variable. With no inputs it assigns nothing, and the default
        // status, which is success, stands.
        Status inputs;
        (void)((inputs = In::check(ctx), inputs.ok()) && ...);
        if (!inputs.ok()) return call.reply.err(inputs.error().message());
        // The placeholder gives the variable a value outside the try block; it is replaced
        // whenever the body returns, and a throw that is caught leaves the function before it is
        // read.
        typename Slot::result_type result = Error("");  // Result<Json> or Result<OrderedJson>
        try {
            // Inputs come first, then the decoded values, in the order of the slot's parameters.
            // Reference parameters point into ctx and decoded, which are locals of this call, so a
            // body that leaves work running after it returns must copy what that work needs.
            result = std::apply([&](auto&... a) { return body(In::get(ctx)..., a...); },
                                decoded.value());
        } catch (const std::exception& ex) {
            // A body must not throw; answer rather than lose the call or the process.
            TW_LOG_ERROR(kTarget, "command {} threw: {}", name, ex.what());
            // The exception's text goes out as it is, so even a command with the "[Error] " form
            // answers without that prefix here.
            return call.reply.err(ex.what());
        }
        // wt_console_log has no result and cannot fail, whatever its body says.
        if (name == "wt_console_log") return call.reply.ok(nullptr);
        if (result.ok()) return answer(call.reply, std::move(result).value());
        // The one place where the command's own error form is applied.
        call.reply.err(form(result.error()));
    };
    return e;
}

using S = std::string;
using I64 = int64_t;
using U32 = uint32_t;
template <class T>
using Opt = std::optional<T>;
template <class T>
using List = std::vector<T>;
using B = CommandBodies;
constexpr auto kSync = CommandMode::Sync;
constexpr auto kAsync = CommandMode::Async;
constexpr auto kOwnThread = CommandMode::AsyncOwnThread;
constexpr auto kOutside = CommandMode::Outside;
// These tags name the input combinations the table uses. The order inside a tag is both the order
// of the checks and the order of the body's leading parameters.
constexpr Inputs<> none;
constexpr Inputs<PoolIn> pool;
constexpr Inputs<AppIn> app;
constexpr Inputs<AppIn, PoolIn> app_pool;
constexpr Inputs<WindowIn> win;
constexpr Inputs<WindowIn, AppIn> win_app;
constexpr Inputs<WindowIn, AppIn, PoolIn> win_app_pool;

// Built on first use and constant afterwards, which index() relies on when it keeps pointers to
// the elements. The Arg strings are the keys looked up in the call's arguments, so renaming one
// changes what pages must send. An asynchronous command's name matters too: Dispatcher treats
// those beginning with "get_" differently.
const std::vector<Entry>& table() {
    static const std::vector<Entry> t = {
        entry("register_project", kAsync, register_project_form, &B::register_project, app_pool,
              Arg<S>{"name"}, Arg<entities::ProjectTargetTypeEnum>{"targetType"},
              Arg<S>{"sshHostAddress"}, Arg<U32>{"sshPort"}, Arg<S>{"sshUsername"},
              Arg<entities::ProjectSshAuthMethodEnum>{"sshAuthMethod"}, Arg<S>{"sshPassword"},
              Arg<S>{"sshPrivateKey"}, Arg<S>{"sshPrivateKeyPassword"}, Arg<S>{"sshRemoteDirPath"},
              Arg<S>{"originalDirectoryPath"}, Arg<entities::ProjectEncodingEnum>{"encoding"},
              Arg<List<S>>{"ignoreRules"}, Arg<S>{"languages"}),
        entry("get_projects", kAsync, prefixed, &B::get_projects, pool),
        entry("get_project", kAsync, prefixed, &B::get_project, pool, Arg<I64>{"id"}),
        entry("update_project", kAsync, prefixed, &B::update_project, pool, Arg<I64>{"id"},
              Arg<S>{"name"}, Arg<entities::ProjectEncodingEnum>{"encoding"},
              Arg<List<S>>{"ignoreRules"}, Arg<S>{"languages"}),
        entry("delete_project", kAsync, prefixed, &B::delete_project, app_pool, Arg<I64>{"id"}),
        entry("get_project_ignore_rules", kAsync, prefixed, &B::get_project_ignore_rules, pool,
              Arg<I64>{"id"}),
        entry("register_project_ignore_rule", kAsync, plain, &B::register_project_ignore_rule, pool,
              Arg<I64>{"id"}, Arg<S>{"path"}),
        entry("delete_project_ignore_rule", kAsync, prefixed, &B::delete_project_ignore_rule, pool,
              Arg<List<I64>>{"ignoreRuleIds"}),
        entry("start_project_analysis", kOwnThread, plain, &B::start_project_analysis, win_app_pool,
              Arg<I64>{"projectId"}, Arg<Opt<bool>>{"noCheckCommit"}, Arg<Opt<U32>>{"daysToRetro"},
              Arg<Opt<U32>>{"cntToRetro"}, Arg<Opt<U32>>{"retroSpanDays"},
              Arg<Opt<bool>>{"disableOneSideMod"}),
        entry("scheduled_project_analysis", kOwnThread, prefixed, &B::scheduled_project_analysis,
              win_app_pool),
        entry("get_project_duplicate_code_latest", kAsync, prefixed,
              &B::get_project_duplicate_code_latest, pool, Arg<I64>{"projectId"}),
        entry("get_duplicate_code_by_tw_id", kAsync, prefixed, &B::get_duplicate_code_by_tw_id,
              pool, Arg<S>{"twId"}),
        entry("get_duplicate_code_json_by_tw_id", kAsync, prefixed,
              &B::get_duplicate_code_json_by_tw_id, pool, Arg<S>{"twId"}),
        entry("get_duplicate_code_notification_history_list", kAsync, prefixed,
              &B::get_duplicate_code_notification_history_list, pool, Arg<S>{"twId"}),
        entry("get_duplicate_code_notification_history_json_list", kAsync, prefixed,
              &B::get_duplicate_code_notification_history_json_list, pool,
              Arg<List<int32_t>>{"historyIdList"}),
        entry("delete_duplicate_code", kAsync, prefixed, &B::delete_duplicate_code, pool,
              Arg<I64>{"id"}),
        entry("toggle_watched_duplicate_code", kAsync, prefixed, &B::toggle_watched_duplicate_code,
              pool, Arg<I64>{"id"}),
        entry("toggle_confirmed_duplicate_code", kAsync, prefixed,
              &B::toggle_confirmed_duplicate_code, pool, Arg<I64>{"id"}),
        entry("viewed_duplicate_code", kAsync, prefixed, &B::viewed_duplicate_code, pool,
              Arg<I64>{"id"}),
        entry("upsert_duplicate_code_comment", kAsync, prefixed, &B::upsert_duplicate_code_comment,
              pool, Arg<I64>{"id"}, Arg<Opt<S>>{"comment"}),
        entry("get_project_latest_analysis_history", kAsync, prefixed,
              &B::get_project_latest_analysis_history, pool, Arg<I64>{"projectId"}),
        entry("get_project_analyzed_analysis_history", kAsync, prefixed,
              &B::get_project_analyzed_analysis_history, pool, Arg<I64>{"projectId"}),
        entry("get_project_analysis_histories", kAsync, prefixed,
              &B::get_project_analysis_histories, pool, Arg<I64>{"projectId"}),
        entry("get_filelist_json", kAsync, plain, &B::get_filelist_json, pool,
              Arg<I64>{"projectId"}),
        entry("get_project_analysis_history_filelist_json", kAsync, prefixed,
              &B::get_project_analysis_history_filelist_json, pool,
              Arg<I64>{"projectAnalysisHistoryId"}),
        entry("get_project_analysis_history_log", kAsync, prefixed,
              &B::get_project_analysis_history_log, pool, Arg<I64>{"historyId"}),
        entry("download_day_analysis_histories", kAsync, plain, &B::download_day_analysis_histories,
              pool, Arg<I64>{"projectId"}, Arg<S>{"date"}, Arg<S>{"outPath"}),
        entry("update_marked", kAsync, prefixed, &B::update_marked, app),
        entry("wt_fetch", kOutside, plain, &B::wt_fetch, none, Arg<S>{"url"}),
        entry("wt_completion_analysis", kAsync, plain, &B::wt_completion_analysis, win,
              Arg<S>{"analysisId"}),

        entry("wt_entry_exists", kSync, plain, &B::wt_entry_exists, none, Arg<S>{"fullpath"}),
        entry("wt_is_dir", kSync, plain, &B::wt_is_dir, none, Arg<S>{"fullpath"}),
        entry("wt_read_file_as_text", kSync, plain, &B::wt_read_file_as_text, win_app,
              Arg<S>{"fullpath"}, Arg<S>{"charEncoding"}, Arg<bool>{"returnEmptyIfError"}),
        entry("wt_read_directory_entries", kSync, plain, &B::wt_read_directory_entries, win_app,
              Arg<S>{"fullpath"}),
        entry("wt_write_file", kSync, plain, &B::wt_write_file, win_app, Arg<S>{"fullpath"},
              Arg<S>{"content"}),
        entry("wt_create_dir", kSync, plain, &B::wt_create_dir, none, Arg<S>{"dirFullpath"}),
        entry("wt_remove_dir", kSync, plain, &B::wt_remove_dir, none, Arg<S>{"dirFullpath"}),
        entry("wt_console_log", kSync, plain, &B::wt_console_log, win_app, Arg<S>{"level"},
              Arg<S>{"message"}),
        entry("wt_ping", kSync, plain, &B::wt_ping, win, Arg<S>{"analysisId"}),
        entry("wt_abort", kSync, plain, &B::wt_abort, win_app, Arg<S>{"analysisId"},
              Arg<S>{"message"}),
        entry("wt_exit", kSync, plain, &B::wt_exit, win_app, Arg<S>{"analysisId"},
              Arg<S>{"message"}),
        entry("wt_get_analysis_env", kSync, plain, &B::wt_get_analysis_env, none,
              Arg<S>{"analysisId"}),
        entry("wt_get_head_info", kSync, plain, &B::wt_get_head_info, none, Arg<S>{"fullpath"}),
        entry("wt_read_git_entries", kSync, plain, &B::wt_read_git_entries, none,
              Arg<S>{"repoPath"}, Arg<S>{"commitHash"}, Arg<S>{"relativePath"}),
        entry("wt_read_git_file_as_text", kSync, plain, &B::wt_read_git_file_as_text, none,
              Arg<S>{"repoPath"}, Arg<S>{"commitHash"}, Arg<S>{"relativePath"},
              Arg<S>{"charEncoding"}),
        entry("wt_get_commit_detail", kSync, plain, &B::wt_get_commit_detail, none,
              Arg<S>{"repoPath"}, Arg<S>{"commitHash"}),
        entry("wt_get_past_commit_info_list", kSync, plain, &B::wt_get_past_commit_info_list, none,
              Arg<S>{"repoPath"}, Arg<uint64_t>{"retroSpanDays"}),
        entry("wt_get_past_commit_info_list_every_other", kSync, plain,
              &B::wt_get_past_commit_info_list_every_other, none, Arg<S>{"repoPath"},
              Arg<int32_t>{"daysToRetro"}, Arg<uint64_t>{"cntToRetro"}),
        entry("wt_get_retro_condition", kSync, plain, &B::wt_get_retro_condition, none,
              Arg<S>{"repoPath"}),
        entry("wt_run_vscode", kSync, plain, &B::wt_run_vscode, win, Arg<S>{"path"},
              Arg<Opt<I64>>{"lineFrom"}),
        entry("wt_get_sftp_realpath", kSync, plain, &B::wt_get_sftp_realpath, none, Arg<S>{"host"},
              Arg<U32>{"port"}, Arg<S>{"username"}, Arg<bool>{"isPassword"},
              Arg<S>{"passwordOrPrivateKeyPath"}, Arg<S>{"privateKeyPassword"}, Arg<S>{"path"}),
        entry("wt_get_sftp_readdir", kSync, plain, &B::wt_get_sftp_readdir, none, Arg<S>{"host"},
              Arg<U32>{"port"}, Arg<S>{"username"}, Arg<bool>{"isPassword"},
              Arg<S>{"passwordOrPrivateKeyPath"}, Arg<S>{"privateKeyPassword"}, Arg<S>{"path"}),
        entry("wt_get_ssh_config_hosts", kSync, plain, &B::wt_get_ssh_config_hosts, none),
        entry("wt_get_username", kSync, plain, &B::wt_get_username, none),
        entry("wt_get_inside_user_id", kSync, plain, &B::wt_get_inside_user_id, none),
        entry("wt_get_demo_project_path", kSync, plain, &B::wt_get_demo_project_path, app),
    };
    return t;
}

// Made once from the table, so a call costs a hash lookup instead of a scan. The pointers stay
// valid because the vector is static and never altered. If two entries had the same name, emplace
// would keep the first and calls would never reach the second.
const std::unordered_map<std::string, const Entry*>& index() {
    static const auto map = [] {
        std::unordered_map<std::string, const Entry*> m;
        for (const auto& e : table()) m.emplace(std::string(e.name), &e);
        return m;
    }();
    return map;
}

// Copies are cheap and equivalent: they share one set of bodies and hold the same executor. That
// lets a deferred build carry its own copy.
class Dispatcher {
  public:
    // The bodies become const here, so tasks on several threads can read the slots without a lock;
    // rewiring a command means making a new handler.
    Dispatcher(CommandBodies bodies, asio::any_io_executor executor)
        : bodies_(std::make_shared<const CommandBodies>(std::move(bodies))),
          executor_(std::move(executor)) {}

    void operator()(CommandInvocation call) const {
        auto it = index().find(call.command);
        if (it == index().end()) return call.reply.err(command_not_found_text(call.command));
        const Entry* e = it->second;
        // Taken now because the call is moved into the task below, after which its reply can no
        // longer be asked.
        OutsideCalls::Caller caller = call.reply.caller();
        // Marked before the task is handed over, since another thread may run it and answer at
        // once.
        if (e->mode == CommandMode::AsyncOwnThread || e->mode == CommandMode::Outside)
            call.reply.waits_outside();
        // A separate copy for the queueing calls, which need the reply after the original has
        // moved into the task.
        const CommandReply reply = call.reply;
        // The task owns all it needs beyond this function: a share of the bodies and the call
        // itself. The entry can stay a bare pointer because the table is never destroyed while the
        // program serves calls. It is mutable because serve takes the call by non-const reference.
        auto task = [bodies = bodies_, e, call = std::move(call)]() mutable {
            e->serve(*bodies, call);
        };
        switch (e->mode) {
            case CommandMode::Sync:
                // Runs before this function returns, so the reply has been given by the time the
                // caller goes on.
                return task();
            case CommandMode::Async:
                // The store's reads build answers of any size: their page paces them. The
                // other commands answer a small value, and may take long (a registration
                // reaches its server or copies the project).
                // Either waits in the workers' queue held by its caller, which drops it there
                // when it goes.
                if (!e->name.starts_with("get_")) return to_workers(reply, std::move(task));
                // The test is on the start of the name: get_projects comes here, while
                // delete_project goes straight to the workers. A new asynchronous query named
                // otherwise would miss this pacing. The lambda keeps a copy of the dispatcher
                // instead of a pointer to it, because it may run after this call has returned.
                return reply.start_build([this_ = *this, reply, task = std::move(task)]() mutable {
                    this_.to_workers(reply, std::move(task));
                });
            case CommandMode::AsyncOwnThread:
                // An analysis lasts as long as its run, and on the shared executor it would occupy
                // a worker for all that time.
                return spawn_blocking(std::move(task));
            case CommandMode::Outside:
                // The queue is chosen by command name, and the caller goes along so that the
                // waiting call stays tied to the page that made it.
                return outside_calls(e->name).post(std::move(caller), std::move(task));
        }
    }

  private:
    // What gets posted is the function that queue_for_worker hands back, not the task itself, so
    // the reply stays in charge of the work while it waits. Posting the task directly would lose
    // the drop when the caller goes.
    void to_workers(const CommandReply& reply, std::function<void()> task) const {
        reply.queue_for_worker(std::move(task), [this](std::function<void()> run) {
            asio::post(executor_, std::move(run));
        });
    }

    std::shared_ptr<const CommandBodies> bodies_;
    asio::any_io_executor executor_;
};

}  // namespace

// Serves the table's prefixed form as well as bodies that write such replies themselves, so both
// get the same text.
std::string error_reply_text(const Error& error) {
    return command::error_reply(error).message();
}

// For a command that is in the table but has an empty slot; a name the table lacks gets
// command_not_found_text instead.
std::string not_available_text(std::string_view command) {
    return fmt::format("command {} is not available yet", command);
}

// Lists the commands in table order, including unwired ones, which carry false as their last
// value. The names are views of the table's literals and need no copy.
std::vector<CommandInfo> command_list(const CommandBodies& bodies) {
    std::vector<CommandInfo> out;
    for (const auto& e : table()) out.push_back({e.name, e.mode, e.wired(bodies)});
    return out;
}

// Lets a caller choose the bodies and the executor; each handler made here is independent of the
// one that invoke_handler keeps.
CommandHandler make_invoke_handler(CommandBodies bodies, asio::any_io_executor executor) {
    return Dispatcher(std::move(bodies), std::move(executor));
}

void invoke_handler(CommandInvocation call) {
    // Made on the first call, and C++ guarantees a single initialisation even if several threads
    // arrive together. From then on the installed bodies and the runtime's executor are fixed for
    // the life of the process.
    static const CommandHandler handler =
        make_invoke_handler(installed_command_bodies(), runtime().get_executor());
    handler(std::move(call));
}

}  // namespace tw::lib
