// One running copy per user: a lock file and a Unix socket in a user-private folder. The first
// copy holds the lock and listens; a later copy hands its arguments and working folder to the
// first over the socket and ends. A start is handed only to a socket of the same user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tw::shell {

struct StartRequest {
    std::vector<std::string> argv;
    std::string cwd;
};

// The text a second copy in command-line mode ends with (exit code 1).
inline constexpr const char* kAnotherCopyRunning =
    "Twinscope is already running; this copy did nothing and ends";

// The error code of a lock note that is not trusted: another user's (root's excepted). A start
// that reads one to hand itself over ends with that error instead.
inline constexpr int kUntrustedLockNote = 0x20001;

// How a text names a path; texts naming the database go through its masking of passwords.
using PathText = std::function<std::string(const std::filesystem::path&)>;
std::string plain_path_text(const std::filesystem::path& path);

class SingleInstance {
  public:
    using OnSecondStart = std::function<void(StartRequest)>;

    // Claims the single-instance lock in `dir` (created with mode 0700). The first copy gets a
    // guard that calls on_second_start, on a thread of its own, for every later start; a later
    // copy hands `self` over to the first one and gets null. When `dir` cannot be made a private
    // folder of this user (another user made it first in a shared temporary folder), the claim
    // is made in `fallback` instead, when one is given, and fallback_reason() says why.
    static Result<std::unique_ptr<SingleInstance>> claim(
        const std::filesystem::path& dir, const StartRequest& self, OnSecondStart on_second_start,
        const std::optional<std::filesystem::path>& fallback = std::nullopt);
    ~SingleInstance();  // stops listening and releases the locks

    // Why the claim was made in the fallback folder; nothing when it was not. Start-up logs it
    // once its logger is installed: records before that are discarded.
    const std::optional<std::string>& fallback_reason() const;

    // Holds one more lock, the file `lock_file` (created with mode 0600), for data another copy
    // may reach with its own runtime folder (the cache folder, the database), naming this copy's
    // socket in it. When another copy holds it, hands `self` over to that copy and answers false:
    // this copy must end as a second start. A holder that cannot be reached is named on standard
    // error (and in the log). A file this copy holds already, under whatever name, is answered
    // true. A note is judged only when it is read to hand this start over, by its owner, never
    // by its mode: another user's is never used (the error has the code kUntrustedLockNote).
    // Texts name paths through `text`.
    Result<bool> hold_lock(const std::filesystem::path& lock_file, const StartRequest& self,
                           const PathText& text = plain_path_text);

    // Whether `fd` is open on a file whose lock this copy holds (the single-instance lock, a
    // note), under whatever name it was reached.
    bool holds_lock_on(int fd) const;

    // For a start that found `held` held by another copy through a lock of its own: hands `self`
    // over to the copy whose socket `lock_file` (written by hold_lock) names, or says on
    // standard error that none could be reached; this copy then ends as a second start. Fails
    // only for a note that is not trusted (kUntrustedLockNote), which ends the start instead.
    Status hand_over_to_holder(const std::filesystem::path& held,
                               const std::filesystem::path& lock_file, const StartRequest& self,
                               const PathText& text = plain_path_text);

    struct Impl;

  private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// $XDG_RUNTIME_DIR/<app id> when the variable is set, else <temp>/<app id>-<user id>.
std::filesystem::path default_instance_dir();
// The user's own folder for when the default one is another user's: "instance" in the user's
// cache folder of the application ($XDG_CACHE_HOME/<app id>, else ~/.cache/<app id>), which two
// starts of one user share; none without a home folder.
std::optional<std::filesystem::path> fallback_instance_dir();

// What a copy that handed its start over does before it ends: in command-line mode it writes
// the message to standard error and answers 1 (it did nothing); otherwise it answers 0, or 1
// when the copy holding the lock could not be reached (this start did nothing either).
int second_copy_exit_code(bool cli_mode);

}  // namespace tw::shell
