// Gitignore-style matchers, as git itself reads ignore files: comments, escapes, trailing
// spaces, negation, directory-only rules, anchoring, "**" and character classes; always
// case-sensitive; the last matching rule decides. A matcher has a root folder; a path asked
// about is made relative to it. Every copy of a project into its snapshot uses these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::gitignore {

enum class Match { None, Ignore, Whitelist };

struct Rule {
    std::string glob;     // without "!", the leading "/" and the trailing "/"
    std::string literal;  // the glob without its wildcard part, for the fast paths
    enum class Kind { Literal, Suffix, Glob } kind = Kind::Glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" inside: matches the last component at any depth
};

class Gitignore {
  public:
    Gitignore() = default;

    const std::string& root() const { return root_; }
    std::size_t num_rules() const { return rules_.size(); }
    bool empty() const { return rules_.empty(); }

    // `path` is made relative to the root by removing the root as leading whole components;
    // a path outside the root is taken as it is.
    Match matched(std::string_view path, bool is_dir) const;
    // `rel` is already relative to the root ("a/b.c").
    Match matched_relative(std::string_view rel, bool is_dir) const;

  private:
    friend class GitignoreBuilder;
    std::string root_;
    std::vector<Rule> rules_;
};

class GitignoreBuilder {
  public:
    // A leading "./" and trailing "/" of the root are dropped.
    explicit GitignoreBuilder(std::string_view root);

    // Adds one line of gitignore syntax. Blank lines and comments add nothing and succeed;
    // a line that is no valid rule (an unclosed "[", a dangling "\", an unknown "[:class:]")
    // fails and adds nothing.
    Status add_line(std::string_view line);
    Gitignore build() &&;

  private:
    Gitignore g_;
};

// The lines of an ignore file's text: split at "\n", a "\r" before it dropped, and a UTF-8
// byte order mark at the very start dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// The project's own rules: invalid lines are left out, the rest kept.
Gitignore from_lines(std::string_view root, const std::vector<std::string>& lines);
// A `.gitignore` of a local folder: any invalid line disables the whole file.
std::optional<Gitignore> from_local_file(std::string_view root, std::string_view text);
// A `.gitignore` read over SFTP: every "\r" is removed first; invalid lines are left out.
Gitignore from_remote_file(std::string_view root, std::string_view text);

// Whether a path is ignored by a list of matchers: each one that matches overrides the
// ones before it (a deeper folder's file comes later in the list).
bool is_ignored(const std::vector<const Gitignore*>& matchers, std::string_view path, bool is_dir);
bool is_ignored(const std::vector<Gitignore>& matchers, std::string_view path, bool is_dir);

// Glob matching as git does it. With `pathname`, "*", "?" and classes never match "/", and
// "**" between slashes spans folders.
bool wildmatch(std::string_view glob, std::string_view text, bool pathname);

}  // namespace tw::gitignore
