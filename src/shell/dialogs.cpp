#include "shell/dialogs.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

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

Dialogs::Dialogs() : in_(stdin), out_(stderr), interactive_(isatty(STDIN_FILENO) == 1) {}

void Dialogs::message(const std::string& title, const std::string& text) {
    std::lock_guard lock(dialog_mutex());
    std::fprintf(out_, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(out_);
}

bool Dialogs::ask(const std::string& title, const std::string& question) {
    std::lock_guard lock(dialog_mutex());
    if (!interactive_) {
        std::fprintf(out_, "%s: %s [y/N] no (not asked: no terminal)\n", title.c_str(),
                     question.c_str());
        std::fflush(out_);
        return false;
    }
    std::fprintf(out_, "%s: %s [y/N] ", title.c_str(), question.c_str());
    std::fflush(out_);
    std::string answer;
    for (int c; (c = std::fgetc(in_)) != EOF && c != '\n';) answer.push_back(char(c));
    answer = trimmed_lower(answer);
    return answer == "y" || answer == "yes";
}

}  // namespace tw::shell
