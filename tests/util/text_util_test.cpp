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

// Between the quotes: the path form escapes both quote characters and writes each byte that is
// not valid UTF-8 as \u{..}; the text form escapes only the double quote and shows invalid bytes
// as U+FFFD. Both write what cannot be seen (controls, format characters, separators other than
// the space, private use, unassigned) as \u{..}.
TEST(TextUtil, QuotedFormsEscapeQuotesAndWhatIsNotPrintable) {
    struct Case {
        std::string raw, path, text;
    } cases[] = {
        {"/p/plain name", "/p/plain name", "/p/plain name"},
        {"it's \"q\"", "it\\'s \\\"q\\\"", "it's \\\"q\\\""},
        {"C:\\w", "C:\\\\w", "C:\\\\w"},
        {std::string("\t\r\n\0", 4), "\\t\\r\\n\\0", "\\t\\r\\n\\0"},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}", "\\u{1}\\u{1f}\\u{7f}"},
        {"a\xC2\x85/", "a\\u{85}/", "a\\u{85}/"},                          // next line (Cc)
        {"\xC2\xA0\xE3\x80\x80", "\\u{a0}\\u{3000}", "\\u{a0}\\u{3000}"},  // spaces but " " (Zs)
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}", "\\u{2028}\\u{2029}"},  // Zl, Zp
        {"\xC2\xAD\xE2\x80\x8B\xE2\x80\xAE\xEF\xBB\xBF", "\\u{ad}\\u{200b}\\u{202e}\\u{feff}",
         "\\u{ad}\\u{200b}\\u{202e}\\u{feff}"},  // format (Cf)
        {"\xEE\x80\x80\xF3\xB0\x80\x80", "\\u{e000}\\u{f0000}", "\\u{e000}\\u{f0000}"},  // Co
        {"\xCD\xB8\xEF\xB7\x90\xF4\x8F\xBF\xBF", "\\u{378}\\u{fdd0}\\u{10ffff}",
         "\\u{378}\\u{fdd0}\\u{10ffff}"},  // unassigned and noncharacters (Cn)
        {"caf\xC3\xA9 e\xCC\x81 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC3\xBF",
         "caf\xC3\xA9 e\xCC\x81 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC3\xBF",
         "caf\xC3\xA9 e\xCC\x81 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC3\xBF"},  // printable
        {"/p/x\xFF", "/p/x\\u{ff}", "/p/x\xEF\xBF\xBD"},
        {"\xE2\x82/\xED\xA0\x80", "\\u{e2}\\u{82}/\\u{ed}\\u{a0}\\u{80}",
         "\xEF\xBF\xBD/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short; a surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_path_text(c.raw), "\"" + c.path + "\"") << c.path;
        EXPECT_EQ(quoted_text(c.raw), "\"" + c.text + "\"") << c.text;
    }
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
