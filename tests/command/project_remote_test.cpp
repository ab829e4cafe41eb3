#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "command/project/project.h"
#include "database/db_test_util.h"
#include "entities/project.h"
#include "sshd_fixture.h"
#include "test_support.h"

namespace tw::command::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProjectRemoteTest : public test::SshdTest {
  protected:
    Status check(const std::string& remote_path,
                 ProjectSshAuthMethodEnum method = ProjectSshAuthMethodEnum::Password,
                 const std::string& password = "") {
        return check_remote_target_dir("127.0.0.1", sshd().port(), sshd().user(), method,
                                       password.empty() ? sshd().password() : password,
                                       sshd().key_path(), "", remote_path);
    }
    fs::path make_remote_dir(const std::string& name) {
        fs::path p = sshd().remote_root() / name;
        fs::create_directories(p);
        chmod(p.c_str(), 0777);
        return p;
    }
};

// The path reaches the remote shell as one literal word: a folder of exactly that name passes,
// and nothing in a name runs.
TEST_F(ProjectRemoteTest, FolderNamesAreTestedLiterally) {
    fs::path writable = make_remote_dir("w");
    const std::string names[] = {"with space", "it's",        "say \"hi\"", "$HOME",
                                 "`id`",       "back\\slash", "-n"};
    for (const auto& name : names) {
        fs::path dir = make_remote_dir(name);
        auto st = check(dir.string());
        EXPECT_TRUE(st.ok()) << name << ": " << st.error().long_form();
    }
    const std::string pwned = (writable / "pwned").string();
    const std::string attacks[] = {
        (writable / "x'; touch '").string() + pwned + "'; echo '",
        (writable / "$(touch ").string() + pwned + ")",
        (writable / "`touch ").string() + pwned + "`",
    };
    for (const auto& path : attacks) {
        auto st = check(path);
        ASSERT_FALSE(st.ok()) << path;
        EXPECT_EQ(st.error().message(),
                  "cannot access '" + path + "': No such directory. response:[]");
    }
    EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(ProjectRemoteTest, MissingFolderOrFileFails) {
    fs::path file = sshd().remote_root() / "file.txt";
    test::write_file(file, "x");
    for (const auto& path : {file.string(), (sshd().remote_root() / "missing").string()}) {
        auto st = check(path, ProjectSshAuthMethodEnum::PrivateKey);
        ASSERT_FALSE(st.ok()) << path;
        EXPECT_EQ(st.error().message(),
                  "cannot access '" + path + "': No such directory. response:[]");
        EXPECT_TRUE(st.error().causes().empty());
    }
}

TEST_F(ProjectRemoteTest, LoginAndConnectionFailuresSayWhatToCheck) {
    fs::path dir = make_remote_dir("d");
    auto wrong = check(dir.string(), ProjectSshAuthMethodEnum::Password, "wrong password");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(),
              "userauth_password failed. check if username and password is valid");
    EXPECT_EQ(wrong.error().causes().size(), 1u);

    auto bad_key = check_remote_target_dir("127.0.0.1", sshd().port(), sshd().user(),
                                           ProjectSshAuthMethodEnum::PrivateKey, "",
                                           sshd().protected_key_path(), "", dir.string());
    ASSERT_FALSE(bad_key.ok());
    EXPECT_EQ(bad_key.error().message(),
              "userauth_pubkey_file failed. check if username and private key is valid");

    auto with_passphrase = check_remote_target_dir(
        "127.0.0.1", sshd().port(), sshd().user(), ProjectSshAuthMethodEnum::PrivateKey, "",
        sshd().protected_key_path(), sshd().passphrase(), dir.string());
    EXPECT_TRUE(with_passphrase.ok()) << with_passphrase.error().long_form();

    // A changed host key: refused before the login.
    test::write_file(sshd().known_hosts(), "[127.0.0.1]:" + std::to_string(sshd().port()) + " " +
                                               sshd().other_key_line() + "\n");
    auto changed = check(dir.string());
    ASSERT_FALSE(changed.ok());
    EXPECT_NE(changed.error().message().find("does not match"), std::string::npos);
}

TEST(ProjectRemoteNoServer, ClosedPortFailsAtTheConnection) {
    test::TempDir home;
    test::ScopedEnv scoped_home("HOME", home.str());
    auto st = check_remote_target_dir("127.0.0.1", test::free_loopback_port(), "u",
                                      ProjectSshAuthMethodEnum::Password, "p", "", "", "/tmp");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "failed to TcpStream::connect. check if ssh server available.");
}

class ProjectRemoteRegisterTest : public ProjectRemoteTest {
  protected:
    test::CacheDirScope scope_;
};

TEST_F(ProjectRemoteRegisterTest, RemoteFolderIsRegisteredWithASnapshotFolder) {
    auto pool = db::create_sqlite_pool(test::fast_pool_options());
    ASSERT_TRUE(pool.ok()) << pool.error().long_form();
    ASSERT_TRUE(db::run_migrations(*pool).ok());

    fs::path dir = make_remote_dir("project");
    test::write_file(dir / "a.c", "x");
    RegisterProjectRequest r;
    r.name = "remote";
    r.target_type = ProjectTargetTypeEnum::RemoteNotGit;
    r.ssh_host_address = "127.0.0.1";
    r.ssh_port = sshd().port();
    r.ssh_username = sshd().user();
    r.ssh_auth_method = ProjectSshAuthMethodEnum::PrivateKey;
    r.ssh_private_key = sshd().key_path();
    r.ssh_remote_dir_path = dir.string();
    r.original_directory_path = "/local/folder/ignored";
    auto id = register_project(*pool, r);
    ASSERT_TRUE(id.ok()) << id.error().message();

    auto p = entities::project::get_one(*pool, id->get<int64_t>());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->original_directory_path, dir.string());
    EXPECT_EQ(p->directory_path,
              (scope_.cache() / "local-git" / *snapshot_folder_name(dir.string())).string());
    EXPECT_TRUE(p->copy_to_local_git);
    EXPECT_TRUE(p->is_ssh);
    EXPECT_EQ(p->ssh_auth_method, "PrivateKey");
    EXPECT_TRUE(fs::is_directory(p->directory_path));

    // A remote folder that is not there: the check's text after the command's prefix.
    r.ssh_remote_dir_path = (sshd().remote_root() / "gone").string();
    auto missing = register_project(*pool, r);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "cannot access '" + r.ssh_remote_dir_path + "': No such directory. response:[]");
}

}  // namespace
}  // namespace tw::command::project
