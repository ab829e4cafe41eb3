// The generated source tree of the copy and refresh benchmarks: `tops` top folders of 50
// folders of 100 C files and headers each, a `.gitignore` in every tenth folder and one at the
// top. Returns the number of files written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace bench {

inline void write_source_file(const std::filesystem::path& p, std::size_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string line = "int f(int x) { return x * 2 + 1; }\n";
    for (std::size_t n = 0; n < size; n += line.size()) out << line;
}

inline std::size_t generate_tree(const std::filesystem::path& root, int tops) {
    namespace fs = std::filesystem;
    std::size_t files = 0;
    for (int t = 0; t < tops; ++t) {
        for (int d = 0; d < 50; ++d) {
            fs::path dir = root / fmt::format("d{}", t) / fmt::format("sub{}", d);
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f, ++files) {
                std::string name = f % 3 ? fmt::format("f{}.c", f) : fmt::format("h{}.h", f);
                write_source_file(dir / name, 200 + (f * 37) % 1800);
            }
            if (d % 10 == 0) {
                std::ofstream(dir / ".gitignore") << "# generated\n*.log\nf9?.c\n!f97.c\n";
                ++files;
            }
        }
    }
    std::ofstream(root / ".gitignore") << "build/\n*.o\n";
    return files + 1;
}

}  // namespace bench
