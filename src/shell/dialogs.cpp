#include "shell/dialogs.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "util/standard_output.h"

namespace tw::shell {
namespace {

std::mutex& dialog_mutex() {
    static std::mutex mu;
    return mu;
}

std::string trimmed_lower(std::string s) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
    while (!s.empty() && blank(s.back())) s.pop_back();
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Dialogs::Dialogs() : in_(stdin), out_(nullptr), interactive_(isatty(STDIN_FILENO) == 1) {}

// Standard error goes through its writer: one that nobody reads must not hold the caller, which
// may be the event loop or a failing start on its way out.
void Dialogs::print(std::string text) {
    if (!out_) {
        standard_error::write(std::move(text));
        return;
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void Dialogs::message(const std::string& title, const std::string& text) {
    print(fmt::format("{}: {}\n", title, text));
}

bool Dialogs::ask(const std::string& title, const std::string& question) {
    if (!interactive_) {
        print(fmt::format("{}: {} [y/N] no (not asked: no terminal)\n", title, question));
        return false;
    }
    // One question on the terminal at a time, each with its own answer.
    std::lock_guard lock(dialog_mutex());
    print(fmt::format("{}: {} [y/N] ", title, question));
    std::string answer;
    for (int c; (c = std::fgetc(in_)) != EOF && c != '\n';) answer.push_back(char(c));
    answer = trimmed_lower(answer);
    return answer == "y" || answer == "yes";
}

}  // namespace tw::shell
