// Keeps the include arrows pointing down: the small helpers of src/util include nothing above
// them, and the shell layer includes nothing of src/lib. A helper that needs a higher layer takes
// it as a function object or an interface instead.
#include <gtest/gtest.h>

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
          "menu", "system_tray"}},
        {"shell", {"lib"}},
    };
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
    for (const Rule& rule : rules()) {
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
    EXPECT_EQ(violations(dir.path(), rules()[0]),
              std::vector<std::string>{"util/deep/b.cpp:2:   #  include \"lib/events.h\""});
    EXPECT_EQ(violations(dir.path(), rules()[1]),
              std::vector<std::string>{"shell/c.cpp:2: #include \"lib/setup.h\""});
}

}  // namespace
}  // namespace tw
