#include "util/env_util.h"

#include "util/text_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/app_dirs.h"
#include "util/env.h"
#include "util/path_util.h"
#include "util/posix_file.h"
#include "util/standard_output.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// These messages appear before logging exists, so they are plain lines on standard output.
void say(const std::string& line) {
    standard_output::write(line + '\n');
}

enum class Mode { KeepExisting, Override };

struct SkippedFiles {
    std::mutex mu;
    std::vector<std::string> said;
};
SkippedFiles& skipped_files() {
    static SkippedFiles skipped;
    return skipped;
}

// Another user's settings are never taken: his DATABASE_URL or PATH would run the user's work
// his way. Root's may be, as root may change the user's own files anyway. Said at once, since a
// start may end before its logger exists, and kept for the log.
bool another_users_file(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid == ::geteuid() || st.st_uid == 0) return false;
    std::string text = fmt::format(
        "the settings file {} belongs to user id {}, not to this user ({}); it was not loaded",
        quoted_path_text(path.native()), st.st_uid, ::geteuid());
    say(text);
    auto& skipped = skipped_files();
    std::lock_guard lock(skipped.mu);
    skipped.said.push_back(std::move(text));
    return true;
}

Status load_file(const fs::path& path, Mode mode) {
    // Read from the file whose owner was looked at, whatever replaces the name meanwhile.
    TW_ASSIGN_OR_RETURN(UniqueFd fd, open_for_reading(path));
    if (another_users_file(fd.get(), path)) return {};
    auto text = read_opened_file(fd.get(), kMaxSmallFileBytes);
    if (!text.ok())
        return std::move(text).error().context("cannot read " + quoted_path_text(path.native()));
    EnvFile file = parse_env_text(*text);
    for (const auto& [name, value] : file.vars) {
        if (mode == Mode::Override)
            env::set(name, value);
        else
            env::set_if_absent(name, value);
    }
    if (file.error) return *file.error;
    return {};
}

std::optional<fs::path> find_dotenv_upwards() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return std::nullopt;
    while (true) {
        fs::path candidate = dir / ".env";
        if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
        if (!dir.has_relative_path()) return std::nullopt;  // the root
        dir = dir.parent_path();
    }
}

// The `.env` format, read with a cursor since quoted values may span lines.
class EnvParser {
  public:
    explicit EnvParser(std::string_view text) : s_(text) {}

    EnvFile parse() {
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte-order mark some editors write
        while (true) {
            skip_blanks();
            if (at_end()) break;
            if (peek() == '\n' || peek() == '\r' || peek() == '#') {
                skip_line();
                continue;
            }
            int line = line_;
            std::string error = assignment();
            if (!error.empty()) {
                if (!out_.error) out_.error = Error(fmt::format("line {}: {}", line, error));
                skip_line();
            }
        }
        return std::move(out_);
    }

  private:
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    bool at_line_end() const { return at_end() || peek() == '\n' || peek() == '\r'; }
    static bool blank(char c) { return c == ' ' || c == '\t'; }
    static bool name_start(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    }
    static bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

    void skip_blanks() {
        while (!at_end() && blank(peek())) ++pos_;
    }
    void advance() {
        if (peek() == '\n') ++line_;
        ++pos_;
    }
    void skip_line() {
        while (!at_end() && peek() != '\n') ++pos_;
        if (!at_end()) advance();
    }

    // Reads one `[export ]NAME=value`; returns an error text, empty on success.
    std::string assignment() {
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && blank(s_[pos_ + 6])) {
            pos_ += 6;
            skip_blanks();
        }
        size_t start = pos_;
        if (at_end() || !name_start(peek())) return "expected a variable name";
        while (!at_end() && name_char(peek())) ++pos_;
        std::string name(s_.substr(start, pos_ - start));
        skip_blanks();
        if (at_end() || peek() != '=') return fmt::format("expected '=' after {}", name);
        ++pos_;
        skip_blanks();
        std::string value;
        std::string error;
        if (!at_end() && peek() == '\'') {
            error = single_quoted(value);
        } else if (!at_end() && peek() == '"') {
            error = double_quoted(value);
        } else {
            value = unquoted();
        }
        if (!error.empty()) return error;
        // The environment cannot hold it: the value would be cut there without a word.
        if (value.find('\0') != std::string::npos) return "the value holds a NUL byte";
        out_.vars.emplace_back(std::move(name), std::move(value));
        return {};
    }

    std::string unquoted() {
        size_t start = pos_;
        while (!at_line_end()) ++pos_;
        std::string_view v = s_.substr(start, pos_ - start);
        for (size_t i = 1; i < v.size(); ++i) {
            if (v[i] == '#' && blank(v[i - 1])) {
                v = v.substr(0, i);
                break;
            }
        }
        while (!v.empty() && blank(v.back())) v.remove_suffix(1);
        return std::string(v);
    }

    std::string single_quoted(std::string& value) {
        size_t close = s_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return "unterminated single quote";
        value = s_.substr(pos_ + 1, close - pos_ - 1);
        while (pos_ <= close) advance();
        return after_quote();
    }

    std::string double_quoted(std::string& value) {
        static constexpr std::pair<char, char> kEscapes[] = {
            {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'"', '"'}, {'\\', '\\'}};
        size_t i = pos_ + 1;
        for (; i < s_.size() && s_[i] != '"'; ++i) {
            if (s_[i] != '\\' || i + 1 >= s_.size()) {
                value += s_[i];
                continue;
            }
            char next = s_[i + 1];
            char decoded = 0;
            for (auto [from, to] : kEscapes)
                if (next == from) decoded = to;
            if (decoded) {
                value += decoded;
                ++i;
            } else {
                value += '\\';  // an unknown escape stays as written
            }
        }
        if (i >= s_.size()) return "unterminated double quote";
        while (pos_ <= i) advance();
        return after_quote();
    }

    // Only blanks and a comment may follow a closing quote.
    std::string after_quote() {
        skip_blanks();
        if (!at_end() && peek() == '#') {
            while (!at_line_end()) ++pos_;
        }
        if (!at_line_end()) return "unexpected text after the closing quote";
        return {};
    }

    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
    EnvFile out_;
};

}  // namespace

EnvFile parse_env_text(std::string_view text) {
    return EnvParser(text).parse();
}

Result<EnvFile> read_env_file(const fs::path& path) {
    // Start-up reads it before anything else: a FIFO or /dev/zero must not hold or exhaust it.
    auto text = read_regular_file(path, kMaxSmallFileBytes);
    if (!text.ok())
        return std::move(text).error().context("cannot read " + quoted_path_text(path.native()));
    return parse_env_text(*text);
}

void load_env() {
    say("SETTING env");
    if (auto named = env::get_text("TWINSCOPE_DOTENV_PATH")) {
        say("TWINSCOPE_DOTENV_PATH env var found. read env vars from " + *named);
        (void)load_file(*named, Mode::KeepExisting);
        return;
    }
    if (auto found = find_dotenv_upwards()) (void)load_file(*found, Mode::KeepExisting);
}

void load_env_override(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        say(quoted_path_text(path.native()) + " not found.");
        return;
    }
    if (auto fd = open_for_reading(path); fd.ok() && another_users_file(fd->get(), path)) return;
    say("SETTING env from_path_override. [" + quoted_path_text(path.native()) + "]");
    Status loaded = load_file(path, Mode::Override);
    if (!loaded.ok())
        say("failed to load env [" + quoted_path_text(path.native()) + "]. " +
            loaded.error().message());
}

std::vector<std::string> env_files_skipped() {
    auto& skipped = skipped_files();
    std::lock_guard lock(skipped.mu);
    return skipped.said;
}

Result<std::optional<fs::path>> configured_app_cache_dir() {
    // An empty value counts as not set: it would scatter the cache into the working directory.
    auto value = env::get_text("TW_APP_CACHE_DIR");
    if (!value || value->empty()) return std::optional<fs::path>();
    auto dir = path_from_text(*value);
    // Judged before anything is made: a refused folder is left unmade, and the start refuses it.
    if (dir.ok() && !refuse_another_users_folder(*dir, "cache folder").ok())
        return std::optional<fs::path>(*dir);
    if (dir.ok() && make_private_folder(*dir) == 0) return std::optional<fs::path>(*dir);
    return Error("TW_APP_CACHE_DIR(=" + *value + ") is set but failed to create dir");
}

std::optional<fs::path> get_app_cache_dir(const AppDirs& dirs) {
    auto configured = configured_app_cache_dir();
    if (configured.ok() && *configured) return **configured;
    if (!configured.ok()) {
        const std::string stars(50, '*');
        for (int i = 0; i < 3; ++i) say(stars);
        say(configured.error().message());
        for (int i = 0; i < 3; ++i) say(stars);
    }
    return dirs.cache_dir;
}

Result<std::string> path_to_string(const fs::path& path) {
    const std::string& bytes = path.native();
    if (is_valid_utf8(bytes)) return bytes;
    return Error("path " + utf8_lossy(bytes) + " has os specific char");
}

}  // namespace tw
