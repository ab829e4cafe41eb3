#include "util/file_util.h"

#include "util/os_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "util/app_dirs.h"
#include "util/log.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::file_util {

namespace {

constexpr const char* kLog = "twinscope::util::file_util";

bool is_plain_word(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// "^\.gitignore$" -> ".gitignore"; anything with other regex syntax -> nothing.
bool parse_exact(std::string_view t, std::string& out) {
    if (t.size() < 2 || t.front() != '^' || t.back() != '$') return false;
    t = t.substr(1, t.size() - 2);
    out.clear();
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '.') {
            out.push_back('.');
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-') {
            out.push_back(t[i]);
        } else {
            return false;
        }
    }
    return !out.empty();
}

// "^.*\.(a|b)$" -> ".a", ".b".
bool parse_any_suffix(std::string_view t, std::vector<std::string>& out) {
    constexpr std::string_view head = R"(^.*\.()", tail = ")$";
    if (t.substr(0, head.size()) != head || t.size() < head.size() + tail.size() ||
        t.substr(t.size() - tail.size()) != tail)
        return false;
    std::string_view alts = t.substr(head.size(), t.size() - head.size() - tail.size());
    out.clear();
    while (true) {
        std::size_t bar = alts.find('|');
        std::string_view alt = alts.substr(0, bar);
        if (!is_plain_word(alt)) return false;
        out.push_back("." + std::string(alt));
        if (bar == std::string_view::npos) break;
        alts.remove_prefix(bar + 1);
    }
    return true;
}

// The regex engine's "." does not cross a line break, so neither may the fast path.
bool has_line_break(std::string_view s) {
    return s.find_first_of("\n\r") != std::string_view::npos;
}

}  // namespace

Result<NamePattern> NamePattern::compile(std::string text) {
    NamePattern p;
    try {
        p.regex_ = std::regex(text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return Error(e.what()).context(fmt::format("failed to create regex. {}", text));
    }
    std::string exact;
    if (parse_exact(text, exact)) {
        p.form_ = Form::Exact;
        p.literals_ = {exact};
    } else if (parse_any_suffix(text, p.literals_)) {
        p.form_ = Form::AnySuffix;
    }
    p.text_ = std::move(text);
    return p;
}

bool NamePattern::matches(std::string_view name) const {
    switch (form_) {
        case Form::Exact:
            return name == literals_[0];
        case Form::AnySuffix:
            for (const auto& suffix : literals_)
                if (name.size() >= suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    return !has_line_break(name.substr(0, name.size() - suffix.size()));
            return false;
        case Form::Regex:
            break;
    }
    return std::regex_search(name.begin(), name.end(), regex_);
}

bool is_target_file(const TargetPatterns& patterns, std::string_view name) {
    for (const auto& p : patterns)
        if (p.matches(name)) return true;
    return false;
}

std::string join_path(const std::string& folder, std::string_view name) {
    std::string p = folder;
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
}

std::string format_size(std::uint64_t bytes) {
    static constexpr std::array<const char*, 7> kUnits{"B",   "KiB", "MiB", "GiB",
                                                       "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    while (unit + 1 < kUnits.size() && bytes >= (std::uint64_t{1} << (10 * (unit + 1)))) ++unit;
    double value =
        static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << (10 * unit));
    // printf rounds the exact binary value, ties to even, as the size form asks
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%s", value, kUnits[unit]);
    return buf;
}

std::string progress_text(std::uint64_t total, std::string_view folder) {
    return fmt::format("total file size copied is {}. copying {}", format_size(total), folder);
}

void announce_folder(EventEmitter& emitter, std::uint64_t total, std::string_view folder) {
    (void)emitter.emit_all("notifyAnalysisProgress", Json{{"id", progress_text(total, folder)}});
}

namespace {

Error over_the_limit() {
    return Error(
        fmt::format("too many files. Total file size exceeds {}GB", kTotalFileSizeLimit >> 30));
}

}  // namespace

Result<std::uint64_t> add_to_total(std::uint64_t total, std::uint64_t bytes) {
    if (total > kTotalFileSizeLimit || bytes > kTotalFileSizeLimit - total) return over_the_limit();
    return total + bytes;
}

void warn_left_out(std::string_view path) {
    TW_LOG_WARN(kLog, "left out of the copy: {} is neither a regular file nor a folder",
                quoted_path_text(path));
}

Error copy_stopped() {
    return Error("the copy was stopped");
}

namespace {

Error os_error(int err) {
    return Error(os_error_text(err));
}

// Copies at most `most` bytes and fails past them: the limit is charged by the bytes that
// arrive, since a file's size can be wrong (procfs reports 0) or grow while it is copied.
Result<std::uint64_t> copy_contents(int in, int out, std::uint64_t size, std::uint64_t most) {
    std::uint64_t copied = 0;
    // A file that reports no size may still hold bytes, which only read() finds.
    bool use_range = size > 0;
    while (use_range) {
        // One byte past the bound is asked for, so that a file longer than allowed shows.
        const std::uint64_t ask =
            std::min<std::uint64_t>(std::uint64_t{1} << 30, most - copied + 1);
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, ask, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            if (copied > most) return over_the_limit();
            continue;
        }
        if (n == 0) return copied;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EPERM)
            return os_error(errno);
        use_range = false;  // not supported here: read and write from where it stopped
    }
    std::array<char, 1 << 16> buf;
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return copied;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        copied += static_cast<std::uint64_t>(n);
        if (copied > most) return over_the_limit();
        TW_TRY(write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))));
    }
}

// Copies one selected file after charging its size against the limit, and charges what it
// reads too. An entry that turns out to be no regular file once open is left out.
Result<std::uint64_t> copy_file(const std::string& src, const std::string& dst,
                                std::uint64_t total) {
    TW_ASSIGN_OR_RETURN(UniqueFd in, open_for_reading(src));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) {
        warn_left_out(src);
        return total;
    }
    TW_TRY(add_to_total(total, static_cast<std::uint64_t>(st.st_size)));
    // A snapshot copy is the program's own: the owner's bits only, whatever the umask.
    TW_ASSIGN_OR_RETURN(UniqueFd out, open_for_writing(dst, st.st_mode & 0700));
    auto copied = copy_contents(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size),
                                kTotalFileSizeLimit - total);
    if (!copied) {
        // Nothing of a file that would cross the limit stays behind.
        out.reset();
        ::unlink(dst.c_str());
        return std::move(copied).error();
    }
    // The source's times, as `cp -a` keeps them: a snapshot file older than the snapshot's git
    // index is not "racily clean", so staging need not read it again. Only speed depends on it.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.get(), times);
    TW_TRY(out.close());
    return total + *copied;
}

struct Entry {
    std::string name;
    unsigned char type;
};

Result<std::vector<Entry>> list_folder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return os_error(errno);
    std::vector<Entry> entries;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.push_back({e->d_name, e->d_type});
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return os_error(err);
    return entries;
}

enum class Kind { Folder, File, Special };

// What an entry is once links are followed. One whose kind cannot be read counts as a file, so
// that copying it reports why.
Kind kind_of(const std::string& path, unsigned char type) {
    switch (type) {
        case DT_DIR:
            return Kind::Folder;
        case DT_REG:
            return Kind::File;
        case DT_LNK:
        case DT_UNKNOWN:
            break;
        default:
            return Kind::Special;  // a FIFO, a socket, a device
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return Kind::File;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Special;
}

// The folder's own `.gitignore`, when it is a readable file whose every line is a rule. Its
// lines match as bytes, as git reads them: a comment or a name in another encoding (Shift_JIS
// is common) keeps the file in force. Only a copy over SFTP requires UTF-8.
std::optional<gitignore::Gitignore> read_local_gitignore(const std::string& folder) {
    auto text = read_regular_file(join_path(folder, ".gitignore"), kMaxSmallFileBytes);
    if (!text.ok()) return std::nullopt;
    return gitignore::from_local_file(folder, *text);
}

using FolderId = std::pair<dev_t, ino_t>;

struct Walk {
    EventEmitter& emitter;
    const TargetPatterns* targets;
    const NamePattern* exclude;
    const StopCheck& stop;
    std::vector<FolderId> on_path;  // source and destination folders of the current path
};

Result<std::uint64_t> copy_folder(Walk& w, const std::string& src, const std::string& dst,
                                  std::vector<const gitignore::Gitignore*> matchers,
                                  std::uint64_t total) {
    announce_folder(w.emitter, total, utf8_lossy(src));
    struct stat st;
    if (::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("Expected a directory");
    FolderId id{st.st_dev, st.st_ino};
    for (const auto& seen : w.on_path) {
        if (seen != id) continue;
        TW_LOG_INFO(kLog,
                    "skipping {}: this folder is already being copied (a link loop, or the "
                    "destination inside the source)",
                    utf8_lossy(src));
        return total;
    }
    if (int err = make_store_folder(dst)) return os_error(err);
    std::size_t depth = w.on_path.size();
    w.on_path.push_back(id);
    if (::stat(dst.c_str(), &st) == 0) w.on_path.push_back({st.st_dev, st.st_ino});

    std::optional<gitignore::Gitignore> own = read_local_gitignore(src);
    if (own) matchers.push_back(&*own);

    TW_ASSIGN_OR_RETURN(std::vector<Entry> entries, list_folder(src));
    for (const Entry& e : entries) {
        if (w.stop.stop_requested()) return copy_stopped();
        std::string src_path = join_path(src, e.name);
        const Kind kind = kind_of(src_path, e.type);
        const bool dir = kind == Kind::Folder;
        if (gitignore::is_ignored(matchers, src_path, dir)) continue;
        std::string name = utf8_lossy(e.name);
        if (w.exclude && w.exclude->matches(name)) continue;
        if (dir) {
            TW_ASSIGN_OR_RETURN(total,
                                copy_folder(w, src_path, join_path(dst, e.name), matchers, total));
        } else if (!w.targets || is_target_file(*w.targets, name)) {
            if (kind == Kind::Special) {
                warn_left_out(src_path);  // never opened: a FIFO would hold the copy
                continue;
            }
            TW_ASSIGN_OR_RETURN(total, copy_file(src_path, join_path(dst, e.name), total));
        }
    }
    w.on_path.resize(depth);
    return total;
}

}  // namespace

Result<std::uint64_t> copy_dir_to_dir_using_ignore(
    EventEmitter& emitter, const std::filesystem::path& src, const std::filesystem::path& dst,
    const TargetPatterns* targets, const NamePattern* exclude,
    const std::vector<gitignore::Gitignore>& matchers, std::uint64_t total, const StopCheck& stop) {
    Walk w{emitter, targets, exclude, stop, {}};
    std::vector<const gitignore::Gitignore*> list;
    for (const auto& m : matchers) list.push_back(&m);
    return copy_folder(w, src.string(), dst.string(), std::move(list), total);
}

}  // namespace tw::file_util
