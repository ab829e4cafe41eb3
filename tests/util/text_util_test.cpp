#include "util/text_util.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(TextUtil, LossyTextReplacesEachInvalidSequenceOnce) {
    struct Case {
        std::string bytes, lossy;
    } cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC ok \xE2\x82 \xC0", "\xE2\x82\xAC ok \xEF\xBF\xBD \xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three errors
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut short at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
    }
}

TEST(TextUtil, QuotedFormsEscapeAndShowInvalidBytes) {
    EXPECT_EQ(quoted_text("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
    EXPECT_EQ(quoted_text("x\xFF"), "\"x\xEF\xBF\xBD\"");
    EXPECT_EQ(quoted_path_text("/p/x\xFF"), "\"/p/x\\xFF\"");
}

TEST(TextUtil, TrimDropsAsciiBlanksAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  the editor broke \n\n", "the editor broke"},
        {"a \t b", "a \t b"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not a blank
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim(text), trimmed) << quoted_text(text);
}

}  // namespace
}  // namespace tw
