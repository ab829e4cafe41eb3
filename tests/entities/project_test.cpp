/*
 * Checks that projects are stored, listed, updated and looked up correctly, and how their values
 * appear as JSON, debug text and enum texts. Most tests create a project from one filled-in sample
 * and read it back with get_one, so they compare what the database really holds. Two flags are
 * derived from the target type at creation, and three SSH secrets are encrypted on the way in.
 * They stay encrypted in the row that is read, so a caller that needs the plain text decrypts it.
 */
#include <gtest/gtest.h>

#include "entities/entity_test_util.h"
#include "entities/project.h"
#include "util/enc_util.h"

namespace tw::entities {
namespace {

using test::MigratedDb;
constexpr auto at = test::local_time;

// The SSH fields are filled for each target type, so is_ssh can be seen to follow from the type
// and not from the presence of a host. The two paths differ, so a mix-up between them would show.
NewProject sample(ProjectTargetTypeEnum target, const std::string& path = "/src/p") {
    NewProject p;
    p.name = "p";
    p.original_directory_path = path;
    p.directory_path = "/cache/local-git/p";
    p.encoding = ProjectEncodingEnum::Utf16LE;
    p.languages = "cf,csharp";
    p.target_type = target;
    p.ssh_host_address = "host";
    p.ssh_port = 2222;
    p.ssh_username = "me";
    p.ssh_auth_method = ProjectSshAuthMethodEnum::PrivateKey;
    p.ssh_password = "pw";
    p.ssh_private_key = "/home/me/.ssh/id";
    // Left empty on purpose, to cover the encryption of an empty text.
    p.ssh_private_key_password = "";
    return p;
}

class ProjectTest : public MigratedDb {};

TEST_F(ProjectTest, EmptyTableListsNothingAndLooksUpNothing) {
    EXPECT_TRUE(project::get_all(*pool_).value().empty());
    // Two ways to find nothing: a look-up by id fails with an error, while one by path succeeds
    // with an empty value.
    auto one = project::get_one(*pool_, 1);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().message(),
              "no rows returned by a query that expected to return at least one row");
    EXPECT_FALSE(project::get_by_original_directory_path(*pool_, "/x").value().has_value());
}

TEST_F(ProjectTest, CreateDerivesFlagsFromTheTargetAndStoresTexts) {
    struct Case {
        ProjectTargetTypeEnum target;
        bool copy;
        bool ssh;
        const char* text;
    };
    // NewProject gets no flags from the sample; create works them out. Git needs neither, NotGit
    // is copied to a local git, and RemoteNotGit is copied and reached over SSH.
    for (const Case& c : {Case{ProjectTargetTypeEnum::Git, false, false, "Git"},
                          Case{ProjectTargetTypeEnum::NotGit, true, false, "NotGit"},
                          Case{ProjectTargetTypeEnum::RemoteNotGit, true, true, "RemoteNotGit"}}) {
        FixedClock clock(at(2024, 5, 1, 10, 0, 0));
        // All three rows share the path "/src/p", which create allows.
        auto id = project::create(*pool_, sample(c.target), clock);
        ASSERT_TRUE(id.ok()) << id.error().long_form();
        Project p = project::get_one(*pool_, *id).value();
        EXPECT_EQ(p.id, *id);
        EXPECT_EQ(p.copy_to_local_git, c.copy) << c.text;
        EXPECT_EQ(p.is_ssh, c.ssh) << c.text;
        EXPECT_EQ(p.target_type, c.text);
        EXPECT_EQ(p.encoding, "utf16le");
        EXPECT_EQ(p.ssh_auth_method, "PrivateKey");
        EXPECT_EQ(p.ssh_port, 2222u);
        EXPECT_EQ(p.created_at, "2024-05-01 10:00:00");
        EXPECT_EQ(p.updated_at, p.created_at);
        // The secrets are stored encrypted and decrypt back, the empty one included.
        EXPECT_NE(p.ssh_password, "pw");
        EXPECT_EQ(enc_util::aes256_dec_hex_str_to_str(p.ssh_password).value(), "pw");
        EXPECT_EQ(enc_util::aes256_dec_hex_str_to_str(p.ssh_private_key).value(),
                  "/home/me/.ssh/id");
        // An empty secret is not stored as an empty text, so the length of the column does not
        // show that none was given.
        EXPECT_EQ(p.ssh_private_key_password.size(), 114u);
        EXPECT_EQ(enc_util::aes256_dec_hex_str_to_str(p.ssh_private_key_password).value(), "");
    }
    auto all = project::get_all(*pool_).value();
    ASSERT_EQ(all.size(), 3u);
    // The list is in ascending order of id.
    EXPECT_LT(all[0].id, all[1].id);
}

TEST_F(ProjectTest, UpdateChangesOnlyNameEncodingLanguagesAndUpdatedAt) {
    FixedClock clock(at(2024, 5, 1, 10, 0, 0));
    int64_t id = project::create(*pool_, sample(ProjectTargetTypeEnum::NotGit), clock).value();
    Project before = project::get_one(*pool_, id).value();
    // 61'000 ms is one minute and one second, so updated_at goes from 10:00:00 to 10:01:01 while
    // created_at stays.
    clock.advance(std::chrono::milliseconds(61'000));
    ASSERT_TRUE(
        project::update(*pool_, id, "renamed", ProjectEncodingEnum::Sjis, "java", clock).ok());
    Project after = project::get_one(*pool_, id).value();
    EXPECT_EQ(after.name, "renamed");
    EXPECT_EQ(after.encoding, "sjis");
    EXPECT_EQ(after.languages, "java");
    EXPECT_EQ(after.updated_at, "2024-05-01 10:01:01");
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_EQ(after.directory_path, before.directory_path);
    // The encrypted text is the very same as before, so an update leaves the secret's column
    // alone.
    EXPECT_EQ(after.ssh_password, before.ssh_password);
    // An unknown id changes nothing and is not reported as an error.
    EXPECT_TRUE(project::update(*pool_, 999, "x", ProjectEncodingEnum::Utf8, "", clock).ok());
}

TEST_F(ProjectTest, LookUpByOriginalPathIsExact) {
    ASSERT_TRUE(project::create(*pool_, sample(ProjectTargetTypeEnum::Git, "/src/Proj")).ok());
    ASSERT_TRUE(project::create(*pool_, sample(ProjectTargetTypeEnum::Git, "/src/Proj")).ok());
    auto found = project::get_by_original_directory_path(*pool_, "/src/Proj").value();
    ASSERT_TRUE(found.has_value());
    // Both rows match, and the first one created is returned. Its id is 1 because the test starts
    // with an empty table.
    EXPECT_EQ(found->id, 1);
    // Near misses: another case, a trailing slash and a mere beginning of the path.
    for (const char* other : {"/src/proj", "/src/Proj/", "/src/Pro"})
        EXPECT_FALSE(project::get_by_original_directory_path(*pool_, other).value()) << other;
}

TEST_F(ProjectTest, JsonHasEveryFieldWithTheStoredTexts) {
    int64_t id = project::create(*pool_, sample(ProjectTargetTypeEnum::RemoteNotGit)).value();
    Project p = project::get_one(*pool_, id).value();
    Json j = p.to_json();
    ASSERT_EQ(j.size(), 18u);
    EXPECT_EQ(j["encoding"], "utf16le");
    EXPECT_EQ(j["is_ssh"], true);
    EXPECT_EQ(j["ssh_port"], 2222);
    // JSON carries the encrypted text, not the plain password.
    EXPECT_EQ(j["ssh_password"], p.ssh_password);
    std::string text = dump_json(j);
    // In the dumped text "copy_to_local_git" is ahead of "created_at", although the debug text
    // below has them the other way round.
    EXPECT_LT(text.find("\"copy_to_local_git\""), text.find("\"created_at\""));
    // The closing quote is part of the search, otherwise the shorter name would also be found
    // inside the longer one.
    EXPECT_LT(text.find("\"ssh_private_key\""), text.find("\"ssh_private_key_password\""));
}

// Every field in order, each as its name and its stored value; the secrets as stored, encrypted.
TEST_F(ProjectTest, DebugTextWritesEveryFieldAsStored) {
    int64_t id = project::create(*pool_, sample(ProjectTargetTypeEnum::RemoteNotGit)).value();
    Project p = project::get_one(*pool_, id).value();
    std::string d = p.debug_string();
    const std::string fields[] = {"id",
                                  "created_at",
                                  "updated_at",
                                  "name",
                                  "copy_to_local_git",
                                  "original_directory_path",
                                  "directory_path",
                                  "encoding",
                                  "languages",
                                  "target_type",
                                  "is_ssh",
                                  "ssh_host_address",
                                  "ssh_port",
                                  "ssh_username",
                                  "ssh_auth_method",
                                  "ssh_password",
                                  "ssh_private_key",
                                  "ssh_private_key_password"};
    // A position in the text; inside this test it hides the at() time helper declared above.
    size_t at = 0;
    for (const std::string& field : fields) {
        // The comma before and the colon after make the match a whole name: "name" is not found in
        // "ssh_username", nor "ssh_private_key" in "ssh_private_key_password".
        size_t found = d.find(", " + field + ": ", at);
        // The first field follows the opening brace instead of a comma, so it needs its own
        // pattern.
        if (field == "id") found = d.find("Project { id: ", at);
        ASSERT_NE(found, std::string::npos) << field << " in order in " << d;
        // The next search starts behind this match, so a field that is out of order is not found
        // and fails the test.
        at = found + 1;
    }
    EXPECT_NE(
        d.find("ssh_password: \"" + p.ssh_password + "\", ssh_private_key: \"" + p.ssh_private_key +
               "\", ssh_private_key_password: \"" + p.ssh_private_key_password + "\" }"),
        std::string::npos)
        << d;
    // The quotes limit the search to a complete value, since the letters pw alone could occur
    // elsewhere.
    EXPECT_EQ(d.find("\"pw\""), std::string::npos) << d;
}

TEST(ProjectEnums, TextFormsAndDecoding) {
    // An encoding has two spellings, lower case in the database and the enumerator's own name in
    // JSON; the target type's database text is the plain name.
    EXPECT_EQ(to_db_text(ProjectEncodingEnum::Utf16BE), "utf16be");
    EXPECT_EQ(to_json_text(ProjectEncodingEnum::Utf16BE), "Utf16BE");
    EXPECT_EQ(to_db_text(ProjectTargetTypeEnum::RemoteNotGit), "RemoteNotGit");
    EXPECT_EQ(ssh_auth_method_from_db_text("PrivateKey").value(),
              ProjectSshAuthMethodEnum::PrivateKey);
    // The database text must match in full and in case, and the error repeats the rejected text in
    // brackets, even when it is empty.
    EXPECT_EQ(ssh_auth_method_from_db_text("password").error().message(),
              "no match with any enum.[password]");
    EXPECT_EQ(ssh_auth_method_from_db_text("").error().message(), "no match with any enum.[]");
    EXPECT_EQ(encoding_from_json(Json("Autonkf")).value(), ProjectEncodingEnum::Autonkf);
    // "utf8" is the database spelling, so JSON rejects it. The message quotes both the given value
    // and the accepted "Utf8".
    auto lower = encoding_from_json(Json("utf8"));
    ASSERT_FALSE(lower.ok());
    EXPECT_NE(lower.error().message().find("`utf8`"), std::string::npos);
    EXPECT_NE(lower.error().message().find("`Utf8`"), std::string::npos);
    // A number or null in place of a string comes back as an error value, like an unknown name.
    EXPECT_FALSE(target_type_from_json(Json(1)).ok());
    EXPECT_FALSE(ssh_auth_method_from_json(Json(nullptr)).ok());
    EXPECT_EQ(target_type_from_json(Json("NotGit")).value(), ProjectTargetTypeEnum::NotGit);
}

}  // namespace
}  // namespace tw::entities
