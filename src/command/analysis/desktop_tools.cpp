#include "command/analysis/desktop_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "shell/process.h"
#include "util/env.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/path_util.h"
#include "util/posix_file.h"
#include "util/text_util.h"
#include "util/user_info.h"

namespace tw::command::analysis {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "twinscope::command::analysis";
constexpr auto kFetchTimeout = std::chrono::seconds(5);

std::string debug_form(const shell::process::Output& out) {
    return fmt::format("Output {{ status: {}, stdout: {}, stderr: {}, still_running: {} }}",
                       out.exit_code, quoted_text(out.out), quoted_text(out.err), out.timed_out);
}

std::string stat_debug_form(const struct stat& st) {
    return fmt::format("Metadata {{ mode: {:o}, len: {}, modified: {} }}", st.st_mode, st.st_size,
                       st.st_mtime);
}

Status remove_existing(const fs::path& dest) {
    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) {
        TW_LOG_INFO(kTarget, "{} not exists.", dest.string());
        return {};
    }
    TW_LOG_INFO(kTarget, "metadata for {} is {}", dest.string(), stat_debug_form(st));
    if (S_ISDIR(st.st_mode))
        TW_LOG_INFO(kTarget, "removing dir all");
    else
        TW_LOG_INFO(kTarget, "removing file or symlink");
    // A link goes as a link: what it points at is never touched.
    return remove_entry(dest);
}

Result<Json> demo_project_path(const std::optional<fs::path>& resource_dir,
                               const std::optional<fs::path>& app_cache_dir) {
    if (!resource_dir) return Error("failed to get resource_dir");
    if (!app_cache_dir) return Error("failed to get app_cache_dir");
    fs::path src = *resource_dir / kDemoProjectResource;
    fs::path dest = *app_cache_dir / "demo-project";
    TW_TRY(remove_existing(dest));
    TW_TRY(copy_demo_project_dir(src, dest));
    // The resource holds no ".git"; the step stays so that a stray empty one is dropped.
    fs::path git = dest / ".git";
    if (::rmdir(git.c_str()) != 0)
        TW_LOG_ERROR(kTarget, "failed to remove dir {}. {}", git.string(), os_error_text(errno));
    if (::rename((dest / ".git-dir").c_str(), git.c_str()) != 0) return Error(os_error_text(errno));
    return Json(utf8_lossy(dest.string()));
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Stops the transfer at the first header line: a status line has arrived, which is all the
// caller wants to know.
size_t on_header(char*, size_t size, size_t count, void* arrived) {
    *static_cast<bool*>(arrived) = true;
    (void)size;
    (void)count;
    return 0;
}

Status fetch(const std::string& url) {
    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("failed to build the http client");
    bool arrived = false;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(kFetchTimeout).count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &arrived);
    CURLcode rc = curl_easy_perform(c);
    if (arrived || rc == CURLE_OK) return {};
    // curl's generic text only: its detailed message can name the host, and the URL carries the
    // usage counters, which stay out of errors and logs.
    return Error(curl_easy_strerror(rc));
}

}  // namespace

Result<Json> wt_run_vscode(const std::string& path, std::optional<int64_t> line_from,
                           std::chrono::milliseconds wait) {
    // A NUL would cut the path where stat and the editor read it, opening a prefix of it.
    auto file = path_from_text(path);
    std::error_code ec;
    // Absolute, so that a path beginning with "-" can never be read as an option.
    fs::path absolute = file ? fs::absolute(*file, ec) : fs::path();
    std::string location_path = !file || ec ? path : absolute.string();
    TW_LOG_INFO(kTarget, "wt_run_vscode start. path:[{}] escaped:[{}]", quoted_text(path),
                quoted_text(location_path));
    struct stat st;
    if (!file || ec || ::stat(location_path.c_str(), &st) != 0)
        return Error("source code not found");
    std::string location = fmt::format("{}:{}", location_path, line_from.value_or(1));
    shell::process::Options options;
    options.time_limit = wait;
    auto out = shell::process::run({"code", "--goto", location}, options);
    if (!out) {
        // The system's own message ("No such file or directory (os error 2)"), without the
        // launcher's context: the page shows it as it is.
        const std::string& why = out.error().chain().back();
        TW_LOG_ERROR(kTarget, "-------------------- echo $SHELL error[{}]", why);
        return Error(why);
    }
    TW_LOG_INFO(kTarget, "-------------------- output {}", debug_form(*out));
    if (out->timed_out || out->exit_code == 0) return Json(nullptr);
    return Error(trim(utf8_lossy(out->err)));
}

Result<Json> wt_get_username() {
    auto name = user_info::user_name();
    if (!name || !is_valid_utf8(*name)) return Json("Unknown");
    return Json(*name);
}

Result<Json> wt_get_inside_user_id() {
    auto id = env::get("TWINSCOPE_INSIDE_USER_ID");
    if (!id || !is_valid_utf8(*id)) return Json("");
    return Json(*id);
}

Result<Json> wt_get_demo_project_path(const std::optional<fs::path>& resource_dir,
                                      const std::optional<fs::path>& app_cache_dir) {
    auto r = demo_project_path(resource_dir, app_cache_dir);
    if (!r) {
        std::string text = "failed to get demo project path. error[" + r.error().long_form() + "]";
        TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
    return r;
}

Status copy_demo_project_dir(const fs::path& src, const fs::path& dst) {
    if (src.filename() == ".git") TW_LOG_INFO(kTarget, ".git directory");
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return Error(os_error_text(ec.value()));
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        fs::path target = dst / entry.path().filename();
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            TW_TRY(copy_demo_project_dir(entry.path(), target));
        } else {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
            if (ec) break;
        }
    }
    if (ec) return Error(os_error_text(ec.value()));
    return {};
}

Result<Json> wt_fetch(const std::string& url) {
    if (env::get("TWINSCOPE_PRINT_FETCH_URL") == std::optional<std::string>("1"))
        TW_LOG_INFO(kTarget, "fetch url:{}", quoted_text(url));
    auto done = fetch(url);
    if (!done) {
        std::string text = "failed to fetch. error[" + done.error().long_form() + "]";
        TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
    return Json(nullptr);
}

}  // namespace tw::command::analysis
