/*
 * Looks a call's command name up in a fixed table, runs the matching entry on the calling thread
 * and turns its result into one reply, JSON or an error's message.
 */
#include "shell/shell_commands.h"

#include <string_view>

#include "shell/app.h"
#include "shell/autostart.h"

namespace tw::shell {
namespace {

Result<Json> null_or_error(Status status) {
    if (!status.ok()) return std::move(status).error();
    return Json(nullptr);
}

Result<Json> check_update(App& app) {
    TW_ASSIGN_OR_RETURN(std::optional<UpdateInfo> update, app.updater().check());
    // Finding no update is a success answered with null; a failed check has already returned its
    // error above.
    if (!update) return Json(nullptr);
    return Json{{"notes", update->notes}, {"version", update->version}};
}

struct ShellCommand {
    std::string_view name;
    // A plain function pointer: a lambda in the table must capture nothing.
    Result<Json> (*run)(App& app);
};

constexpr ShellCommand kShellCommands[] = {
    {kEnableAutostart, [](App&) { return null_or_error(autostart::enable()); }},
    {kDisableAutostart, [](App&) { return null_or_error(autostart::disable()); }},
    {kIsAutostartEnabled,
     [](App&) -> Result<Json> {
         TW_ASSIGN_OR_RETURN(bool enabled, autostart::is_enabled());
         return Json(enabled);
     }},
    {kCheckUpdate, check_update},
};

}  // namespace

bool answer_shell_command(App& app, CommandInvocation& call) {
    for (const ShellCommand& command : kShellCommands) {
        if (call.command != command.name) continue;
        Result<Json> answer = command.run(app);
        if (answer.ok())
            call.reply.ok(std::move(answer).value());
        else
            call.reply.err(answer.error().message());
        // True after an error reply too: false would send an already answered call on to the
        // command handler.
        return true;
    }
    return false;
}

}  // namespace tw::shell
