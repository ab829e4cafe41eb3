#include "lib/command_bodies.h"

#include "command/analysis/files.h"
#include "command/analysis/git_read.h"
#include "command/analysis/past_commits.h"

namespace tw::lib {

// One line per wired command; a later module plugs its body in here. Bodies that do not use
// the invoking window or the application take them and drop them.
CommandBodies installed_command_bodies() {
    namespace analysis = command::analysis;
    CommandBodies b;

    b.wt_entry_exists = analysis::wt_entry_exists;
    b.wt_is_dir = analysis::wt_is_dir;
    b.wt_read_file_as_text = [](Window, AppRef, Text fullpath, Text char_encoding,
                                bool return_empty_if_error) {
        return analysis::wt_read_file_as_text(fullpath, char_encoding, return_empty_if_error);
    };
    b.wt_read_directory_entries = [](Window, AppRef, Text fullpath) {
        return analysis::wt_read_directory_entries(fullpath);
    };
    b.wt_write_file = [](Window, AppRef, Text fullpath, Text content) {
        return analysis::wt_write_file(fullpath, content);
    };
    b.wt_create_dir = analysis::wt_create_dir;
    b.wt_remove_dir = analysis::wt_remove_dir;

    b.wt_get_head_info = analysis::wt_get_head_info;
    b.wt_read_git_entries = analysis::wt_read_git_entries;
    b.wt_read_git_file_as_text = analysis::wt_read_git_file_as_text;
    b.wt_get_commit_detail = analysis::wt_get_commit_detail;
    b.wt_get_past_commit_info_list = [](Text repo_path, uint64_t retro_span_days) {
        return analysis::wt_get_past_commit_info_list(repo_path, retro_span_days);
    };
    b.wt_get_past_commit_info_list_every_other = [](Text repo_path, int32_t days_to_retro,
                                                    uint64_t cnt_to_retro) {
        return analysis::wt_get_past_commit_info_list_every_other(repo_path, days_to_retro,
                                                                  cnt_to_retro);
    };
    b.wt_get_retro_condition = analysis::wt_get_retro_condition;
    return b;
}

}  // namespace tw::lib
