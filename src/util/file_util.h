// File helpers of the snapshot copy: file-name patterns, the size form of progress texts, and
// the local recursive copy that honours target patterns, an exclude pattern, gitignore
// matchers (the caller's, then each folder's own `.gitignore`) and a 2 GiB running total, and
// takes regular files and folders only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "util/event_emitter.h"
#include "util/gitignore.h"
#include "util/result.h"
#include "util/stop_check.h"

namespace tw::file_util {

// One compiled file-name pattern. Patterns of the forms "^literal$" and "^.*\.(a|b)$" are
// answered without the regex engine, with the same result.
class NamePattern {
  public:
    static Result<NamePattern> compile(std::string text);

    const std::string& text() const { return text_; }
    bool matches(std::string_view name) const;

  private:
    enum class Form { Regex, Exact, AnySuffix };
    std::string text_;
    std::regex regex_;
    Form form_ = Form::Regex;
    std::vector<std::string> literals_;  // Exact: one name; AnySuffix: ".ext" endings
};

using TargetPatterns = std::vector<NamePattern>;

// Whether a file name is selected: some pattern matches it (tried in order).
bool is_target_file(const TargetPatterns& patterns, std::string_view name);

// `folder` and `name` joined with one "/" (none added when `folder` already ends with one).
std::string join_path(const std::string& folder, std::string_view name);

// The most bytes a copy may take; a total equal to it is still allowed.
inline constexpr std::uint64_t kTotalFileSizeLimit = 2147483648ULL;

// A byte count with one decimal and its binary unit: 0.0B, 1023.0B, 1.2KiB, 2.0GiB.
std::string format_size(std::uint64_t bytes);

// "total file size copied is {size}. copying {folder}"
std::string progress_text(std::uint64_t total, std::string_view folder);

// Sends the progress text as "notifyAnalysisProgress" to all windows; delivery failures are
// disregarded. Every copy announces each folder with this before anything else.
void announce_folder(EventEmitter& emitter, std::uint64_t total, std::string_view folder);

// The running total after adding a file of `bytes`, or the limit error when it would exceed
// kTotalFileSizeLimit.
Result<std::uint64_t> add_to_total(std::uint64_t total, std::uint64_t bytes);

// Logs at WARN level that a copy leaves out `path`: an entry that is neither a regular file nor
// a folder once links are followed (a FIFO, a socket, a device), named in quoted form.
void warn_left_out(std::string_view path);

// The error of a copy that `stop` ended: "the copy was stopped".
Error copy_stopped();

// Copies the folder `src` into `dst` (created with its parents) and returns the new running
// total. Links are followed. A regular file is copied when some target pattern selects its name
// (all files when `targets` is null); a file or folder is skipped when the matchers ignore it or
// `exclude` matches its name; any other selected entry is never opened, only left out with
// warn_left_out. The limit is charged by the bytes read, whatever a file's size says. Each
// folder's usable `.gitignore` extends the matchers for its entries and everything below them.
// A folder already on the current path (a link loop, or `dst` lying inside `src`) is skipped
// with a log line. Before each entry the copy asks `stop`, and ends with copy_stopped() when it
// says so. Errors end the whole copy; what was copied before stays.
Result<std::uint64_t> copy_dir_to_dir_using_ignore(
    EventEmitter& emitter, const std::filesystem::path& src, const std::filesystem::path& dst,
    const TargetPatterns* targets, const NamePattern* exclude,
    const std::vector<gitignore::Gitignore>& matchers, std::uint64_t total,
    const StopCheck& stop = never_stop());

}  // namespace tw::file_util
