/*
 * Carries out file system commands and turns each outcome into a JSON value or an error text. A
 * path first goes through refuse_nul or path_from_text, then the work is done by POSIX calls,
 * std::filesystem or the shared file helpers. wt_write_file hands its error back unlogged; the
 * other commands that can fail log it first. The existence and folder tests follow links, while
 * listed entries and removed folders are judged as links themselves. No state is kept between
 * calls.
 */
#include "command/analysis/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "command/analysis/text_decode.h"
#include "util/env_util.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/path_util.h"
#include "util/posix_file.h"
#include "util/text_util.h"

// On this platform paths keep their "/" and "\" as given: a file name may hold a backslash.

namespace tw::command::analysis {
namespace {

constexpr const char* kTarget = "twinscope::command::analysis";
constexpr const char* kFileUtilTarget = "twinscope::util::file_util";

// Bounded and regular files only: the read runs on the event loop, so a FIFO, a device or a
// file of gigabytes must fail rather than hold every window.
Result<std::string> read_whole_file(const std::string& path) {
    TW_ASSIGN_OR_RETURN(auto p, path_from_text(path));
    auto fd = open_for_reading(p);
    if (!fd.ok())
        return Error(fmt::format("failed to open {} error[{}]", path, fd.error().message()));
    return read_opened_file(fd->get());
}

std::string join(const std::string& dir, const char* name) {
    // A folder given as "/a/" must not yield "/a//b", and an empty one must not turn the name into
    // an absolute path.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

Result<bool> entry_is_directory(const std::string& path, const dirent* entry) {
    // d_type spares a system call per entry; file systems that do not fill it in report
    // DT_UNKNOWN, and only then is lstat asked. Both describe the link itself, so a link to a
    // folder answers false.
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Error(os_error_text(errno));
    return S_ISDIR(st.st_mode);
}

// Removes a folder with everything beneath it; a link to a folder goes, never what it points at,
// however the path ends ("link/" included).
Status remove_folder(const std::string& dir) {
    TW_ASSIGN_OR_RETURN(auto path, path_from_text(dir));
    return remove_entry(path, /*folders_only=*/true);
}

}  // namespace

Json to_json(const FileInfo& info) {
    return Json{{"fullpath", info.fullpath}, {"is_directory", info.is_directory}};
}

std::string debug_form(const FileInfo& info) {
    return fmt::format("FileInfo {{ fullpath: {}, is_directory: {} }}", quoted_text(info.fullpath),
                       info.is_directory);
}

Result<std::vector<FileInfo>> read_dir_children(const std::string& dir) {
    TW_LOG_INFO(kFileUtilTarget, "reading children in dir: {}", dir);
    TW_TRY(refuse_nul(dir));
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return Error(os_error_text(errno));
    std::vector<FileInfo> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart.
        // Without this reset, a value left by an earlier call could turn a complete listing into
        // an error.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno != 0) return Error(os_error_text(errno));
            return entries;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = join(dir, entry->d_name);
        // One name that path_to_string refuses fails the whole listing rather than being left out
        // of it.
        TW_TRY(path_to_string(path));
        TW_ASSIGN_OR_RETURN(bool is_dir, entry_is_directory(path, entry));
        entries.push_back({std::move(path), is_dir});
    }
}

Result<Json> wt_entry_exists(const std::string& fullpath) {
    // Never an error: a path that cannot be named has no metadata either.
    struct stat st;
    // refuse_nul goes first, since stat would test the prefix before a NUL. stat follows links, so
    // a dangling link answers false.
    return Json(refuse_nul(fullpath).ok() && ::stat(fullpath.c_str(), &st) == 0);
}

Result<Json> wt_is_dir(const std::string& fullpath) {
    auto named = refuse_nul(fullpath);
    struct stat st;
    // Links are followed here: a link to a folder answers true, although a listing reports it with
    // is_directory false. errno has a meaning only when stat ran, so a refused name brings its own
    // message.
    if (!named.ok() || ::stat(fullpath.c_str(), &st) != 0) {
        auto text = fmt::format("failed to check is dir {}. error[{}]", fullpath,
                                named.ok() ? os_error_text(errno) : named.error().message());
        TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
    return Json(S_ISDIR(st.st_mode));
}

Result<Json> wt_read_file_as_text(const std::string& fullpath, const std::string& char_encoding,
                                  bool return_empty_if_error) {
    auto bytes = read_whole_file(fullpath);
    if (bytes.ok()) return Json(decode_text_bytes(*bytes, char_encoding));
    auto text = fmt::format("failed to read {}. error[{}]", fullpath, bytes.error().message());
    TW_LOG_ERROR(kTarget, "{}", text);
    // The failure is logged whatever the flag says; with the flag set, the answer alone cannot
    // tell an unreadable file from an empty one.
    if (!return_empty_if_error) return Error(text);
    TW_LOG_ERROR(kTarget,
                 "===== NOTE!!! return empty string as source of file [{}]. =====", fullpath);
    return Json("");
}

Result<Json> wt_read_directory_entries(const std::string& fullpath) {
    auto entries = read_dir_children(fullpath);
    if (!entries.ok()) {
        TW_LOG_ERROR(kTarget, "failed to readdir_all {} error:[{}]", fullpath,
                     entries.error().message());
        return Error(entries.error().message());
    }
    Json list = Json::array();
    for (const FileInfo& info : *entries) {
        TW_LOG_TRACE(kTarget, "{}", debug_form(info));
        list.push_back(to_json(info));
    }
    return list;
}

Result<Json> wt_write_file(const std::string& fullpath, const std::string& content) {
    // Answered on the event loop: a FIFO or a device must be refused, never waited on.
    TW_ASSIGN_OR_RETURN(auto path, path_from_text(fullpath));
    TW_TRY(write_regular_file(path, content));
    return Json(nullptr);
}

Result<Json> wt_create_dir(const std::string& dir_fullpath) {
    auto path = path_from_text(dir_fullpath);
    std::error_code ec;
    // Missing parents are created too, and a folder that already exists is no error. ec stays
    // clear when the path was refused, so the test below needs both conditions.
    if (path.ok()) std::filesystem::create_directories(*path, ec);
    if (!path.ok() || ec) {
        auto text = fmt::format("failed to create dir[{}]. error[{}]", dir_fullpath,
                                path.ok() ? os_error_text(ec) : path.error().message());
        TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
    return Json(nullptr);
}

Result<Json> wt_remove_dir(const std::string& dir_fullpath) {
    auto removed = remove_folder(dir_fullpath);
    if (!removed.ok()) {
        auto text = fmt::format("failed to remove dir[{}]. error[{}]", dir_fullpath,
                                removed.error().message());
        TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
    return Json(nullptr);
}

}  // namespace tw::command::analysis
