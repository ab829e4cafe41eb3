// The project record (one row of `projects`), the enumerations that describe its target, SSH
// login method and encoding with their database and JSON texts, and one operation per statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_pool.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::entities {

enum class ProjectTargetTypeEnum { Git, NotGit, RemoteNotGit };
enum class ProjectSshAuthMethodEnum { Password, PrivateKey };
enum class ProjectEncodingEnum { Utf8, Sjis, Eucjp, Utf16LE, Utf16BE, Autonkf };

// Database texts: "Git"…, "Password"…, "utf8", "sjis", "eucjp", "utf16le", "utf16be", "autonkf".
std::string_view to_db_text(ProjectTargetTypeEnum v);
std::string_view to_db_text(ProjectSshAuthMethodEnum v);
std::string_view to_db_text(ProjectEncodingEnum v);
// JSON texts (command arguments): the variant names, "Utf8", "Utf16LE"…; target type and login
// method use the same text as in the database.
std::string_view to_json_text(ProjectTargetTypeEnum v);
std::string_view to_json_text(ProjectSshAuthMethodEnum v);
std::string_view to_json_text(ProjectEncodingEnum v);

// Exact, case-sensitive; any other text fails with "no match with any enum.[<text>]".
Result<ProjectSshAuthMethodEnum> ssh_auth_method_from_db_text(std::string_view text);
Result<ProjectTargetTypeEnum> target_type_from_db_text(std::string_view text);
Result<ProjectEncodingEnum> encoding_from_db_text(std::string_view text);

// Decoding of command arguments: a JSON string holding a variant name, exactly. The error names
// the value found and the accepted names.
Result<ProjectTargetTypeEnum> target_type_from_json(const Json& j);
Result<ProjectSshAuthMethodEnum> ssh_auth_method_from_json(const Json& j);
Result<ProjectEncodingEnum> encoding_from_json(const Json& j);

struct Project {
    int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    std::string name;
    bool copy_to_local_git = false;
    std::string original_directory_path;
    std::string directory_path;
    std::string encoding;     // database text of a ProjectEncodingEnum
    std::string languages;    // codes joined by ","
    std::string target_type;  // database text of a ProjectTargetTypeEnum
    bool is_ssh = false;
    std::string ssh_host_address;
    uint32_t ssh_port = 0;
    std::string ssh_username;
    std::string ssh_auth_method;  // database text of a ProjectSshAuthMethodEnum
    std::string ssh_password;     // the three secrets are stored encrypted
    std::string ssh_private_key;
    std::string ssh_private_key_password;

    Json to_json() const;
    // "Project { id: 1, created_at: \"…\", … }": all 18 fields in order with their stored values,
    // the three secrets as their encrypted texts (the key is the installation's own and no log
    // holds it).
    std::string debug_string() const;
};

// What project::create stores; the secrets are given in plain form and encrypted there.
struct NewProject {
    std::string name;
    std::string original_directory_path;
    std::string directory_path;
    ProjectEncodingEnum encoding = ProjectEncodingEnum::Utf8;
    std::string languages;
    ProjectTargetTypeEnum target_type = ProjectTargetTypeEnum::Git;
    std::string ssh_host_address;
    uint32_t ssh_port = 0;
    std::string ssh_username;
    ProjectSshAuthMethodEnum ssh_auth_method = ProjectSshAuthMethodEnum::Password;
    std::string ssh_password;
    std::string ssh_private_key;
    std::string ssh_private_key_password;
};

namespace project {

// Every row, in ascending id.
Result<std::vector<Project>> get_all(db::Executor ex);
// Fails with the not-found text when no row has the id.
Result<Project> get_one(db::Executor ex, int64_t id);
// Exact, case-sensitive match; the first one or none.
Result<std::optional<Project>> get_by_original_directory_path(db::Executor ex,
                                                              const std::string& path);
// Encrypts the secrets, derives copy_to_local_git and is_ssh from the target, inserts; the new id.
Result<int64_t> create(db::Executor ex, const NewProject& p, const Clock& clock = system_clock());
// Changes name, encoding and languages and refreshes updated_at; an unknown id changes nothing.
Status update(db::Executor ex, int64_t id, const std::string& name, ProjectEncodingEnum encoding,
              const std::string& languages, const Clock& clock = system_clock());
// Deletes the row and, by cascade, every row of the project in the other tables.
Status delete_one(db::Executor ex, int64_t id);
Status delete_all(db::Executor ex);

}  // namespace project
}  // namespace tw::entities
