#include "util/ssh_config.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "util/posix_file.h"
#include "util/text_util.h"
#include "util/user_info.h"

namespace tw::ssh_config {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// One line split into its keyword and its arguments (quotes removed).
struct Line {
    std::string keyword;  // lower case
    std::vector<std::string> args;
    bool commented = false;  // a comment followed the keyword
};

Result<std::optional<Line>> split_line(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size() || text[i] == '#') return std::optional<Line>();
    size_t start = i;
    while (i < text.size() && !is_blank(text[i]) && text[i] != '=') ++i;
    Line line{lower(text.substr(start, i - start)), {}};
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == '=') ++i;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i == text.size()) break;
        // As in ssh, a word that begins with "#" ends the line: "Host work # office" is "work".
        if (text[i] == '#') {
            line.commented = true;
            break;
        }
        std::string arg;
        if (text[i] == '"') {
            size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) return Error("unterminated quote");
            arg = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t end = i;
            while (end < text.size() && !is_blank(text[end])) ++end;
            arg = text.substr(i, end - i);
            i = end;
        }
        line.args.push_back(std::move(arg));
    }
    return std::optional<Line>(std::move(line));
}

std::string expand_home(const std::string& path, const std::optional<std::string>& home) {
    if (home && path.starts_with("~/")) return *home + path.substr(1);
    return path;
}

Result<uint16_t> parse_port(const std::string& text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
        return Error(fmt::format("bad port {}", quoted_text(text)));
    return uint16_t(value);
}

// Applies one keyword of a Host block; keywords not listed here are skipped.
Status apply(const Line& line, HostParams& p, const std::optional<std::string>& home) {
    const std::string& k = line.keyword;
    if (k != "hostname" && k != "user" && k != "port" && k != "identityfile") return {};
    if (line.args.empty()) return Error(fmt::format("{} has no value", k));
    const std::string& v = line.args.front();
    if (k == "hostname") {
        if (!p.host_name) p.host_name = utf8_lossy(v);
    } else if (k == "user") {
        if (!p.user) p.user = utf8_lossy(v);
    } else if (k == "port") {
        TW_ASSIGN_OR_RETURN(uint16_t port, parse_port(v));
        if (!p.port) p.port = port;
    } else {
        if (!p.identity_file) p.identity_file.emplace();
        p.identity_file->push_back(utf8_lossy(expand_home(v, home)));
    }
    return {};
}

// "Host # note" is a block that no host matches, as in ssh; a bare "Host" is an error.
Result<std::vector<HostClause>> host_clauses(const Line& line) {
    if (line.args.empty() && !line.commented) return Error("host has no pattern");
    std::vector<HostClause> clauses;
    for (const auto& arg : line.args) {
        bool negated = arg.starts_with('!');
        clauses.push_back({utf8_lossy(negated ? arg.substr(1) : arg), negated});
    }
    return clauses;
}

}  // namespace

Result<std::vector<Host>> parse(std::string_view text, const std::optional<std::string>& home) {
    // An editor may put a byte-order mark before the first keyword; it is not part of it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<Host> hosts;
    // Lines before the first Host, and the lines of a Match block, belong to no host block.
    Host* current = nullptr;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        auto line = split_line(raw);
        Status applied = line.ok() ? Status() : Status(line.error());
        if (line.ok() && *line) {
            const Line& l = **line;
            if (l.keyword == "host") {
                auto clauses = host_clauses(l);
                if (clauses) {
                    hosts.push_back(Host{std::move(*clauses), {}});
                    current = &hosts.back();
                } else {
                    applied = clauses.error();
                }
            } else if (l.keyword == "match") {
                current = nullptr;
            } else if (current) {
                applied = apply(l, current->params, home);
            }
        }
        if (!applied.ok())
            return Error(fmt::format("line {}: {}", number, applied.error().message()));
    }
    return hosts;
}

Result<std::string> user_config_path() {
    auto home = user_info::home_dir();
    if (!home) return Error("cannot find the home folder");
    return *home + "/.ssh/config";
}

Result<std::vector<Host>> read_file(const std::string& path,
                                    const std::optional<std::string>& home) {
    // Opened without blocking so that a FIFO in place of the file cannot hold the caller.
    auto fd = open_for_reading(path);
    if (!fd) return std::move(fd).error().context(fmt::format("failed to open {}", path));
    auto text = read_opened_file(fd->get(), kMaxSmallFileBytes);
    if (!text) return std::move(text).error().context(fmt::format("failed to parse {}", path));
    auto hosts = parse(*text, home);
    if (!hosts) return std::move(hosts).error().context(fmt::format("failed to parse {}", path));
    return hosts;
}

}  // namespace tw::ssh_config
