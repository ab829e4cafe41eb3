// The command dispatcher `invoke_handler`: every command call of every window arrives here.
// It looks the name up among the 56 commands (exactly, byte for byte) and answers an unknown
// name with "command {name} not found". A synchronous command (the host tools named wt_...) is
// decoded and run on the calling thread, the event loop, and answered before the call returns.
// An asynchronous command is handed whole to a task on the runtime, which decodes its arguments,
// runs its body and answers when the body ends; the analysis starts run on threads of their own.
// wt_run_vscode is one of the synchronous host tools: it holds the event loop while it waits for
// the editor launcher, a wait capped at a few seconds. wt_fetch, which waits on a server, runs on
// a small pool of its own, so that neither the event loop nor the workers wait for it. The
// dispatcher keeps no state and logs nothing.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "lib/command_bodies.h"
#include "shell/command_invocation.h"

namespace tw::lib {

// Sync: on the event loop. Async: a task on the workers. AsyncOwnThread: a thread of its own.
// Outside: a task on the command's pool of calls that wait on a server.
enum class CommandMode { Sync, Async, AsyncOwnThread, Outside };

struct CommandInfo {
    std::string_view name;
    CommandMode mode;
    bool wired;  // a body is installed
};

// Every command in table order, with whether `bodies` serves it.
std::vector<CommandInfo> command_list(const CommandBodies& bodies);

// "command {name} is not available yet": the answer of a command whose body is not installed.
std::string not_available_text(std::string_view command);

// A dispatcher over these bodies whose asynchronous tasks run on `executor`.
CommandHandler make_invoke_handler(CommandBodies bodies, asio::any_io_executor executor);

// The dispatcher start-up registers: the installed bodies on the process's runtime. Commands that
// take the database pool find it in the application's managed state as a db::DbPool.
void invoke_handler(CommandInvocation call);

}  // namespace tw::lib
