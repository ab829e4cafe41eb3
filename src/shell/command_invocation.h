// One command call of a page, as the shell hands it to the command handler: the invoking
// window, the command name, its JSON object of arguments and a one-shot reply to that page.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/json_util.h"

namespace tw {

namespace shell {
class App;
}

// The answer channel of one call. Copies share one channel; the first answer wins and later
// ones are ignored. Any thread may answer. A call whose every copy is dropped unanswered is
// answered with an error so that the page never waits forever.
class CommandReply {
  public:
    // ok: true with the success value, false with the error text as a JSON string.
    using Sink = std::function<void(bool ok, Json value)>;
    // A success value whose member order is fixed (OrderedJson). Without it such a value goes
    // to the plain sink, its keys then in ascending order.
    using OrderedSink = std::function<void(OrderedJson value)>;
    // Starts the build of the answer (a function that posts it to the workers) when the caller
    // has room for it; the caller may also drop it unstarted, which answers with an error.
    using BuildPacer = std::function<void(std::function<void()> start)>;

    // For a call that waits in the workers' queue: `waiting` is told when it begins to wait
    // there, with a function that drops it (freeing what it holds), and when a worker takes it
    // (so that its caller can bound what waits there and drop it when the caller goes);
    // `abandoned` whether its caller has no say any more (a page replaced by another, or gone),
    // in which case the call is not carried out.
    struct WorkerHooks {
        std::function<void(bool waiting, std::function<void()> drop)> waiting;
        std::function<bool()> abandoned;
    };

    CommandReply() = default;
    // `caller`: a token that lives as long as whoever waits for the answer (for a page, its
    // connection); none for a caller that never goes.
    explicit CommandReply(Sink sink, OrderedSink ordered = {},
                          std::weak_ptr<const void> caller = {}, BuildPacer pacer = {},
                          WorkerHooks workers = {})
        : state_(std::make_shared<State>(std::move(sink), std::move(ordered), std::move(caller),
                                         std::move(pacer), std::move(workers))) {}

    void ok(Json value) const { send(true, std::move(value)); }
    void ok_ordered(OrderedJson value) const {
        if (!state_ || !state_->ordered) return send(true, Json(std::move(value)));
        if (!state_->answered.exchange(true)) state_->ordered(std::move(value));
    }
    void err(std::string text) const { send(false, Json(std::move(text))); }
    bool answered() const { return !state_ || state_->answered.load(); }
    // Who waits for the answer; work that waits on a server is dropped unstarted once it expires.
    std::weak_ptr<const void> caller() const {
        return state_ ? state_->caller : std::weak_ptr<const void>();
    }
    // Said of a call that waits on something outside the program (a server, an analysis):
    // its page's other calls need not wait for its answer.
    void waits_outside() const {
        if (state_) state_->outside = true;
    }
    bool waiting_outside() const { return state_ && state_->outside.load(); }
    // For a call that builds its answer on the workers: `start` runs when the caller has room
    // for the answer (at once for a caller that sets no pace).
    void start_build(std::function<void()> start) const {
        if (state_ && state_->pacer) return state_->pacer(std::move(start));
        start();
    }
    // Queues `task` for a worker through `post`, which hands what it is given to the workers'
    // queue. While the task waits there its caller may drop it: what it holds (the call's
    // arguments, its answer's channel) is freed then, not when a worker reaches it, and the
    // worker finds nothing to do. A task taken by a worker is carried out unless its caller has
    // been abandoned by then.
    void queue_for_worker(std::function<void()> task,
                          const std::function<void(std::function<void()>)>& post) const {
        if (!state_ || !state_->workers.waiting) return post(std::move(task));
        struct Slot {
            std::mutex mu;
            std::function<void()> task;
        };
        auto slot = std::make_shared<Slot>();
        slot->task = std::move(task);
        // The queue holds the slot and the answer's channel only weakly: dropping the task
        // answers the call at once.
        std::weak_ptr<State> state = state_;
        auto drop = [weak = std::weak_ptr<Slot>(slot)] {
            std::function<void()> dropped;
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mu);
                dropped = std::move(s->task);
            }
        };
        state_->workers.waiting(true, std::move(drop));
        post([slot, state] {
            std::function<void()> task;
            {
                std::lock_guard lock(slot->mu);
                task = std::move(slot->task);
            }
            if (!task) return;
            if (auto s = state.lock()) {
                s->workers.waiting(false, {});
                if (s->workers.abandoned && s->workers.abandoned()) return;
            }
            task();
        });
    }

  private:
    struct State {
        State(Sink s, OrderedSink o, std::weak_ptr<const void> c, BuildPacer p, WorkerHooks w)
            : sink(std::move(s)),
              ordered(std::move(o)),
              caller(std::move(c)),
              pacer(std::move(p)),
              workers(std::move(w)) {}
        ~State() {
            if (!answered.exchange(true) && sink)
                sink(false, Json("command ended without a reply"));
        }
        Sink sink;
        OrderedSink ordered;
        std::weak_ptr<const void> caller;
        BuildPacer pacer;
        WorkerHooks workers;
        std::atomic<bool> answered{false};
        std::atomic<bool> outside{false};
    };
    void send(bool ok, Json value) const {
        if (state_ && !state_->answered.exchange(true) && state_->sink)
            state_->sink(ok, std::move(value));
    }
    std::shared_ptr<State> state_;
};

struct CommandInvocation {
    std::string window;  // label of the invoking window
    std::string command;
    Json arguments = Json::object();
    CommandReply reply;
    shell::App* app = nullptr;  // the application the window belongs to; outlives the call
};

using CommandHandler = std::function<void(CommandInvocation)>;

}  // namespace tw
