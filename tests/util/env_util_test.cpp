/*
 * Checks how .env text is parsed, how its variables reach the process environment, how the cache
 * directory is chosen, and how paths become UTF-8 strings. The parser and most path cases work on
 * literals alone. The other tests touch variables or the working directory, which the whole
 * process shares, so they run in a fixture that puts both back. Typically they write files into a
 * temporary folder, prepare variables through set_var, and check the printed text and the
 * resulting values.
 */
#include "util/env_util.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "util/env.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using tw::test::TempDir;
using tw::test::write_file;

// Restores the variables and the working directory a test changes.
class EnvTest : public ::testing::Test {
  protected:
    EnvTest() : cwd_(fs::current_path()) {}
    ~EnvTest() override {
        // This body runs before the members are destroyed, so the process has left tmp_ by then.
        // An entry saved without a value marks a variable that did not exist, hence unset and not
        // an empty string.
        fs::current_path(cwd_);
        for (auto& [name, value] : saved_) {
            if (value)
                env::set(name, *value);
            else
                env::unset(name);
        }
    }
    // Remembers the variable and gives it `value` (none: unset).
    void set_var(const std::string& name, std::optional<std::string> value) {
        // Only the first call for a name saves its value; a test that sets one variable several
        // times would otherwise restore a value of its own.
        if (!saved_.count(name)) saved_[name] = env::get(name);
        if (value)
            env::set(name, *value);
        else
            env::unset(name);
    }
    // Runs `f` and returns what it printed on standard output.
    template <class F>
    std::string printed(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    TempDir tmp_;

  private:
    fs::path cwd_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ParseEnvText, ReadsTheUsualFormat) {
    // The C++ escapes hide what the parser sees. In SINGLE the backslash and n stay two characters
    // and $X is not expanded; in DOUBLE the same pair becomes a newline, while the unknown escape
    // \x keeps its backslash.
    const std::string text =
        "# a comment\n"
        "\n"
        "PLAIN=value\n"
        "  SPACED  =   some value   \n"
        "export EXPORTED=yes\n"
        "COMMENTED=value # the comment\n"
        "HASH=a#b\n"
        "EMPTY=\n"
        "SINGLE='lit \\n $X # kept'\n"
        "DOUBLE=\"a\\nb\\t\\\"q\\\" \\\\ \\x\" # after\n"
        "MULTI=\"line1\n"
        "line2\"\n"
        "CRLF=crlf\r\n"
        "dotted.name_2=x\n"
        "EQUALS=a=b=c\n"
        "UTF8=\xc3\xa4\xe3\x83\x91\n";
    EnvFile f = parse_env_text(text);
    EXPECT_FALSE(f.error) << f.error->message();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PLAIN", "value"},
        {"SPACED", "some value"},
        {"EXPORTED", "yes"},
        {"COMMENTED", "value"},
        {"HASH", "a#b"},
        {"EMPTY", ""},
        {"SINGLE", "lit \\n $X # kept"},
        {"DOUBLE", "a\nb\t\"q\" \\ \\x"},
        {"MULTI", "line1\nline2"},
        {"CRLF", "crlf"},
        {"dotted.name_2", "x"},
        {"EQUALS", "a=b=c"},
        {"UTF8", "\xc3\xa4\xe3\x83\x91"},
    };
    EXPECT_EQ(f.vars, expected);

    const std::vector<std::pair<std::string, std::string>> bom = {{"A", "1"}};
    // The literal is split because a hex escape takes every hex digit that follows: \xBF directly
    // before A would be read as one escape.
    EXPECT_EQ(parse_env_text("\xEF\xBB\xBF"
                             "A=1\n")
                  .vars,
              bom);
}

TEST(ParseEnvText, ReportsTheFirstBadLineAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string error;
        std::vector<std::pair<std::string, std::string>> vars;
    };
    const Case cases[] = {
        {"A=1\nno equals\nB=2\n", "line 2: expected '=' after no", {{"A", "1"}, {"B", "2"}}},
        {"=1\nB=2", "line 1: expected a variable name", {{"B", "2"}}},
        {"A='open\nB=2\n", "line 1: unterminated single quote", {{"B", "2"}}},
        {"A=\"x\" y\nB=2\n", "line 1: unexpected text after the closing quote", {{"B", "2"}}},
        {std::string("A=/cache\0/..\nB=2\n", 17),
         "line 1: the value holds a NUL byte",
         {{"B", "2"}}},
        {"A=\"two\nlines\"\nbad\nC=3\nalso bad\n",
         "line 3: expected '=' after bad",
         {{"A", "two\nlines"}, {"C", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EnvFile f = parse_env_text(c.text);
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.error->message(), c.error);
        EXPECT_EQ(f.vars, c.vars);
    }
}

TEST_F(EnvTest, LoadEnvReadsTheNamedFileWithoutOverriding) {
    write_file(tmp_ / "named.env", "TW_T_NEW=from file\nTW_T_KEPT=from file\n");
    // A decoy in the working directory: TW_T_CWD staying unset shows that the named file replaces
    // the search.
    write_file(tmp_ / ".env", "TW_T_CWD=1\n");
    fs::current_path(tmp_.path());
    set_var("TWINSCOPE_DOTENV_PATH", (tmp_ / "named.env").string());
    set_var("TW_T_NEW", std::nullopt);
    set_var("TW_T_KEPT", "from process");
    set_var("TW_T_CWD", std::nullopt);

    EXPECT_EQ(printed(load_env),
              "SETTING env\nTWINSCOPE_DOTENV_PATH env var found. read env "
              "vars from " +
                  (tmp_ / "named.env").string() + "\n");
    EXPECT_EQ(env::get("TW_T_NEW"), "from file");
    EXPECT_EQ(env::get("TW_T_KEPT"), "from process");
    EXPECT_EQ(env::get("TW_T_CWD"), std::nullopt);
}

TEST_F(EnvTest, LoadEnvWithAMissingNamedFileSearchesNothing) {
    write_file(tmp_ / ".env", "TW_T_CWD=1\n");
    fs::current_path(tmp_.path());
    set_var("TWINSCOPE_DOTENV_PATH", (tmp_ / "missing.env").string());
    set_var("TW_T_CWD", std::nullopt);
    std::string out = printed(load_env);
    EXPECT_TRUE(out.starts_with("SETTING env\nTWINSCOPE_DOTENV_PATH env var found.")) << out;
    // The searched text is 12 characters long, so its position plus 12 must be the end of the
    // output.
    EXPECT_EQ(out.find("missing.env\n") + 12, out.size());  // nothing after the notice
    EXPECT_EQ(env::get("TW_T_CWD"), std::nullopt);
}

TEST_F(EnvTest, LoadEnvFindsOnlyTheNearestFileUpwards) {
    write_file(tmp_ / ".env", "TW_T_FAR=1\nTW_T_BOTH=far\n");
    // The line without = sits before TW_T_AFTER, so that variable shows that loading goes on past
    // an error; TW_T_BOTH shows which file won.
    write_file(tmp_ / "a" / ".env", "TW_T_NEAR=1\nTW_T_BOTH=near\nbroken line\nTW_T_AFTER=1\n");
    fs::create_directories(tmp_ / "a" / "b" / "c");
    fs::current_path(tmp_ / "a" / "b" / "c");
    set_var("TWINSCOPE_DOTENV_PATH", std::nullopt);
    // load_env keeps variables that already exist, so a value inherited from outside would hide
    // what the files supply.
    for (const char* v : {"TW_T_FAR", "TW_T_NEAR", "TW_T_BOTH", "TW_T_AFTER"})
        set_var(v, std::nullopt);

    EXPECT_EQ(printed(load_env), "SETTING env\n");  // the bad line is ignored silently
    EXPECT_EQ(env::get("TW_T_NEAR"), "1");
    EXPECT_EQ(env::get("TW_T_BOTH"), "near");
    EXPECT_EQ(env::get("TW_T_AFTER"), "1");
    EXPECT_EQ(env::get("TW_T_FAR"), std::nullopt);
}

TEST_F(EnvTest, LoadEnvOverrideReplacesVariables) {
    fs::path file = tmp_ / "cache" / ".env";
    write_file(file,
               "TW_T_KEPT=from cache env\nTW_APP_CACHE_DIR=" + (tmp_ / "next").string() + "\n");
    set_var("TW_T_KEPT", "from process");
    set_var("TW_APP_CACHE_DIR", (tmp_ / "cache").string());

    EXPECT_EQ(printed([&] { load_env_override(file); }),
              "SETTING env from_path_override. [\"" + file.string() + "\"]\n");
    EXPECT_EQ(env::get("TW_T_KEPT"), "from cache env");
    // A cache directory named in the cache directory's own file applies from the next call.
    EXPECT_EQ(get_app_cache_dir(), tmp_ / "next");
}

TEST_F(EnvTest, LoadEnvOverrideReportsMissingAndBadFiles) {
    // The path is printed quoted and escaped: the backslash and the quote in the file name each
    // gain a backslash.
    EXPECT_EQ(printed([&] { load_env_override(tmp_ / "no\\such\".env"); }),
              fmt::format("\"{}/no\\\\such\\\".env\" not found.\n", tmp_.str()));

    fs::path bad = tmp_ / "bad.env";
    // The second line starts with a quote where a name belongs, so the error is about the name,
    // not an open quote.
    write_file(bad, "TW_T_GOOD=1\n'oops\n");
    set_var("TW_T_GOOD", std::nullopt);
    EXPECT_EQ(printed([&] { load_env_override(bad); }),
              "SETTING env from_path_override. [\"" + bad.string() + "\"]\nfailed to load env [\"" +
                  bad.string() + "\"]. line 2: expected a variable name\n");
    EXPECT_EQ(env::get("TW_T_GOOD"), "1");

    fs::create_directories(tmp_ / "dir.env");
    std::string out = printed([&] { load_env_override(tmp_ / "dir.env"); });
    EXPECT_NE(out.find("failed to load env [\""), std::string::npos) << out;
}

TEST_F(EnvTest, CacheDirFromTheVariableIsCreatedOnEveryCallAndReturnedAsGiven) {
    fs::current_path(tmp_.path());
    // A relative value is resolved against the working directory, so the test moves into tmp_
    // first to keep the new folders there.
    set_var("TW_APP_CACHE_DIR", "rel/deep/cache");
    std::optional<fs::path> dir;
    EXPECT_EQ(printed([&] { dir = get_app_cache_dir(); }), "");
    EXPECT_EQ(dir, fs::path("rel/deep/cache"));
    EXPECT_TRUE(fs::is_directory(tmp_ / "rel/deep/cache"));
    fs::remove_all(tmp_ / "rel");
    EXPECT_EQ(get_app_cache_dir(), fs::path("rel/deep/cache"));
    EXPECT_TRUE(fs::is_directory(tmp_ / "rel/deep/cache"));
}

TEST_F(EnvTest, UncreatableCacheDirFallsBackToTheUserCacheWithABanner) {
    write_file(tmp_ / "file", "x");
    // The parent is a regular file, so creating the folder fails even for root, which missing
    // permissions would not ensure.
    const std::string value = (tmp_ / "file" / "below").string();
    set_var("TW_APP_CACHE_DIR", value);
    set_var("XDG_CACHE_HOME", (tmp_ / "xdg").string());
    const std::string stars(50, '*');
    const std::string banner =
        stars + "\n" + stars + "\n" + stars + "\nTW_APP_CACHE_DIR(=" + value +
        ") is set but failed to create dir\n" + stars + "\n" + stars + "\n" + stars + "\n";
    for (int call = 0; call < 2; ++call) {
        std::optional<fs::path> dir;
        EXPECT_EQ(printed([&] { dir = get_app_cache_dir(); }), banner);
        EXPECT_EQ(dir, tmp_ / "xdg" / "com.twinscope.app");
    }
    EXPECT_FALSE(fs::exists(tmp_ / "xdg"));  // the user cache is left to its users to create
}

TEST_F(EnvTest, CacheDirWithoutTheVariable) {
    set_var("XDG_CACHE_HOME", (tmp_ / "xdg").string());
    // Unset, empty and not valid UTF-8 all count as no setting.
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("bad\xff")}) {
        set_var("TW_APP_CACHE_DIR", value);
        EXPECT_EQ(get_app_cache_dir(), tmp_ / "xdg" / "com.twinscope.app");
    }
    set_var("TW_APP_CACHE_DIR", std::nullopt);
    set_var("XDG_CACHE_HOME", std::nullopt);
    // With XDG_CACHE_HOME and HOME both gone, no base for a user cache is left.
    set_var("HOME", std::nullopt);
    EXPECT_EQ(get_app_cache_dir(), std::nullopt);
}

TEST(PathToString, RefusesBytesThatAreNotUtf8) {
    EXPECT_EQ(path_to_string("/tmp/\xc3\xa4/\xf0\x9f\x94\x91.txt").value(),
              "/tmp/\xc3\xa4/\xf0\x9f\x94\x91.txt");
    const std::string fffd = "\xef\xbf\xbd";
    // The bytes e3 83 are a valid start of a longer sequence and give one replacement character,
    // while c0 and af can never start a character and give two. The first literal is split so that
    // \xff does not swallow the hex digit b.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/a\xff"
         "b",
         "/tmp/a" + fffd + "b"},
        // An encoded lone surrogate, as a foreign file system may hand one over.
        {"/x/\xed\xa0\x80.rs", "/x/" + fffd + fffd + fffd + ".rs"},
        {"\xe3\x83", fffd},  // a sequence cut short is one character
        {"\xc0\xaf", fffd + fffd},
    };
    for (const auto& [bytes, shown] : cases) {
        auto r = path_to_string(bytes);
        ASSERT_FALSE(r.ok()) << shown;
        EXPECT_EQ(r.error().message(), "path " + shown + " has os specific char");
    }
}

TEST_F(EnvTest, PathToStringOnARealFileName) {
    fs::path name = tmp_ / "bad\xfe.txt";
    write_file(name, "x");
    // The path is taken from the directory listing, so the bytes have been through the file system
    // before they are refused.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
        auto r = path_to_string(entry.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "path " + tmp_.str() + "/bad\xef\xbf\xbd.txt has os specific char");
    }
}

}  // namespace
}  // namespace tw
