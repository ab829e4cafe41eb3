// Reads 5,000 generated clone-group files with the strict reader and parses the same bytes into
// a DOM with nlohmann's plain parser; prints both times and their ratio (target: at most 1.3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "group_file_gen.h"
#include "project_analysis_handler/result_files.h"

namespace {

using bench::group_file;
using tw::project_analysis_handler::read_cpd_json;

// The fastest round is kept rather than the mean, so a round slowed by other work on the machine
// does not count. With no rounds at all, f is never called and 1e30 comes back.
template <class F>
double best_seconds(int rounds, F f) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    constexpr int kFiles = 5000;
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "tw-bench-result-files";
    // Clears what an interrupted run may have left under this fixed name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The fixed seed repeats the same random sequence in every run, which keeps times from
    // different runs comparable.
    std::mt19937 rng(42);
    // Each stream is a temporary, so it is flushed and closed before the next file is opened and
    // before the read below.
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(dir / (std::to_string(i) + "-L.json"), std::ios::binary)
            << group_file(rng, i);

    // All texts are in memory before the clock starts, so neither time includes disk access.
    std::vector<std::string> texts;
    size_t bytes = 0;
    for (int i = 0; i < kFiles; ++i) {
        std::ifstream in(dir / (std::to_string(i) + "-L.json"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        texts.push_back(ss.str());
        bytes += texts.back().size();
    }
    fs::remove_all(dir);

    // Both loops add to this sum and the exit code depends on it, which keeps the optimizer from
    // dropping parses whose results are otherwise unused.
    size_t sink = 0;
    double strict = best_seconds(5, [&] {
        for (const auto& t : texts) {
            auto r = read_cpd_json(t);
            // A rejected text ends the benchmark, since a read that stops early would make the
            // ratio meaningless.
            if (!r.ok()) {
                std::fprintf(stderr, "read failed: %s\n", r.error().message().c_str());
                std::exit(1);
            }
            sink += r.value().app_file_diffs.size();
        }
    });
    double plain = best_seconds(5, [&] {
        for (const auto& t : texts) sink += nlohmann::json::parse(t).size();
    });
    std::printf("files: %d, bytes: %zu (%.1f KiB per file)\n", kFiles, bytes,
                double(bytes) / kFiles / 1024);
    std::printf("strict reader: %.3f s, plain DOM parse: %.3f s, ratio: %.2f (target <= 1.3)\n",
                strict, plain, strict / plain);
    return sink == 0 ? 1 : 0;
}
