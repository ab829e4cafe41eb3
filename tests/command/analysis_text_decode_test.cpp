/*
 * Checks how raw bytes become UTF-8 text: the decoders against a reference table, the choice of
 * encoding by byte order mark, name and fallback, and conversion through the external nkf program.
 * The Nkf fixture points TMPDIR at its own folder and can swap nkf for a shell script, which shows
 * the arguments, the temporary file and the descriptors the child gets. When nkf fails,
 * decode_text_bytes is expected to log once and return the fallback reading. The chosen program
 * outlives a test, so TearDown resets it.
 */
#include "command/analysis/text_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis_test_util.h"
#include "command/analysis/nkf.h"
#include "test_paths.h"
#include "util/json_util.h"

namespace tw::command::analysis {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// Takes two digits at a time, so "93fa" gives the bytes 0x93 and 0xfa. A single digit left at the
// end is dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Expected readings come from Node's TextDecoder (see data/gen_decoder_cases.js).
TEST(TextDecode, DecodersMatchTheReferenceTable) {
    const auto path =
        std::filesystem::path(TWINSCOPE_SOURCE_DIR) / "tests/command/data/decoder_cases.json";
    const Json cases = Json::parse(test::read_file(path));
    // Without this, an empty or cut-off table would pass with little or nothing compared.
    ASSERT_GT(cases.size(), 200u);
    const std::map<std::string, TextEncoding> encodings{
        {"utf-8", TextEncoding::Utf8},       {"shift_jis", TextEncoding::ShiftJis},
        {"euc-jp", TextEncoding::EucJp},     {"utf-16le", TextEncoding::Utf16Le},
        {"utf-16be", TextEncoding::Utf16Be},
    };
    for (const Json& c : cases) {
        const std::string hex = c["bytes"];
        // at() throws on a label missing from the map, so a new encoding in the table fails the
        // test and is not skipped.
        const Decoded d = decode_with(encodings.at(c["encoding"]), from_hex(hex));
        EXPECT_EQ(d.text, c["text"].get<std::string>()) << c["encoding"] << " " << hex;
        EXPECT_EQ(d.had_errors, c["errors"].get<bool>()) << c["encoding"] << " " << hex;
    }
}

// In the last row the mark selects UTF-8 despite the name, so 0x93 and 0xfa, a valid Shift_JIS
// pair, become one replacement character each.
TEST(TextDecode, NamesMarksAndFallbacks) {
    const std::string sjis_nihongo = "\x93\xfa\x96\x7b\x8c\xea";  // 日本語
    const std::string eucjp_nihongo = "\xc6\xfc\xcb\xdc\xb8\xec";
    // The explicit length keeps the zero bytes; from the bare literal the string would end after
    // the first A.
    const std::string utf16le_ab = std::string("A\0B\0", 4);
    struct Case {
        // Some literals below are split before "A" because a hex escape takes in any hex digits
        // that follow: \xBF and A together would be read as one escape.
        std::string bytes, name, expected;
    } cases[] = {
        {"", "utf8", ""},
        {"", "sjis", ""},
        {"", "utf16be", ""},
        {"", "bogus", ""},
        {"\xEF\xBB\xBF"
         "A",
         "sjis", "A"},  // the mark beats the name
        {std::string("\xFF\xFE"
                     "A\0",
                     4),
         "utf8", "A"},
        {std::string("\xFE\xFF\0A", 4), "eucjp", "A"},
        {"\xc3\xa9", "utf-8", "\xc3\xa9"},  // unknown names read UTF-8
        {"\xc3\xa9", "UTF8", "\xc3\xa9"},
        {"\xc3\xa9", "", "\xc3\xa9"},
        {sjis_nihongo, "sjis", "日本語"},
        {sjis_nihongo, "utf8", "日本語"},  // UTF-8 fails, Shift_JIS is next
        {sjis_nihongo, "SJIS", "日本語"},
        {eucjp_nihongo, "eucjp", "日本語"},
        {utf16le_ab, "utf16le", "AB"},
        {"\xFF", "utf8", "\xEF\xBF\xBD"},  // every fallback fails: the first reading stays
        // A mark decides every attempt, so the malformed rest keeps its replacement.
        {"\xEF\xBB\xBF\xFF"
         "A",
         "utf8",
         "\xEF\xBF\xBD"
         "A"},
        {"\xEF\xBB\xBF\x93\xfa", "sjis", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_text_bytes(c.bytes, c.name), c.expected) << c.name << " " << c.bytes;
}

// The nkf tests run with the system's temporary folder pointed at a folder of their own, so
// that a left-over file shows.
class Nkf : public ::testing::Test {
  protected:
    void TearDown() override { set_nkf_program(std::nullopt); }
    bool tmp_is_empty() const { return std::filesystem::is_empty(tmp_.path()); }
    // Writes the body as an executable script and installs it as the program. The path is the same
    // on each call, so a later script replaces the earlier one.
    std::filesystem::path fake_nkf(const std::string& body) {
        auto path = bin_ / "nkf";
        test::write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        set_nkf_program(path);
        return path;
    }

    // Kept apart from bin_, so that scripts and the records they write do not count in
    // tmp_is_empty.
    TempDir tmp_;
    TempDir bin_;
    // Has to follow tmp_, whose path it reads. It is also destroyed first, so TMPDIR is restored
    // before the folder goes away.
    ScopedEnv tmpdir_{"TMPDIR", tmp_.str()};
    LogCapture log_;
};

TEST_F(Nkf, ConvertsShiftJisAndEucJpToUtf8) {
    // The half-width kana are single bytes in Shift_JIS (b6 c5) and pairs led by 8e in EUC-JP;
    // they must come out still half-width.
    const std::string text = "日本語のテキスト、半角ｶﾅも。\n";
    const std::string sjis =
        "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67"
        "\x81\x41\x94\xbc\x8a\x70\xb6\xc5\x82\xe0\x81\x42\n";
    const std::string eucjp =
        "\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xa5\xc6\xa5\xad\xa5\xb9\xa5\xc8"
        "\xa1\xa2\xc8\xbe\xb3\xd1\x8e\xb6\x8e\xc5\xa4\xe2\xa1\xa3\n";
    for (const std::string& bytes : {sjis, eucjp}) {
        auto converted = convert_to_utf8_with_nkf(bytes);
        ASSERT_TRUE(converted.ok()) << converted.error().long_form();
        EXPECT_EQ(*converted, text);
        EXPECT_EQ(decode_text_bytes(bytes, "autonkf"), text);
    }
    EXPECT_TRUE(log_.errors().empty());
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Nkf, PassesItsArgumentsAndAPrivateFile) {
    const auto record = bin_ / "record";
    // The script records its arguments one per line, then the mode and content of the file named
    // by $5, and finally overwrites that file.
    fake_nkf("printf '%s\\n' \"$@\" > '" + record.string() + "'\nstat -c %a \"$5\" >> '" +
             record.string() + "'\ncat \"$5\" >> '" + record.string() +
             "'\nprintf converted > \"$5\"");
    auto converted = convert_to_utf8_with_nkf("raw bytes");
    ASSERT_TRUE(converted.ok()) << converted.error().long_form();
    // The script prints nothing to standard output, so this text can only have been read back from
    // the file.
    EXPECT_EQ(*converted, "converted");
    const std::string recorded = test::read_file(record);
    // -w asks for UTF-8, -x keeps half-width kana, -m0 turns MIME decoding off and --overwrite
    // rewrites the file in place. After these four options the file is $5.
    const std::string prefix = "-w\n-x\n-m0\n--overwrite\n" + tmp_.str() + "/";
    EXPECT_EQ(recorded.substr(0, prefix.size()), prefix) << recorded;
    EXPECT_NE(recorded.find("\n600\nraw bytes"), std::string::npos) << recorded;
    EXPECT_TRUE(tmp_is_empty());
}

// nkf gets its standard streams and nothing else of the process, not even a descriptor opened
// without close-on-exec.
TEST_F(Nkf, GetsNoDescriptorButItsStandardStreams) {
    const auto record = bin_ / "record";
    // The listing's own folder is its descriptor 3.
    fake_nkf("exec ls /proc/self/fd > '" + record.string() + "'");
    // Opened without O_CLOEXEC, so a plain fork and exec would pass it on and the listing would
    // gain a line.
    const int held = ::open(bin_.path().c_str(), O_RDONLY);
    ASSERT_GE(held, 3);
    auto converted = convert_to_utf8_with_nkf("raw bytes");
    ::close(held);
    ASSERT_TRUE(converted.ok()) << converted.error().long_form();
    EXPECT_EQ(test::read_file(record), "0\n1\n2\n3\n");
}

TEST_F(Nkf, FailuresAreLoggedOnceAndTheBytesDecodedAsReceived) {
    const std::string eucjp = "\xc6\xfc\xcb\xdc";  // read as Shift_JIS by the fallback
    // Naming utf8 leads to the same fallback without nkf, which gives the reading to expect when
    // nkf fails.
    const std::string fallback_reading = decode_text_bytes(eucjp, "utf8");
    struct Case {
        const char* what;
        std::string script;  // empty: no program at all
        std::string logged;
    } cases[] = {
        {"exit 1", "exit 1",
         "failed to convert_to_utf8_with_nkf. failed to convert to utf8 using nkf nkf return "
         "non 0"},
        {"killed", "kill -9 $$",
         "failed to convert_to_utf8_with_nkf. failed to convert to utf8 using nkf nkf return "
         "non 0"},
        {"missing", "",
         "failed to convert_to_utf8_with_nkf. failed to convert to utf8 using nkf failed to new "
         "sidecar nkf\n\nCaused by:\n    No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        // A capture for each case, so the comparison below also proves that the case logged
        // exactly one record.
        LogCapture log;
        if (c.script.empty())
            set_nkf_program(bin_ / "missing-nkf");
        else
            fake_nkf(c.script);
        EXPECT_EQ(decode_text_bytes(eucjp, "autonkf"), fallback_reading) << c.what;
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.logged}) << c.what;
        EXPECT_TRUE(tmp_is_empty()) << c.what;
    }
}

TEST_F(Nkf, NoTemporaryFolderFailsBeforeTheConversion) {
    ScopedEnv tmpdir("TMPDIR", (tmp_ / "missing").string());
    auto converted = convert_to_utf8_with_nkf("x");
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().message(), "failed to tempfile::NamedTempFile::new");
    EXPECT_EQ(decode_text_bytes("x", "autonkf"), "x");
    // The direct call above returned its error without logging; the single record comes from
    // decode_text_bytes, and it adds the cause to the message.
    ASSERT_EQ(log_.errors().size(), 1u);
    EXPECT_EQ(log_.errors()[0].rfind(
                  "failed to convert_to_utf8_with_nkf. failed to tempfile::NamedTempFile::new\n\n"
                  "Caused by:\n    ",
                  0),
              0u)
        << log_.errors()[0];
}

}  // namespace
}  // namespace tw::command::analysis
