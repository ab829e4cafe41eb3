// The asynchronous runtime: a pool of worker threads for the command tasks and the watchdog.
// A body that blocks for a long time (an analysis run waiting for the engine) gets a thread of
// its own instead, so that the pool keeps serving the commands that end such a wait. Calls that
// wait on a server have a small pool of their own, shared fairly between the pages.
#pragma once

#include <functional>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "lib/outside_calls.h"

namespace tw::lib {

// Created at first use; never destroyed, so tasks still queued at exit cannot outlive it.
asio::thread_pool& runtime();

// The pool of one command's calls that wait on something outside the program (a server):
// however many of them hang, they hold neither the workers the store's commands need nor the
// calls of another such command, and no page holds all of its workers (lib/outside_calls.h).
// Created at first use; never destroyed.
OutsideCalls& outside_calls(std::string_view command);

// Runs `work` on a new thread of its own, detached. When no thread can be started the work is
// dropped (and logged).
void spawn_blocking(std::function<void()> work);

}  // namespace tw::lib
