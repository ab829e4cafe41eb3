/*
 * Reads gitignore rules into a compact form and tests paths against them. A line goes through
 * add_line, which strips its markers into flags, checks the glob and picks the cheapest way to
 * match it; build then hands over the matcher. A query makes the path relative to the matcher's
 * root and tries the rules from last to first, by plain comparison where possible and by the
 * backtracking dowild otherwise. The from_ functions differ in how they treat line endings and
 * invalid lines. With several matchers, is_ignored asks the last first and stops at the first
 * answer.
 */
#include "util/gitignore.h"

#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace tw::gitignore {

namespace {

// kNoMatch lets a caller's star try a longer stretch. kAbortAll means the text ran out or a class
// is malformed, so longer stretches are pointless. kAbortToStarStar means a single star met a "/",
// which just an enclosing star that spans folders can get past.
enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool is_glob_special(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

using CharTest = int (*)(int);
struct NamedClass {
    const char* name;
    CharTest test;
};
int is_blank(int c) {
    return c == ' ' || c == '\t';
}
constexpr std::array<NamedClass, 12> kNamedClasses{{{"alnum", isalnum},
                                                    {"alpha", isalpha},
                                                    {"blank", is_blank},
                                                    {"cntrl", iscntrl},
                                                    {"digit", isdigit},
                                                    {"graph", isgraph},
                                                    {"lower", islower},
                                                    {"print", isprint},
                                                    {"punct", ispunct},
                                                    {"space", isspace},
                                                    {"upper", isupper},
                                                    {"xdigit", isxdigit}}};

CharTest find_named_class(std::string_view name) {
    for (const auto& c : kNamedClasses)
        if (name == c.name) return c.test;
    return nullptr;
}

// Matches a bracket expression starting at glob[p] == '['. On return `p` is at its closing
// "]". Gives kMatch, kNoMatch or kAbortAll (malformed).
WildResult match_class(std::string_view g, std::size_t& p, unsigned char t, bool pathname) {
    auto at = [&](std::size_t i) -> unsigned char { return i < g.size() ? g[i] : 0; };
    unsigned char pc = at(++p);
    bool negated = false;
    if (pc == '!' || pc == '^') {
        negated = true;
        pc = at(++p);
    }
    unsigned char prev = 0;
    bool matched = false;
    // The body runs before the test for "]", so a "]" in first place is a member: "[]a]" matches
    // "]" or "a".
    do {
        if (!pc) return kAbortAll;
        if (pc == '\\') {
            pc = at(++p);
            if (!pc) return kAbortAll;
            if (t == pc) matched = true;
        } else if (pc == '-' && prev && at(p + 1) && at(p + 1) != ']') {
            pc = at(++p);
            if (pc == '\\') {
                pc = at(++p);
                if (!pc) return kAbortAll;
            }
            if (t <= pc && t >= prev) matched = true;
            pc = 0;  // a range ends; the next "-" starts no new range
        } else if (pc == '[' && at(p + 1) == ':') {
            std::size_t s = p + 2, q = s;
            while (at(q) && at(q) != ']') ++q;
            if (!at(q)) return kAbortAll;
            if (q - s < 1 || at(q - 1) != ':') {
                // no ":]": a plain "[" in the set
                if (t == '[') matched = true;
                // p stays on this "[", so the characters after it are read as members too: "[[:]"
                // matches "[" or ":".
                pc = '[';
            } else {
                CharTest test = find_named_class(g.substr(s, q - s - 1));
                if (!test) return kAbortAll;
                if (test(t)) matched = true;
                p = q;
                pc = 0;
            }
        } else if (t == pc) {
            matched = true;
        }
        prev = pc;
        pc = at(++p);
    } while (pc != ']');
    if (matched == negated || (pathname && t == '/')) return kNoMatch;
    return kMatch;
}

// Matches g from p against t from x. It gets the whole glob and an index, not a suffix, because
// the "**" case looks back at the character before the stars. Recursion happens at stars; other
// characters are consumed in step by the loop.
WildResult dowild(std::string_view g, std::size_t p, std::string_view t, std::size_t x,
                  bool pathname) {
    for (; p < g.size(); ++p, ++x) {
        char pc = g[p];
        // A star can match nothing, but here the glob still needs a character, and a later start
        // would leave even less text.
        if (x >= t.size() && pc != '*') return kAbortAll;
        switch (pc) {
            case '\\':
                if (++p >= g.size() || t[x] != g[p]) return kNoMatch;
                continue;
            case '?':
                if (pathname && t[x] == '/') return kNoMatch;
                continue;
            case '[': {
                WildResult r = match_class(g, p, static_cast<unsigned char>(t[x]), pathname);
                if (r != kMatch) return r;
                continue;
            }
            case '*':
                break;
            default:
                if (t[x] != pc) return kNoMatch;
                continue;
        }
        bool match_slash;
        if (p + 1 < g.size() && g[p + 1] == '*') {
            std::size_t star = p;
            while (p + 1 < g.size() && g[p + 1] == '*') ++p;
            std::size_t next = p + 1;
            bool at_start = star == 0 || g[star - 1] == '/';
            bool at_end = next == g.size() || g[next] == '/' ||
                          (g[next] == '\\' && next + 1 < g.size() && g[next + 1] == '/');
            if (!pathname) {
                match_slash = true;
            } else if (at_start && at_end) {
                // "**/" may match no folder at all: "a/**/b" matches "a/b"
                if (next < g.size() && g[next] == '/' &&
                    dowild(g, next + 1, t, x, pathname) == kMatch)
                    return kMatch;
                match_slash = true;
            } else {
                // Stars that do not fill a whole component act as one: "a**b" does not match
                // "a/b".
                match_slash = false;
            }
        } else {
            match_slash = !pathname;
        }
        std::size_t rest = p + 1;
        if (rest == g.size()) {
            if (!match_slash && t.find('/', x) != std::string_view::npos) return kNoMatch;
            return kMatch;
        }
        if (!match_slash && g[rest] == '/') {
            std::size_t slash = t.find('/', x);
            if (slash == std::string_view::npos) return kNoMatch;
            x = slash;  // the loop's step consumes the "/"
            p = rest;
            continue;
        }
        while (x < t.size()) {
            if (!is_glob_special(g[rest])) {
                // skip straight to the next place where the literal after the star fits
                while (x < t.size() && (match_slash || t[x] != '/') && t[x] != g[rest]) ++x;
                if (x >= t.size() || t[x] != g[rest]) return kNoMatch;
            }
            WildResult r = dowild(g, rest, t, x, pathname);
            // A match or kAbortAll ends the search for both kinds of star; kAbortToStarStar is
            // passed up by a single star, while one that spans folders goes on.
            if (r != kNoMatch) {
                if (!match_slash || r != kAbortToStarStar) return r;
            } else if (!match_slash && t[x] == '/') {
                return kAbortToStarStar;
            }
            ++x;
        }
        return kAbortAll;
    }
    return x < t.size() ? kNoMatch : kMatch;
}

// A glob is valid when every bracket expression closes, no "\" dangles at the end and
// every "[:name:]" is a known class.
bool glob_is_valid(std::string_view g) {
    for (std::size_t p = 0; p < g.size(); ++p) {
        if (g[p] == '\\') {
            if (++p >= g.size()) return false;
        } else if (g[p] == '[') {
            std::size_t q = p;
            for (unsigned char probe : {'a', '/'}) {
                q = p;
                if (match_class(g, q, probe, false) == kAbortAll) return false;
            }
            p = q;
        }
    }
    return true;
}

// Trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
    // keep is the length up to the last character that must stay. In an "a" followed by a
    // backslash and two spaces, the escape sets it to 3, so one space stays and the other goes. A
    // lone "\" at the end is kept for glob_is_valid to refuse.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            keep = i + 1;
        } else if (s[i] != ' ') {
            keep = i + 1;
        }
    }
    return s.substr(0, keep);
}

bool has_wildcard(std::string_view s) {
    for (char c : s)
        if (is_glob_special(c)) return true;
    return false;
}

void classify(Rule& r) {
    if (!has_wildcard(r.glob)) {
        r.kind = Rule::Kind::Literal;
        r.literal = r.glob;
    } else if (r.basename_only && r.glob[0] == '*' && !has_wildcard(r.glob.substr(1))) {
        r.kind = Rule::Kind::Suffix;
        r.literal = r.glob.substr(1);
    }
}

bool rule_matches(const Rule& r, std::string_view rel, std::string_view base, bool is_dir) {
    if (r.dir_only && !is_dir) return false;
    std::string_view text = r.basename_only ? base : rel;
    switch (r.kind) {
        case Rule::Kind::Literal:
            return text == r.literal;
        case Rule::Kind::Suffix:
            return text.size() >= r.literal.size() &&
                   text.compare(text.size() - r.literal.size(), r.literal.size(), r.literal) == 0;
        case Rule::Kind::Glob:
            break;
    }
    return dowild(r.glob, 0, text, 0, !r.basename_only) == kMatch;
}

std::string_view strip_root_form(std::string_view s) {
    while (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.remove_prefix(2);
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

bool wildmatch(std::string_view glob, std::string_view text, bool pathname) {
    return dowild(glob, 0, text, 0, pathname) == kMatch;
}

Match Gitignore::matched(std::string_view path, bool is_dir) const {
    if (rules_.empty()) return Match::None;
    while (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.remove_prefix(2);
    std::string_view rel = path;
    // The root must end at a component border: with root "/p/app", "/p/app/src/a.c" becomes
    // "src/a.c", but "/p/apple/x" keeps its folders. A root of "/" brings its own separator.
    if (!root_.empty() && path.substr(0, root_.size()) == root_) {
        if (path.size() == root_.size()) return Match::None;
        if (root_.back() == '/')
            rel = path.substr(root_.size());
        else if (path[root_.size()] == '/')
            rel = path.substr(root_.size() + 1);
    }
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return matched_relative(rel, is_dir);
}

// Folders above rel are not looked at: with the rule "build/", "build" as a directory is ignored
// but "build/x.o" gives None, so a caller that walks a tree has to test the folders on its way.
Match Gitignore::matched_relative(std::string_view rel, bool is_dir) const {
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    if (rel.empty()) return Match::None;
    std::size_t slash = rel.rfind('/');
    std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
        if (rule_matches(*it, rel, base, is_dir))
            return it->negated ? Match::Whitelist : Match::Ignore;
    return Match::None;
}

GitignoreBuilder::GitignoreBuilder(std::string_view root) {
    g_.root_ = std::string(strip_root_form(root));
}

Status GitignoreBuilder::add_line(std::string_view line) {
    if (line.empty() || line[0] == '#') return {};
    std::string_view s = trim_trailing_spaces(line);
    if (s.empty()) return {};
    Rule r;
    if (s[0] == '!') {
        r.negated = true;
        s.remove_prefix(1);
    }
    // This "/" goes before the search for an inner one, so "build/" still matches at any depth
    // while "/build" is anchored. "!/out/" ends as glob "out", negated, dir_only and not
    // basename_only.
    if (!s.empty() && s.back() == '/') {
        r.dir_only = true;
        s.remove_suffix(1);
    }
    r.basename_only = s.find('/') == std::string_view::npos;
    if (!r.basename_only && s[0] == '/') s.remove_prefix(1);
    // Checked before the rule is stored, so a refused line leaves the builder unchanged and later
    // lines can follow.
    if (!glob_is_valid(s)) return Error(fmt::format("invalid gitignore rule: {}", line));
    if (s.empty()) return {};  // "/", "!" and the like match nothing
    r.glob = std::string(s);
    classify(r);
    g_.rules_.push_back(std::move(r));
    return {};
}

Gitignore GitignoreBuilder::build() && {
    return std::move(g_);
}

// The views point into text, which must outlive them. A newline at the very end adds no empty last
// line: "a" plus a newline gives one line.
std::vector<std::string_view> split_lines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

Gitignore from_lines(std::string_view root, const std::vector<std::string>& lines) {
    GitignoreBuilder b(root);
    for (const auto& line : lines) (void)b.add_line(line);
    return std::move(b).build();
}

std::optional<Gitignore> from_local_file(std::string_view root, std::string_view text) {
    GitignoreBuilder b(root);
    for (std::string_view line : split_lines(text))
        if (!b.add_line(line).ok()) return std::nullopt;
    return std::move(b).build();
}

Gitignore from_remote_file(std::string_view root, std::string_view text) {
    std::string no_cr;
    no_cr.reserve(text.size());
    for (char c : text)
        if (c != '\r') no_cr.push_back(c);
    GitignoreBuilder b(root);
    for (std::string_view line : split_lines(no_cr)) (void)b.add_line(line);
    return std::move(b).build();
}

bool is_ignored(const std::vector<const Gitignore*>& matchers, std::string_view path, bool is_dir) {
    // A Whitelist from a later matcher ends the search with false, so a deeper "!" rule overrides
    // an earlier ignore; None passes the question on.
    for (auto it = matchers.rbegin(); it != matchers.rend(); ++it) {
        Match m = (*it)->matched(path, is_dir);
        if (m != Match::None) return m == Match::Ignore;
    }
    return false;
}

bool is_ignored(const std::vector<Gitignore>& matchers, std::string_view path, bool is_dir) {
    std::vector<const Gitignore*> list;
    for (const auto& m : matchers) list.push_back(&m);
    return is_ignored(list, path, is_dir);
}

}  // namespace tw::gitignore
