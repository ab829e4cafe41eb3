// Message boxes and yes/no questions without a window system: a message goes to standard
// error as "title: message"; a question is asked on the terminal when standard input is one,
// otherwise the answer is no, so that nothing is deleted without a person saying yes.
#pragma once

#include <cstdio>
#include <string>

namespace tw::shell {

class Dialogs {
  public:
    Dialogs();
    // For tests: explicit streams and whether `in` counts as a terminal.
    Dialogs(FILE* in, FILE* out, bool interactive)
        : in_(in), out_(out), interactive_(interactive) {}

    void message(const std::string& title, const std::string& text);
    // True only for an answer "y" or "yes" (any case) typed on the terminal.
    bool ask(const std::string& title, const std::string& question);

  private:
    void print(std::string text);

    FILE* in_;
    FILE* out_;  // null: standard error
    bool interactive_;
};

}  // namespace tw::shell
