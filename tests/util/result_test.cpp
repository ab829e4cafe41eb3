/*
 * Follows a value or an Error through Result and Status: returned early by the macro, wrapped by
 * context, read out of a temporary, and printed in the long form. The two digit helpers form a
 * call chain in which the inner call can fail.
 */
#include "util/result.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error("not a digit");
    return c - '0';
}

Result<int> sum_digits(const std::string& s) {
    int total = 0;
    for (char c : s) {
        // A failed digit returns from sum_digits at once with the wrapped error, so for "1x" the
        // running total of 1 is discarded.
        TW_ASSIGN_OR_RETURN(int d, parse_digit(c).context("failed to parse digit"));
        total += d;
    }
    return total;
}

TEST(Result, ValuesAndErrorsPassThroughTheMacros) {
    auto ok = sum_digits("123");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 6);

    auto bad = sum_digits("1x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "failed to parse digit");
    EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"not a digit"});
}

Result<std::vector<std::string>> words() {
    return std::vector<std::string>{"a", "bb", "ccc"};
}

// A range-for over a temporary's value must not read the temporary after it is gone
// (the sanitizer build reports the dangling read this guards against).
TEST(Result, ATemporarysValueOutlivesTheTemporary) {
    std::string joined;
    // Before C++23 a range-for extends the life of the range expression's final result only, not
    // of the Result that words() returns, so a reference into that Result would dangle.
    for (const auto& w : words().value()) joined += w;
    for (const auto& w : *words()) joined += w;
    EXPECT_EQ(joined, "abbcccabbccc");
}

TEST(ErrorForms, LongFormListsCausesAsDocumented) {
    struct Case {
        std::vector<std::string> inner_first;
        std::string expected;
    };
    const Case cases[] = {
        {{"alone"}, "alone"},
        {{"os error", "Failed to read directory"},
         "Failed to read directory\n\nCaused by:\n    os error"},
        {{"root", "middle", "top"}, "top\n\nCaused by:\n    0: middle\n    1: root"},
        {{"line1\nline2", "top"}, "top\n\nCaused by:\n    line1\n    line2"},
        {{"a\nb", "m", "top"}, "top\n\nCaused by:\n    0: m\n    1: a\n       b"},
    };
    for (const auto& c : cases) {
        Error e(c.inner_first.front());
        // Each call wraps what is already there, so the last string becomes the message and the
        // causes print from newest to oldest, numbered once there are two or more.
        for (size_t i = 1; i < c.inner_first.size(); ++i) e.context(c.inner_first[i]);
        EXPECT_EQ(e.long_form(), c.expected);
        EXPECT_EQ(e.message(), c.inner_first.back());
    }
}

TEST(ResultVoid, ContextOnlyWrapsFailures) {
    Status good;
    EXPECT_TRUE(std::move(good).context("outer").ok());
    Status bad = Error("inner");
    auto wrapped = std::move(bad).context("outer");
    EXPECT_EQ(wrapped.error().long_form(), "outer\n\nCaused by:\n    inner");
}

}  // namespace
}  // namespace tw
