// The real program in window mode with a page attached to its main window, for tests that call
// commands as a page does and look at the answers.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "program.h"
#include "util/env.h"

namespace tw::test {

class Running : public ::testing::Test {
  protected:
    // `changes` as for Program: "NAME=value" sets a variable, "NAME" removes it.
    void start(const std::vector<std::string>& changes = {}) {
        program_ = std::make_unique<Program>(box_, std::vector<std::string>{"--autostart"}, "run",
                                             changes);
        page_ = std::make_unique<Page>(box_.socket());
        ASSERT_TRUE(page_->connected()) << program_->err();
        ASSERT_EQ(page_->attach("main").value("attached", ""), "main") << program_->err();
    }
    void TearDown() override {
        if (HasFailure() && program_) std::cerr << program_->out() << program_->err();
    }
    // Sends one call without waiting; its id.
    int send(const std::string& command, const Json& args = Json::object()) {
        int id = ++next_id_;
        page_->send(Json{{"id", id}, {"cmd", command}, {"args", args}});
        return id;
    }
    // The answer of the call sent with `id`: {"ok": value} or {"err": text}, or null without one.
    Json answer(int id, std::chrono::milliseconds timeout = 20s) {
        for (const Json& m : page_->seen())
            if (m.value("id", -1) == id) return without_id(m);
        auto m = page_->next([&](const Json& j) { return j.value("id", -1) == id; }, timeout);
        return m ? without_id(*m) : Json();
    }
    // One call; {"ok": value} or {"err": text}, or null without an answer.
    Json call(const std::string& command, const Json& args = Json::object(),
              std::chrono::milliseconds timeout = 20s) {
        return answer(send(command, args), timeout);
    }
    // A folder holding `code`, the editor launcher, with this shell script as its body; the
    // change of PATH that makes the program find it first.
    std::string launcher(const std::string& body) {
        std::filesystem::path bin = box_.root() / "bin";
        write_file(bin / "code", "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(bin / "code", std::filesystem::perms::owner_all);
        return "PATH=" + bin.string() + ":" + env::get("PATH").value_or("/usr/bin:/bin");
    }
    // A small source file for the editor to open.
    std::filesystem::path source_file() {
        write_file(box_.root() / "src" / "a.c", "int a;\n");
        return box_.root() / "src" / "a.c";
    }
    static std::string err_text(const Json& answer) {
        return answer.contains("err") ? answer["err"].get<std::string>() : "<no error>";
    }

    Sandbox box_;
    std::unique_ptr<Program> program_;
    std::unique_ptr<Page> page_;
    int next_id_ = 0;

  private:
    static Json without_id(Json m) {
        m.erase("id");
        return m;
    }
};

}  // namespace tw::test
