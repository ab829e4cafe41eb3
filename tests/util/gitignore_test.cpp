#include "util/gitignore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace tw::gitignore {
namespace {

using M = Match;

struct Case {
    std::vector<std::string> rules;
    std::string path;  // relative to the root
    bool is_dir;
    Match expected;
};

TEST(Gitignore, TableOfRules) {
    const std::vector<Case> cases = {
        // blank lines and comments
        {{"", "   ", "# a"}, "a", false, M::None},
        {{"#a"}, "#a", false, M::None},
        {{"\\#a"}, "#a", false, M::Ignore},
        // trailing spaces dropped unless escaped; leading ones kept
        {{"a  "}, "a", false, M::Ignore},
        {{"a\\ "}, "a ", false, M::Ignore},
        {{"a\\ "}, "a", false, M::None},
        {{" a"}, "a", false, M::None},
        {{" a"}, " a", false, M::Ignore},
        // escapes
        {{"\\!a"}, "!a", false, M::Ignore},
        {{"a\\*"}, "a*", false, M::Ignore},
        {{"a\\*"}, "ab", false, M::None},
        // negation, last matching rule wins
        {{"*.c", "!keep.c"}, "keep.c", false, M::Whitelist},
        {{"!keep.c", "*.c"}, "keep.c", false, M::Ignore},
        {{"*.c", "!keep.c"}, "x.c", false, M::Ignore},
        // directory-only rules
        {{"build/"}, "build", true, M::Ignore},
        {{"build/"}, "build", false, M::None},
        {{"build/"}, "src/build", true, M::Ignore},
        {{"!build/"}, "build", true, M::Whitelist},
        // no slash: any depth, last component only
        {{"a.c"}, "x/y/a.c", false, M::Ignore},
        {{"x"}, "x/y", false, M::None},
        // anchoring: a leading or inner slash ties the rule to the root
        {{"/a.c"}, "a.c", false, M::Ignore},
        {{"/a.c"}, "x/a.c", false, M::None},
        {{"x/a.c"}, "x/a.c", false, M::Ignore},
        {{"x/a.c"}, "y/x/a.c", false, M::None},
        {{"x/*.c"}, "x/y/a.c", false, M::None},
        // "**" forms
        {{"**/a.c"}, "a.c", false, M::Ignore},
        {{"**/a.c"}, "x/y/a.c", false, M::Ignore},
        {{"**/x/a.c"}, "p/x/a.c", false, M::Ignore},
        {{"x/**"}, "x/y/z", false, M::Ignore},
        {{"x/**"}, "x", true, M::None},
        {{"x/**/z"}, "x/z", false, M::Ignore},
        {{"x/**/z"}, "x/a/b/z", false, M::Ignore},
        {{"x/**/z"}, "x/az", false, M::None},
        {{"x**/z"}, "xy/z", false, M::Ignore},
        {{"x**/z"}, "x/y/z", false, M::None},
        {{"**"}, "any/thing", false, M::Ignore},
        // "*" and "?" never cross a slash in anchored rules
        {{"x/*"}, "x/y", false, M::Ignore},
        {{"x/*"}, "x/y/z", false, M::None},
        {{"x?y"}, "x/y", false, M::None},
        {{"a?c"}, "abc", false, M::Ignore},
        // character classes
        {{"[abc].c"}, "b.c", false, M::Ignore},
        {{"[abc].c"}, "d.c", false, M::None},
        {{"[!abc].c"}, "d.c", false, M::Ignore},
        {{"[^abc].c"}, "a.c", false, M::None},
        {{"[a-c]x"}, "bx", false, M::Ignore},
        {{"[]]x"}, "]x", false, M::Ignore},
        {{"[[:digit:]]x"}, "7x", false, M::Ignore},
        {{"[[:digit:]]x"}, "ax", false, M::None},
        {{"x[/]y"}, "x/y", false, M::None},
        // case-sensitive
        {{"Build/"}, "build", true, M::None},
        {{"*.C"}, "a.c", false, M::None},
    };
    for (const Case& c : cases) {
        Gitignore g = from_lines("/root", c.rules);
        std::string rules;
        for (const auto& r : c.rules) rules += "[" + r + "]";
        EXPECT_EQ(g.matched_relative(c.path, c.is_dir), c.expected)
            << rules << " path " << c.path << (c.is_dir ? " (dir)" : "");
        EXPECT_EQ(g.matched("/root/" + c.path, c.is_dir), c.expected) << rules << " " << c.path;
    }
}

TEST(Gitignore, PathsAreMadeRelativeToTheRootByWholeComponents) {
    Gitignore g = from_lines("./proj/", {"/a"});
    EXPECT_EQ(g.root(), "proj");
    EXPECT_EQ(g.matched("proj/a", false), M::Ignore);
    EXPECT_EQ(g.matched("./proj/a", false), M::Ignore);
    EXPECT_EQ(g.matched("proj/x/a", false), M::None);
    // "projx" does not start with the root "proj": the path is taken as it is
    EXPECT_EQ(g.matched("projx/a", false), M::None);
    EXPECT_EQ(g.matched("a", false), M::Ignore);
    EXPECT_EQ(g.matched("proj", true), M::None);
}

TEST(Gitignore, InvalidLinePolicies) {
    const std::string text = "*.c\n[unclosed\n";
    // a project rule that cannot be parsed is left out; the others stay
    Gitignore project = from_lines("/r", {"*.c", "[unclosed", "x\\"});
    EXPECT_EQ(project.num_rules(), 1u);
    EXPECT_EQ(project.matched("/r/a.c", false), M::Ignore);
    // a local .gitignore with one invalid line has no effect at all
    EXPECT_FALSE(from_local_file("/r", text).has_value());
    EXPECT_TRUE(from_local_file("/r", "*.c\n\n# c\n").has_value());
    // a remote one keeps its valid lines
    EXPECT_EQ(from_remote_file("/r", text).matched("/r/a.c", false), M::Ignore);

    GitignoreBuilder b("/r");
    for (const char* bad : {"[a", "a\\", "[[:nope:]]", "![z", "[[:alpha:]"})
        EXPECT_FALSE(b.add_line(bad).ok()) << bad;
    for (const char* good : {"[[:alpha:]]", "[a-]", "a[]]", "\\\\"})
        EXPECT_TRUE(b.add_line(good).ok()) << good;
}

TEST(Gitignore, LineEnds) {
    // CRLF and a leading byte order mark read like plain LF lines
    auto lines = split_lines(
        "\xEF\xBB\xBF"
        "a\r\nb\n\nc");
    EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "b", "", "c"}));
    Gitignore local = *from_local_file("/r", "a.c\r\n");
    EXPECT_EQ(local.matched("/r/a.c", false), M::Ignore);
    // a remote file loses every carriage return, also inside a line
    EXPECT_EQ(from_remote_file("/r", "a\r.c\n").matched("/r/a.c", false), M::Ignore);
}

TEST(Gitignore, LaterMatchersOverrideEarlierOnes) {
    std::vector<Gitignore> list;
    list.push_back(from_lines("/r", {"*.c"}));
    list.push_back(*from_local_file("/r/sub", "!keep.c\n"));
    EXPECT_TRUE(is_ignored(list, "/r/a.c", false));
    EXPECT_FALSE(is_ignored(list, "/r/sub/keep.c", false));
    EXPECT_FALSE(is_ignored(list, "/r/sub/x.h", false));
}

// ---- differential test against git ----

// Builds random rule sets and a random tree, asks `git check-ignore` about every path of the
// tree and compares with what a walk of the tree with our matchers decides: a path is left
// out when it or one of its folders is ignored.
class Differential {
  public:
    explicit Differential(unsigned seed) : rng_(seed) {}

    std::string pick(const std::vector<std::string>& v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
    }
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

    std::string random_rule() {
        static const std::vector<std::string> parts = {
            "a",  "b",   "foo", "x.c",    "*.c",  "*",    "?",    "[ab]",        "[!a]*",  "f*o",
            "**", "*.h", "b?r", "[a-c]*", "\\#x", "\\!a", "a\\ ", "[[:alpha:]]", "bar.txt"};
        std::string r;
        if (chance(10)) r += "!";
        if (chance(15)) r += "/";
        if (chance(15)) r += "**/";
        int n = chance(50) ? 1 : 2;
        for (int i = 0; i < n; ++i) {
            if (i) r += "/";
            r += pick(parts);
        }
        if (chance(10)) r += "/**";
        if (chance(20)) r += "/";
        if (chance(5)) r += "  ";
        if (chance(5)) r = "# " + r;
        return r;
    }

    std::vector<std::string> random_rules(int n) {
        std::vector<std::string> rules;
        for (int i = 0; i < n; ++i) rules.push_back(random_rule());
        return rules;
    }

    void build_tree(const std::filesystem::path& root, const std::string& rel, int depth,
                    std::vector<std::pair<std::string, bool>>& paths) {
        static const std::vector<std::string> names = {
            "a", "b", "foo", "x.c", "y.h", "bar.txt", "#x", "!a", "a ", "bar", "fo", "B", "z.c"};
        std::set<std::string> used;
        int n = 3 + static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) {
            std::string name = pick(names);
            if (!used.insert(name).second) continue;
            std::string p = rel.empty() ? name : rel + "/" + name;
            bool dir = depth < 3 && chance(45);
            if (dir) {
                std::filesystem::create_directories(root / p);
                paths.push_back({p, true});
                build_tree(root, p, depth + 1, paths);
            } else {
                test::write_file(root / p, "x");
                paths.push_back({p, false});
            }
        }
    }

  private:
    std::mt19937 rng_;
};

std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Runs git check-ignore over all paths at once; the result holds the ignored ones.
std::set<std::string> git_ignored(const std::filesystem::path& repo,
                                  const std::vector<std::pair<std::string, bool>>& paths) {
    std::string input;
    for (const auto& [p, dir] : paths) input += p + '\0';
    test::write_file(repo / ".git" / "queries", input);
    auto out = test::run_shell("cd '" + repo.string() +
                               "' && git check-ignore --no-index --stdin -z -v -n "
                               "< .git/queries");
    std::set<std::string> ignored;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < out.output.size(); ++i) {
        if (out.output[i] != '\0') continue;
        fields.push_back(out.output.substr(start, i - start));
        start = i + 1;
    }
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
        const std::string& pattern = fields[i + 2];
        if (!pattern.empty() && pattern[0] != '!') ignored.insert(fields[i + 3]);
    }
    return ignored;
}

TEST(Gitignore, AgreesWithGitOnGeneratedTrees) {
    int compared = 0, ignored_count = 0, kept_count = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        Differential gen(seed);
        test::TempDir tmp;
        const auto& root = tmp.path();
        ASSERT_EQ(test::run_shell("git init -q '" + root.string() + "'").exit_code, 0);
        std::vector<std::pair<std::string, bool>> paths;
        gen.build_tree(root, "", 0, paths);

        // the project's rules play git's info/exclude (lowest precedence), then .gitignore files
        std::vector<std::string> project_rules = gen.random_rules(4);
        test::write_file(root / ".git/info/exclude", join_lines(project_rules));
        std::map<std::string, std::string> files;  // folder (relative) -> .gitignore text
        files[""] = join_lines(gen.random_rules(4));
        for (const auto& [p, dir] : paths)
            if (dir && gen.chance(40)) files[p] = join_lines(gen.random_rules(3));
        for (const auto& [folder, text] : files)
            test::write_file(root / folder / ".gitignore", text);

        std::set<std::string> expected = git_ignored(root, paths);
        ASSERT_FALSE(paths.empty());

        const std::string r = root.string();
        for (const auto& [p, is_dir] : paths) {
            // walk down as the copy does, collecting matchers folder by folder
            std::vector<Gitignore> matchers{from_lines(r, project_rules)};
            std::string folder;
            bool ignored = false;
            std::size_t pos = 0;
            while (!ignored) {
                if (auto it = files.find(folder); it != files.end())
                    matchers.push_back(
                        *from_local_file(folder.empty() ? r : r + "/" + folder, it->second));
                std::size_t slash = p.find('/', pos);
                std::string prefix = p.substr(0, slash);
                bool prefix_dir = slash != std::string::npos || is_dir;
                ignored = is_ignored(matchers, r + "/" + prefix, prefix_dir);
                if (slash == std::string::npos) break;
                folder = prefix;
                pos = slash + 1;
            }
            std::string rules_dump = "exclude:\n" + join_lines(project_rules);
            for (const auto& [f, t] : files) rules_dump += "[" + f + "/.gitignore]\n" + t;
            EXPECT_EQ(ignored, expected.count(p) == 1)
                << "seed " << seed << " path " << p << (is_dir ? " (dir)" : "") << "\n"
                << rules_dump;
            ++compared;
            ++(ignored ? ignored_count : kept_count);
        }
    }
    // both outcomes are well represented, or the comparison proves little
    EXPECT_GT(ignored_count, 200);
    EXPECT_GT(kept_count, 200);
}

}  // namespace
}  // namespace tw::gitignore
