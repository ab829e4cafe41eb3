// Keeps the include arrows pointing down: the small helpers of src/util include nothing above
// them, the event catalogue of src/events only src/util, and src/lib (entry, start-up,
// composition) is the top: no folder includes it, only src/main.cpp. A helper that needs a higher
// layer takes it as a function object or an interface instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "test_paths.h"
#include "test_support.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

struct Rule {
    std::string folder;                  // under src/
    std::vector<std::string> forbidden;  // top folders of src/ it must not include from
};

const std::vector<Rule>& rules() {
    static const std::vector<Rule> r{
        {"util",
         {"shell", "lib", "analysis", "command", "project_analysis_handler", "database", "entities",
          "menu", "system_tray", "events"}},
        {"events",
         {"shell", "lib", "analysis", "command", "project_analysis_handler", "database", "entities",
          "menu", "system_tray"}},
    };
    return r;
}

// src/lib is the top: every other folder of src/ is kept from including it.
std::vector<Rule> top_rules(const fs::path& src) {
    std::vector<Rule> r;
    for (const auto& entry : fs::directory_iterator(src))
        if (entry.is_directory() && entry.path().filename() != "lib")
            r.push_back({entry.path().filename().string(), {"lib"}});
    return r;
}

// "file:line: #include ..." for every include of `root/<rule.folder>` that reaches a forbidden
// folder.
std::vector<std::string> violations(const fs::path& root, const Rule& rule) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root / rule.folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            for (const auto& top : rule.forbidden)
                if (m[1] == top)
                    found.push_back(fs::relative(entry.path(), root).string() + ":" +
                                    std::to_string(n) + ": " + line);
        }
    }
    return found;
}

TEST(IncludeArrows, LowerLayersIncludeNothingAboveThem) {
    const fs::path src = fs::path(TWINSCOPE_SOURCE_DIR) / "src";
    std::vector<Rule> all = rules();
    for (Rule& rule : top_rules(src)) all.push_back(std::move(rule));
    EXPECT_GT(all.size(), rules().size() + 5) << "the folders of src/ were not found";
    for (const Rule& rule : all) {
        auto found = violations(src, rule);
        EXPECT_TRUE(found.empty()) << "src/" << rule.folder << " reaches up:\n"
                                   << ::testing::PrintToString(found);
    }
}

TEST(IncludeArrows, CheckFindsAnUpwardIncludeInAnyForm) {
    test::TempDir dir;
    test::write_file(dir / "util/a.h", "#include \"util/b.h\"\n#include <shell/x.h>\n");
    test::write_file(dir / "util/deep/b.cpp",
                     "// #include \"lib/c.h\" is only a comment here\n"
                     "  #  include \"lib/events.h\"\n");
    test::write_file(dir / "shell/c.cpp", "#include \"util/result.h\"\n#include \"lib/setup.h\"\n");
    test::write_file(dir / "events/d.cpp",
                     "#include \"util/json_util.h\"\n#include \"shell/app.h\"\n");
    test::write_file(dir / "lib/e.cpp", "#include \"lib/setup.h\"\n");
    test::write_file(dir / "main.cpp", "#include \"lib/setup.h\"\n");
    EXPECT_EQ(violations(dir.path(), rules()[0]),
              std::vector<std::string>{"util/deep/b.cpp:2:   #  include \"lib/events.h\""});
    EXPECT_EQ(violations(dir.path(), rules()[1]),
              std::vector<std::string>{"events/d.cpp:2: #include \"shell/app.h\""});
    std::vector<std::string> found;
    for (const Rule& rule : top_rules(dir.path()))
        for (auto& v : violations(dir.path(), rule)) found.push_back(v);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{"shell/c.cpp:2: #include \"lib/setup.h\"",
                                        "util/deep/b.cpp:2:   #  include \"lib/events.h\""}));
}

}  // namespace
}  // namespace tw
