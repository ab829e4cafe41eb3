/*
 * Checks how the JSON arguments of a command become C++ values, and the exact text of a refusal.
 * The first half is driven by a table: each row names a kind, whose decoder kind() wraps ArgCodec
 * and turns the result into text with show(), so that values of different types can sit in one
 * table of strings. The second half goes one layer up to decode_args, which looks up keys in an
 * object, decodes them and puts the key and command names in front of the first refusal. The last
 * test covers the text for an unknown command.
 */
#include "lib/command_args.h"

#include <array>
#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace tw::lib {

enum class Shade { Light, Dark };
// A specialization has to stand in a namespace that encloses its primary template, which the
// unnamed namespace below does not, so this one comes before it.
template <>
struct EnumNames<Shade> {
    // The two arrays are paired by position: names[1] is the text of values[1]. The order of the
    // names is also the order in which a refusal lists them, as in expected one of Light, Dark.
    static constexpr std::array<std::string_view, 2> names{"Light", "Dark"};
    static constexpr std::array<Shade, 2> values{Shade::Light, Shade::Dark};
};

namespace {

std::string show(const std::string& s) {
    return s;
}
// A plain overload is preferred to the integral template below, which would accept bool too and
// print 1 for true.
std::string show(bool b) {
    return b ? "true" : "false";
}
std::string show(Shade s) {
    return s == Shade::Light ? "Light" : "Dark";
}
// One template serves the signed and unsigned widths. std::to_string has an overload for 64-bit
// unsigned values, so 18446744073709551615 is printed in full and not as -1.
template <class I>
requires std::is_integral_v<I> std::string show(I n) {
    return std::to_string(n);
}
// A decoded null prints as absent, which sets it apart from values such as 0 or false.
template <class T>
std::string show(const std::optional<T>& v) {
    return v ? show(*v) : "absent";
}
template <class T>
std::string show(const std::vector<T>& v) {
    std::string out = "[";
    for (const auto& x : v) {
        // The opening bracket alone has size 1, so the first element gets no comma. For 3 and 1
        // the text grows from [ to [3, whose size of 2 brings the comma, and ends as [3,1].
        if (out.size() > 1) out += ',';
        out += show(x);
    }
    return out + "]";
}

using Decode = std::function<Result<std::string>(const Json&)>;
// Hides the type T behind one function signature. A refusal is passed on unchanged, because the
// table compares its reason word for word.
template <class T>
Decode kind() {
    return [](const Json& v) -> Result<std::string> {
        auto r = ArgCodec<T>::decode(v);
        if (!r.ok()) return r.error();
        return show(*r);
    };
}

// Built once, on the first call. The keys are the kind names used in the table rows; the lookup
// goes through at(), which throws for an unknown name, so a misspelt row fails instead of being
// skipped.
const std::map<std::string, Decode>& kinds() {
    static const std::map<std::string, Decode> k = {
        {"text", kind<std::string>()},
        {"bool", kind<bool>()},
        {"i32", kind<int32_t>()},
        {"u32", kind<uint32_t>()},
        {"u64", kind<uint64_t>()},
        {"i64", kind<int64_t>()},
        {"opt i64", kind<std::optional<int64_t>>()},
        {"opt u32", kind<std::optional<uint32_t>>()},
        {"opt bool", kind<std::optional<bool>>()},
        {"list i64", kind<std::vector<int64_t>>()},
        {"list i32", kind<std::vector<int32_t>>()},
        {"list text", kind<std::vector<std::string>>()},
        {"enum", kind<Shade>()},
    };
    return k;
}

// One row of the table. One of the last two fields is set and the other is null; accepted is the
// one that decides which outcome is expected.
struct Case {
    const char* kind;
    const char* json;
    const char* accepted;  // the decoded value, or null when refused
    const char* reason;    // the refusal's reason when refused
};

// Each kind's accepted values and the reasons it gives for those it refuses.
const Case kCases[] = {
    {"text", R"("abc")", "abc", nullptr},
    {"text", R"(" padded ")", " padded ", nullptr},
    {"text", "null", nullptr, "invalid type: null, expected a string"},
    {"text", "5", nullptr, "invalid type: integer `5`, expected a string"},
    {"text", "[]", nullptr, "invalid type: sequence, expected a string"},
    {"bool", "true", "true", nullptr},
    {"bool", "false", "false", nullptr},
    {"bool", "1", nullptr, "invalid type: integer `1`, expected a boolean"},
    {"bool", R"("true")", nullptr, R"(invalid type: string "true", expected a boolean)"},
    {"bool", "null", nullptr, "invalid type: null, expected a boolean"},
    {"i32", "-2147483648", "-2147483648", nullptr},
    {"i32", "2147483647", "2147483647", nullptr},
    {"i32", "2147483648", nullptr,
     "invalid value: integer `2147483648`, expected a signed 32-bit integer"},
    {"i32", "-2147483649", nullptr,
     "invalid value: integer `-2147483649`, expected a signed 32-bit integer"},
    {"i32", "1.5", nullptr, "invalid type: floating point `1.5`, expected a signed 32-bit integer"},
    {"i32", "2.0", nullptr, "invalid type: floating point `2.0`, expected a signed 32-bit integer"},
    {"i32", "1e3", nullptr,
     "invalid type: floating point `1000.0`, expected a signed 32-bit integer"},
    {"i32", R"("5")", nullptr, R"(invalid type: string "5", expected a signed 32-bit integer)"},
    {"u32", "0", "0", nullptr},
    {"u32", "65536", "65536", nullptr},
    {"u32", "4294967295", "4294967295", nullptr},
    {"u32", "4294967296", nullptr,
     "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
    {"u32", "-1", nullptr, "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
    {"u64", "18446744073709551615", "18446744073709551615", nullptr},
    {"u64", "-1", nullptr, "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
    {"u64", "2.0", nullptr,
     "invalid type: floating point `2.0`, expected an unsigned 64-bit integer"},
    {"u64", "true", nullptr, "invalid type: boolean `true`, expected an unsigned 64-bit integer"},
    {"i64", "-9223372036854775808", "-9223372036854775808", nullptr},
    {"i64", "9223372036854775807", "9223372036854775807", nullptr},
    {"i64", "9223372036854775808", nullptr,
     "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
    {"i64", "5.0", nullptr, "invalid type: floating point `5.0`, expected a signed 64-bit integer"},
    {"i64", "null", nullptr, "invalid type: null, expected a signed 64-bit integer"},
    {"i64", "{}", nullptr, "invalid type: map, expected a signed 64-bit integer"},
    {"opt i64", "null", "absent", nullptr},
    {"opt i64", "-7", "-7", nullptr},
    {"opt i64", R"("7")", nullptr, R"(invalid type: string "7", expected a signed 64-bit integer)"},
    {"opt u32", "2.0", nullptr,
     "invalid type: floating point `2.0`, expected an unsigned 32-bit integer"},
    {"opt bool", "null", "absent", nullptr},
    {"opt bool", "0", nullptr, "invalid type: integer `0`, expected a boolean"},
    {"list i64", "[]", "[]", nullptr},
    {"list i64", "[3,1]", "[3,1]", nullptr},
    {"list i64", R"([1,"2"])", nullptr,
     R"(invalid type: string "2", expected a signed 64-bit integer at index 1)"},
    {"list i64", "5", nullptr, "invalid type: integer `5`, expected a sequence"},
    {"list i64", "null", nullptr, "invalid type: null, expected a sequence"},
    {"list i32", "[2147483648]", nullptr,
     "invalid value: integer `2147483648`, expected a signed 32-bit integer at index 0"},
    {"list text", R"(["*.log","build/"])", "[*.log,build/]", nullptr},
    {"enum", R"("Dark")", "Dark", nullptr},
    {"enum", R"({"Light":null})", "Light", nullptr},
    {"enum", R"("dark")", nullptr, "unknown variant `dark`, expected one of `Light`, `Dark`"},
    {"enum", R"("Dark ")", nullptr, "unknown variant `Dark `, expected one of `Light`, `Dark`"},
    {"enum", "1", nullptr, "invalid type: integer `1`, expected one of `Light`, `Dark`"},
};

// The rows separate two refusals. A whole number outside the range is an invalid value: i32 takes
// 2147483647 and refuses 2147483648. A number written as floating point is an invalid type even
// when it is whole, as 2.0 or 1e3, the latter quoted as 1000.0. An optional accepts null and
// otherwise refuses with the words of its inner kind. A list adds the zero-based position of the
// bad element, so [1,"2"] fails at index 1.
TEST(ArgumentKinds, AcceptAndRefuseByTheTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.json);
        auto result = kinds().at(c.kind)(Json::parse(c.json));
        // The asserts come first because reading the value of a refused result, or the error of an
        // accepted one, has no meaning; they end the test before that happens.
        if (c.accepted) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(*result, c.accepted);
        } else {
            ASSERT_FALSE(result.ok()) << "accepted as " << *result;
            EXPECT_EQ(result.error().message(), c.reason);
        }
    }
}

TEST(ArgumentDecoding, RefusalsNameTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* arguments;
        const char* error;
    } cases[] = {
        {"{}",
         "invalid args `id` for command `get_project`: command get_project missing required key "
         "id"},
        {R"({"id":"5"})",
         R"(invalid args `id` for command `get_project`: invalid type: string "5", expected a signed 64-bit integer)"},
        {R"({"id":null})",
         "invalid args `id` for command `get_project`: invalid type: null, expected a signed "
         "64-bit integer"},
        {R"({"id":5.0})",
         "invalid args `id` for command `get_project`: invalid type: floating point `5.0`, "
         "expected a signed 64-bit integer"},
        {"[]",
         "invalid args `id` for command `get_project`: command get_project missing required key "
         "id"},
    };
    for (const auto& c : cases) {
        // A null under the key is a wrong type, whereas an absent key is reported as missing. An
        // argument document that is not an object, here an empty array, is answered as if the key
        // were missing.
        auto decoded = decode_args("get_project", Json::parse(c.arguments), Arg<int64_t>{"id"});
        ASSERT_FALSE(decoded.ok()) << c.arguments;
        EXPECT_EQ(decoded.error().message(), c.error);
    }
}

TEST(ArgumentDecoding, StopsAtTheFirstRefusedArgumentInOrder) {
    // `port` is wrong and `username` after it is missing: only `port` is named.
    auto decoded =
        decode_args("wt_get_sftp_readdir", Json{{"host", "h"}, {"port", "22"}},
                    Arg<std::string>{"host"}, Arg<uint32_t>{"port"}, Arg<std::string>{"username"});
    ASSERT_FALSE(decoded.ok());
    // The host argument decodes, port is refused as a string, and username is not looked at;
    // otherwise its missing key would show up in the text.
    EXPECT_EQ(
        decoded.error().message(),
        R"(invalid args `port` for command `wt_get_sftp_readdir`: invalid type: string "22", expected an unsigned 32-bit integer)");
}

TEST(ArgumentDecoding, OptionalsMayBeMissingOrNullAndOtherKeysAreIgnored) {
    // The two optionals take different routes to the same result: noCheckCommit has no key at all,
    // retroSpanDays has a null.
    auto decoded =
        decode_args("start_project_analysis",
                    Json{{"projectId", 3}, {"retroSpanDays", nullptr}, {"unrelated", "x"}},
                    Arg<int64_t>{"projectId"}, Arg<std::optional<bool>>{"noCheckCommit"},
                    Arg<std::optional<uint32_t>>{"retroSpanDays"});
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // The values come back in the order of the Arg list, so the names here must follow that order
    // and not the order of the JSON keys.
    auto [project_id, no_check_commit, retro_span_days] = *decoded;
    EXPECT_EQ(project_id, 3);
    EXPECT_FALSE(no_check_commit.has_value());
    EXPECT_FALSE(retro_span_days.has_value());

    // Being optional excuses absence and null, not a wrong type: digits inside a string are still
    // refused. Only the start of the text is compared here, since the table already covers the
    // reasons.
    auto refused =
        decode_args("start_project_analysis", Json{{"projectId", 3}, {"retroSpanDays", "9999999"}},
                    Arg<int64_t>{"projectId"}, Arg<std::optional<uint32_t>>{"retroSpanDays"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind(
                  "invalid args `retroSpanDays` for command `start_project_analysis`: ", 0),
              0u);
}

TEST(ArgumentDecoding, UnknownCommandText) {
    // The name is quoted as received, neither trimmed nor changed in case. Its trailing space and
    // the one before not found give two spaces in a row.
    EXPECT_EQ(command_not_found_text("Get_projects "), "command Get_projects  not found");
}

}  // namespace
}  // namespace tw::lib
