// The analysis engine's access to the local file system: existence and folder tests, reading
// a file as text, listing a folder, writing a file, creating and removing folders. Each body
// takes the command's decoded arguments and answers its JSON value or its error text.
#pragma once

#include <string>
#include <vector>

#include "util/json_util.h"
#include "util/result.h"

namespace tw::command::analysis {

// One entry of a listing; JSON keys `fullpath` and `is_directory`.
struct FileInfo {
    std::string fullpath;
    bool is_directory = false;  // the entry itself, links not followed
};
Json to_json(const FileInfo& info);
// "FileInfo { fullpath: \"...\", is_directory: true }"
std::string debug_form(const FileInfo& info);

// Lists a folder's entries in the order the file system yields them, not recursive.
Result<std::vector<FileInfo>> read_dir_children(const std::string& dir);

Result<Json> wt_entry_exists(const std::string& fullpath);
Result<Json> wt_is_dir(const std::string& fullpath);
Result<Json> wt_read_file_as_text(const std::string& fullpath, const std::string& char_encoding,
                                  bool return_empty_if_error);
Result<Json> wt_read_directory_entries(const std::string& fullpath);
Result<Json> wt_write_file(const std::string& fullpath, const std::string& content);
Result<Json> wt_create_dir(const std::string& dir_fullpath);
Result<Json> wt_remove_dir(const std::string& dir_fullpath);

}  // namespace tw::command::analysis
