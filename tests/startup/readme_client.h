// The python3 client of the README, as written there: written into a folder and run with a
// bound of its own, so that a client that hangs fails its test at once with what it printed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_paths.h"
#include "test_support.h"

namespace tw::test {

struct ClientRun {
    int exit_code = -1;  // 124 when the bound ended it
    std::string out;
    std::string err;
};

class ReadmeClient {
  public:
    // Writes `call.py` into `dir`; empty when the README holds no python block.
    explicit ReadmeClient(const std::filesystem::path& dir) : dir_(dir) {
        const std::string readme =
            read_file(std::filesystem::path(TWINSCOPE_SOURCE_DIR) / "README.md");
        const std::string fence = "```python\n";
        const size_t begin = readme.find(fence);
        const size_t end = begin == std::string::npos ? begin : readme.find("```\n", begin + 1);
        if (end == std::string::npos) return;
        text_ = readme.substr(begin + fence.size(), end - begin - fence.size());
        write_file(dir_ / "call.py", text_);
    }
    bool found() const { return !text_.empty(); }

    // Runs `python3 call.py <args>` in the folder with only `env` ("NAME=value", no single
    // quotes) besides PATH; `args` is a shell word list.
    ClientRun run(const std::vector<std::string>& env, const std::string& args,
                  std::chrono::seconds bound = std::chrono::seconds(15)) const {
        std::string command = "cd '" + dir_.string() + "' && timeout -k 2 " +
                              std::to_string(bound.count()) + " env -i PATH=\"$PATH\"";
        for (const std::string& e : env) command += " '" + e + "'";
        command += " python3 call.py " + args + " 2>client.err";
        CommandOutput done = run_shell(command);
        return {done.exit_code, done.output, read_file(dir_ / "client.err")};
    }

  private:
    std::filesystem::path dir_;
    std::string text_;
};

}  // namespace tw::test
