/*
 * Converts project records between C++ values, rows of `projects` and JSON, and runs the
 * statements on that table. Three constant tables hold the texts of the enumerations, and the
 * public conversion functions only choose a table for one shared lookup per direction. Reads go
 * through decode, which leaves enumeration columns as text, while writes take enumerators and turn
 * them into database text. Secrets are encrypted on creation and stay encrypted in what the reads
 * return. Statements run on the connection the given executor supplies, so a caller can make them
 * part of a transaction.
 */
#include "entities/project.h"

#include <array>

#include <fmt/format.h>

#include "util/enc_util.h"

namespace tw::entities {

namespace {

// One row per enumerator serves both directions: names_of searches by value, from_db and from_json
// by text. The searches stop at the first hit, so values and texts must be unique within a table.
template <class E>
struct Names {
    E value;
    std::string_view db;
    std::string_view json;
};

// A new enumerator needs a row here and a higher array size; more rows than the stated size do not
// compile.
constexpr std::array<Names<ProjectTargetTypeEnum>, 3> kTargetTypes{{
    {ProjectTargetTypeEnum::Git, "Git", "Git"},
    {ProjectTargetTypeEnum::NotGit, "NotGit", "NotGit"},
    {ProjectTargetTypeEnum::RemoteNotGit, "RemoteNotGit", "RemoteNotGit"},
}};
constexpr std::array<Names<ProjectSshAuthMethodEnum>, 2> kAuthMethods{{
    {ProjectSshAuthMethodEnum::Password, "Password", "Password"},
    {ProjectSshAuthMethodEnum::PrivateKey, "PrivateKey", "PrivateKey"},
}};
// Here the two texts differ, so they cannot be swapped: "Utf8" is valid in a command argument but
// is not found by from_db, which knows "utf8".
constexpr std::array<Names<ProjectEncodingEnum>, 6> kEncodings{{
    {ProjectEncodingEnum::Utf8, "utf8", "Utf8"},
    {ProjectEncodingEnum::Sjis, "sjis", "Sjis"},
    {ProjectEncodingEnum::Eucjp, "eucjp", "Eucjp"},
    {ProjectEncodingEnum::Utf16LE, "utf16le", "Utf16LE"},
    {ProjectEncodingEnum::Utf16BE, "utf16be", "Utf16BE"},
    {ProjectEncodingEnum::Autonkf, "autonkf", "Autonkf"},
}};

// The returned reference points into a table with static storage, so the string views taken from
// it stay valid for the whole run of the program.
template <class E, size_t N>
const Names<E>& names_of(const std::array<Names<E>, N>& table, E v) {
    for (const auto& n : table)
        if (n.value == v) return n;
    // A value without a row gets the texts of the first one, for instance "Git" for a target type.
    // No error is raised, which is why each enumerator must be listed.
    return table[0];
}

template <class E, size_t N>
Result<E> from_db(const std::array<Names<E>, N>& table, std::string_view text) {
    for (const auto& n : table)
        if (n.db == text) return n.value;
    return Error(fmt::format("no match with any enum.[{}]", text));
}

// Accepts the JSON column of the table only. For the login methods, the number 5 is refused as an
// invalid type and "password" as an unknown variant, both followed by the list `Password`,
// `PrivateKey`.
template <class E, size_t N>
Result<E> from_json(const std::array<Names<E>, N>& table, const Json& j) {
    // Built before the checks because both error messages end with it. The text is empty only on
    // the first pass, so the separator comes before each name but the first.
    std::string expected;
    for (const auto& n : table)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", n.json);
    if (!j.is_string())
        return Error(fmt::format("invalid type: {} {}, expected one of {}", j.type_name(),
                                 dump_json(j), expected));
    // Taking a string reference relies on the is_string check above.
    const auto& s = j.get_ref<const std::string&>();
    for (const auto& n : table)
        if (n.json == s) return n.value;
    return Error(fmt::format("unknown variant `{}`, expected one of {}", s, expected));
}

const char* kSelectAll = "SELECT * FROM projects";

// Reads columns by name, so the column order of SELECT * does not matter. The first column that
// cannot be read ends the decoding with its error. Enumeration texts are not checked here: a row
// with an unknown encoding still loads, and the error appears when a caller passes the text to
// encoding_from_db_text.
Result<Project> decode(const db::Row& r) {
    Project p;
    TW_ASSIGN_OR_RETURN(p.id, r.i64("id"));
    TW_ASSIGN_OR_RETURN(p.created_at, r.text("created_at"));
    TW_ASSIGN_OR_RETURN(p.updated_at, r.text("updated_at"));
    TW_ASSIGN_OR_RETURN(p.name, r.text("name"));
    TW_ASSIGN_OR_RETURN(p.copy_to_local_git, r.boolean("copy_to_local_git"));
    TW_ASSIGN_OR_RETURN(p.original_directory_path, r.text("original_directory_path"));
    TW_ASSIGN_OR_RETURN(p.directory_path, r.text("directory_path"));
    TW_ASSIGN_OR_RETURN(p.encoding, r.text("encoding"));
    TW_ASSIGN_OR_RETURN(p.languages, r.text("languages"));
    TW_ASSIGN_OR_RETURN(p.target_type, r.text("target_type"));
    TW_ASSIGN_OR_RETURN(p.is_ssh, r.boolean("is_ssh"));
    TW_ASSIGN_OR_RETURN(p.ssh_host_address, r.text("ssh_host_address"));
    TW_ASSIGN_OR_RETURN(p.ssh_port, r.u32("ssh_port"));
    TW_ASSIGN_OR_RETURN(p.ssh_username, r.text("ssh_username"));
    TW_ASSIGN_OR_RETURN(p.ssh_auth_method, r.text("ssh_auth_method"));
    TW_ASSIGN_OR_RETURN(p.ssh_password, r.text("ssh_password"));
    TW_ASSIGN_OR_RETURN(p.ssh_private_key, r.text("ssh_private_key"));
    TW_ASSIGN_OR_RETURN(p.ssh_private_key_password, r.text("ssh_private_key_password"));
    return p;
}

}  // namespace

std::string_view to_db_text(ProjectTargetTypeEnum v) {
    return names_of(kTargetTypes, v).db;
}
std::string_view to_db_text(ProjectSshAuthMethodEnum v) {
    return names_of(kAuthMethods, v).db;
}
std::string_view to_db_text(ProjectEncodingEnum v) {
    return names_of(kEncodings, v).db;
}
std::string_view to_json_text(ProjectTargetTypeEnum v) {
    return names_of(kTargetTypes, v).json;
}
std::string_view to_json_text(ProjectSshAuthMethodEnum v) {
    return names_of(kAuthMethods, v).json;
}
std::string_view to_json_text(ProjectEncodingEnum v) {
    return names_of(kEncodings, v).json;
}

Result<ProjectSshAuthMethodEnum> ssh_auth_method_from_db_text(std::string_view text) {
    return from_db(kAuthMethods, text);
}
Result<ProjectTargetTypeEnum> target_type_from_db_text(std::string_view text) {
    return from_db(kTargetTypes, text);
}
Result<ProjectEncodingEnum> encoding_from_db_text(std::string_view text) {
    return from_db(kEncodings, text);
}
Result<ProjectTargetTypeEnum> target_type_from_json(const Json& j) {
    return from_json(kTargetTypes, j);
}
Result<ProjectSshAuthMethodEnum> ssh_auth_method_from_json(const Json& j) {
    return from_json(kAuthMethods, j);
}
Result<ProjectEncodingEnum> encoding_from_json(const Json& j) {
    return from_json(kEncodings, j);
}

// Enumeration fields go out as database text. An encoding read from this JSON is "utf8", whereas
// encoding_from_json expects "Utf8", so the value cannot be sent back unchanged as a command
// argument.
Json Project::to_json() const {
    return Json{
        {"id", id},
        {"created_at", created_at},
        {"updated_at", updated_at},
        {"name", name},
        {"copy_to_local_git", copy_to_local_git},
        {"original_directory_path", original_directory_path},
        {"directory_path", directory_path},
        {"encoding", encoding},
        {"languages", languages},
        {"target_type", target_type},
        {"is_ssh", is_ssh},
        {"ssh_host_address", ssh_host_address},
        {"ssh_port", ssh_port},
        {"ssh_username", ssh_username},
        {"ssh_auth_method", ssh_auth_method},
        {"ssh_password", ssh_password},
        {"ssh_private_key", ssh_private_key},
        {"ssh_private_key_password", ssh_private_key_password},
    };
}

std::string Project::debug_string() const {
    // Quotes and escapes a text as a JSON string, so a name such as a"b is printed as "a\"b" and a
    // line break inside a value does not split the output.
    auto q = [](const std::string& s) { return dump_json(Json(s)); };
    // Placeholders and arguments pair up by position, and doubled braces print as single ones. A
    // new field must be added at the same place in both lists.
    return fmt::format(
        "Project {{ id: {}, created_at: {}, updated_at: {}, name: {}, copy_to_local_git: {}, "
        "original_directory_path: {}, directory_path: {}, encoding: {}, languages: {}, "
        "target_type: {}, is_ssh: {}, ssh_host_address: {}, ssh_port: {}, ssh_username: {}, "
        "ssh_auth_method: {}, ssh_password: {}, ssh_private_key: {}, "
        "ssh_private_key_password: {} }}",
        id, q(created_at), q(updated_at), q(name), copy_to_local_git, q(original_directory_path),
        q(directory_path), q(encoding), q(languages), q(target_type), is_ssh, q(ssh_host_address),
        ssh_port, q(ssh_username), q(ssh_auth_method), q(ssh_password), q(ssh_private_key),
        q(ssh_private_key_password));
}

namespace project {

Result<std::vector<Project>> get_all(db::Executor ex) {
    return ex.run([](db::Connection& c) { return c.fetch_all<Project>(kSelectAll, {}, decode); });
}

// A missing row is an error here, unlike in get_by_original_directory_path, where it is an empty
// optional.
Result<Project> get_one(db::Executor ex, int64_t id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_one<Project>("SELECT * FROM projects WHERE id = ?", {id}, decode);
    });
}

Result<std::optional<Project>> get_by_original_directory_path(db::Executor ex,
                                                              const std::string& path) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_optional<Project>(
            "SELECT * FROM projects WHERE original_directory_path = ?;", {path}, decode);
    });
}

Result<int64_t> create(db::Executor ex, const NewProject& p, const Clock& clock) {
    // Read once, so created_at and updated_at of a new row are identical.
    std::string now = local_datetime(clock.now());
    // Holds a reference into the caller's NewProject, not a copy of the secret, so it must not
    // outlive this call.
    struct Secret {
        const std::string& plain;
        const char* context;
    };
    const Secret secrets[] = {
        {p.ssh_password, "failed to aes256_enc_str_to_hex_str ssh_password"},
        {p.ssh_private_key, "failed to aes256_enc_str_to_hex_str ssh_private_key"},
        {p.ssh_private_key_password,
         "failed to aes256_enc_str_to_hex_str ssh_private_key_password"},
    };
    std::vector<std::string> sealed;
    // Encryption comes before any database work: if one secret fails, create returns an error
    // naming that field and no row is inserted.
    for (const Secret& s : secrets) {
        TW_ASSIGN_OR_RETURN(std::string hex,
                            enc_util::aes256_enc_str_to_hex_str(s.plain).context(s.context));
        // The order of `secrets` fixes the indexes used below: 0 is the password, 1 the private
        // key, 2 the private key's password.
        sealed.push_back(std::move(hex));
    }
    // Both flags follow from the target type: Git gives false and false, NotGit gives true and
    // false, RemoteNotGit gives true and true. They are not part of NewProject, so a caller cannot
    // set them against the type.
    bool copy_to_local_git = p.target_type != ProjectTargetTypeEnum::Git;
    bool is_ssh = p.target_type == ProjectTargetTypeEnum::RemoteNotGit;
    // The 17 values must stay in the order of the INSERT column list, which differs from the field
    // order of Project: copy_to_local_git comes after the two paths here.
    db::Params params{now,
                      now,
                      p.name,
                      p.original_directory_path,
                      p.directory_path,
                      copy_to_local_git,
                      to_db_text(p.encoding),
                      p.languages,
                      to_db_text(p.target_type),
                      is_ssh,
                      p.ssh_host_address,
                      p.ssh_port,
                      p.ssh_username,
                      to_db_text(p.ssh_auth_method),
                      sealed[0],
                      sealed[1],
                      sealed[2]};
    // The explicit return type lets both the error return inside the macro and the plain id
    // convert to the same Result.
    return ex.run([&](db::Connection& c) -> Result<int64_t> {
        TW_ASSIGN_OR_RETURN(
            db::ExecResult r,
            c.execute("INSERT INTO projects (created_at, updated_at, name, "
                      "original_directory_path, directory_path, copy_to_local_git, encoding, "
                      "languages, target_type, is_ssh, ssh_host_address, ssh_port, ssh_username, "
                      "ssh_auth_method, ssh_password, ssh_private_key, ssh_private_key_password) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                      params));
        return r.last_insert_id;
    });
}

// Target type, paths and SSH settings are left as create stored them. The number of changed rows
// is not examined, so success does not prove that the id exists.
Status update(db::Executor ex, int64_t id, const std::string& name, ProjectEncodingEnum encoding,
              const std::string& languages, const Clock& clock) {
    std::string now = local_datetime(clock.now());
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(
            c.execute("UPDATE projects SET updated_at = ?, name = ?, encoding = ?, languages = ? "
                      "WHERE id = ?;",
                      {now, name, to_db_text(encoding), languages, id}));
        return {};
    });
}

// Succeeds as well when no row has the id, since only a failing statement is reported.
Status delete_one(db::Executor ex, int64_t id) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute("DELETE FROM projects WHERE id = ?;", {id}));
        return {};
    });
}

Status delete_all(db::Executor ex) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute("DELETE FROM projects;"));
        return {};
    });
}

}  // namespace project
}  // namespace tw::entities
