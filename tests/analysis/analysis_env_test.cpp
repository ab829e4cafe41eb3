/*
 * Checks how a launch's arguments and seven environment variables merge into one settings record,
 * and how that record prints. The tests first clear the variables through a guard, so that the
 * shell running them cannot change the outcome, then set their own overrides and build the record
 * from the same ordinary arguments. An override has three outcomes here: absent, where the
 * argument or a default holds; accepted, where it replaces that value; and malformed, where the
 * whole build fails with a text naming the variable.
 */
#include "analysis/analysis_env.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tw::analysis {
namespace {

using test::ScopedEnv;

AnalysisArgs ordinary_args() {
    AnalysisArgs a;
    a.analysis_id = "r1";
    a.target = R"(C:\work\proj)";  // a backslash is a name byte here, kept as it is
    a.cli_output_dir_path = R"(C:\out)";
    a.char_encoding = "utf8";
    a.cpd_notification_max_cnt = 2000;
    return a;
}

// Every override variable cleared for the test's duration.
struct CleanEnv {
    // Members are constructed before the constructor's body runs, so the guards are in place
    // before the body unsets the variables.
    ScopedEnv vars[7] = {
        ScopedEnv(kCpdNotificationThresholdVar), ScopedEnv(kInitialCpdNotificationThresholdVar),
        ScopedEnv(kCpdNotificationMaxCntVar),    ScopedEnv(kOneSideModNotificationThresholdVar),
        ScopedEnv(kExperimentalLangsVar),        ScopedEnv(kDisablePastAnalysisVar),
        ScopedEnv(kDetectSuperEvilVar),
    };
    CleanEnv() {
        for (const char* name :
             {kCpdNotificationThresholdVar, kInitialCpdNotificationThresholdVar,
              kCpdNotificationMaxCntVar, kOneSideModNotificationThresholdVar, kExperimentalLangsVar,
              kDisablePastAnalysisVar, kDetectSuperEvilVar})
            env::unset(name);
    }
};

TEST(AnalysisEnvBuild, WithoutOverridesTheRunsArgumentsHold) {
    CleanEnv clean;
    auto env = build_analysis_env(ordinary_args());
    ASSERT_TRUE(env.ok()) << env.error().message();
    // ordinary_args() sets none of the thresholds nor the size limit, so 22, 20 and 1000 are
    // defaults; the count of 2000 is the argument's own.
    EXPECT_EQ(env->cpd_notification_threshold, 22.0f);
    EXPECT_EQ(env->initial_cpd_notification_threshold, 22.0f);
    EXPECT_EQ(env->cpd_notification_max_cnt, 2000u);
    EXPECT_EQ(env->one_side_mod_notification_threshold, 20.0f);
    EXPECT_EQ(env->total_filesize_limit, 1000.0f);
    EXPECT_EQ(env->experimental_langs, "");
    EXPECT_EQ(env->disable_past_analysis, "");
    EXPECT_EQ(env->detect_super_evil, "");
    EXPECT_EQ(env->target, R"(C:\work\proj)");
    EXPECT_EQ(env->cli_output_dir_path, R"(C:\out)");
}

// A leading plus sign and leading zeros pass, while spaces, fractions and exponents do not. The
// upper edge is 4294967295, which is 2^32 - 1; one more is refused and not clamped. A variable set
// to the empty text is refused too, unlike one that is not set.
TEST(AnalysisEnvBuild, NumericOverridesAcceptUnsigned32BitDecimalsOnly) {
    struct Case {
        std::string value;
        std::optional<uint32_t> max_cnt;  // nothing: the launch is refused
    } cases[] = {
        {"50", 50},
        {"+50", 50},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"22.5", std::nullopt},
        {"1e3", std::nullopt},
        {"++5", std::nullopt},
        {"\xff\xfe", 2000},  // not UTF-8: counts as not set
    };
    CleanEnv clean;
    for (const auto& c : cases) {
        // The new value replaces the last row's, so rows need no clearing between them.
        env::set(kCpdNotificationMaxCntVar, c.value);
        auto env = build_analysis_env(ordinary_args());
        if (c.max_cnt) {
            ASSERT_TRUE(env.ok()) << c.value << ": " << env.error().message();
            // For the row that is not UTF-8 the expected 2000 is the count from ordinary_args(),
            // which shows that the override was ignored.
            EXPECT_EQ(env->cpd_notification_max_cnt, *c.max_cnt) << c.value;
        } else {
            ASSERT_FALSE(env.ok()) << c.value;
            EXPECT_NE(env.error().message().find("CPD_NOTIFICATION_MAX_CNT"), std::string::npos);
        }
    }
}

TEST(AnalysisEnvBuild, EachVariableFeedsItsOwnField) {
    CleanEnv clean;
    // The four numbers differ from one another and from the defaults, so two variables swapped
    // between fields would show up below.
    env::set(kCpdNotificationThresholdVar, "30");
    env::set(kInitialCpdNotificationThresholdVar, "+31");
    env::set(kCpdNotificationMaxCntVar, "32");
    env::set(kOneSideModNotificationThresholdVar, "33");
    env::set(kExperimentalLangsVar, "rust,zig");
    env::set(kDisablePastAnalysisVar, "1");
    env::set(kDetectSuperEvilVar, "\xff");  // not UTF-8: the empty text
    auto env = build_analysis_env(ordinary_args());
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->cpd_notification_threshold, 30.0f);
    EXPECT_EQ(env->initial_cpd_notification_threshold, 31.0f);
    EXPECT_EQ(env->cpd_notification_max_cnt, 32u);
    EXPECT_EQ(env->one_side_mod_notification_threshold, 33.0f);
    EXPECT_EQ(env->experimental_langs, "rust,zig");
    EXPECT_EQ(env->disable_past_analysis, "1");
    EXPECT_EQ(env->detect_super_evil, "");

    // Read again at every launch; a bad threshold names its own variable.
    env::set(kOneSideModNotificationThresholdVar, "20.0");
    // The other six variables still hold acceptable values, so a single bad one is enough to
    // refuse the launch.
    auto refused = build_analysis_env(ordinary_args());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "environment variable ONE_SIDE_MOD_NOTIFICATION_THRESHOLD must be an unsigned "
              "32-bit whole number, not \"20.0\"");
}

TEST(AnalysisEnvBuild, DebugFormListsTheFieldsInOrder) {
    CleanEnv clean;
    AnalysisArgs a = ordinary_args();
    a.target = "/work/\"proj\"";
    AnalysisEnv env = *build_analysis_env(a);
    // After C++ unescaping, the expected text shows the folder C:\out with its backslash doubled
    // and the quotes in the target with a backslash before them. Floats keep a fraction (1000.0)
    // where counts have none (2000).
    EXPECT_EQ(debug_form(env),
              "AnalysisEnv { db_project_id: 0, db_history_id: 0, is_cli: false, "
              "cli_output_dir_path: \"C:\\\\out\", original_target_path: \"\", "
              "target: \"/work/\\\"proj\\\"\", outdir: \"\", indir: \"\", logfile: \"\", "
              "total_filesize_limit: 1000.0, cpd_notification_threshold: 22.0, "
              "initial_cpd_notification_threshold: 22.0, cpd_notification_max_cnt: 2000, "
              "one_side_mod_notification_threshold: 20.0, default_scanignore_path: \"\", "
              "char_encoding: \"utf8\", force_reset_indexed_db: 0, no_check_commit: false, "
              "experimental_langs: \"\", disable_past_analysis: \"\", detect_super_evil: \"\", "
              "days_to_retro: 0, cnt_to_retro: 0, retro_span_days: 0, target_commit_hash: \"\", "
              "target_commit_branch: \"\", disable_one_side_mod: false }");
}

}  // namespace
}  // namespace tw::analysis
