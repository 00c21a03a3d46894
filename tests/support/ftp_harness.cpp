#include "ftp_harness.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "harness.h"
#include "net_tools.h"

namespace fs = std::filesystem;

namespace harness {

namespace {

std::string env_or(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

bool accepts(int port) {
    int fd = connect_loopback(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

struct passwd *store_account() {
    struct passwd *pw = getpwnam(StoreServers::user().c_str());
    if (pw == nullptr)
        throw std::runtime_error("the store account '" + StoreServers::user() +
                                 "' does not exist; start the test servers with `scripts/services start`");
    return pw;
}

// The first two fields ("<type> <base64>") of an OpenSSH public key file.
std::string public_key(const std::string &path) {
    std::string text = read_file(path);
    size_t first = text.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : text.find_first_of(" \n", first + 1);
    if (second == std::string::npos)
        throw std::runtime_error("unexpected public key file " + path);
    return text.substr(0, second);
}

std::vector<std::string> walk(const std::string &root, bool want_dirs) {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        if (want_dirs ? e.is_directory() : e.is_regular_file())
            out.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

std::string StoreServers::run_dir() { return env_or("HALVESTA_RUN_DIR", "/tmp/halvesta-services"); }
int StoreServers::ftp_port() { return std::stoi(env_or("HALVESTA_FTP_PORT", "22121")); }
int StoreServers::sftp_port() { return std::stoi(env_or("HALVESTA_SFTP_PORT", "22222")); }
std::string StoreServers::user() { return env_or("HALVESTA_STORE_USER", "hvstore"); }
std::string StoreServers::password() { return env_or("HALVESTA_STORE_PASS", "hv-store-pass"); }
std::string StoreServers::key_passphrase() { return env_or("HALVESTA_STORE_KEY_PASS", "hv-key-pass"); }
std::string StoreServers::served_dir() { return run_dir() + "/store"; }
std::string StoreServers::client_key() { return run_dir() + "/store-user/client_ed25519"; }
std::string StoreServers::client_key_with_passphrase() { return run_dir() + "/store-user/client_ed25519_pass"; }
std::string StoreServers::host_key() { return public_key(run_dir() + "/sshd/ssh_host_ed25519_key.pub"); }

void StoreServers::require_running() {
    if (!accepts(ftp_port()))
        throw std::runtime_error("the FTP test server (vsftpd) is not running on 127.0.0.1:" +
                                 std::to_string(ftp_port()) +
                                 "; start it with `scripts/services start` (port from HALVESTA_FTP_PORT)");
    if (!accepts(sftp_port()))
        throw std::runtime_error("the SFTP test server (sshd) is not running on 127.0.0.1:" +
                                 std::to_string(sftp_port()) +
                                 "; start it with `scripts/services start` (port from HALVESTA_SFTP_PORT)");
}

void write_known_hosts(const std::string &path, int port) {
    write_file(path, "[127.0.0.1]:" + std::to_string(port) + " " + StoreServers::host_key() + "\n");
}

void write_wrong_known_hosts(const std::string &path, int port) {
    // Another valid ed25519 key: the client's own.
    write_file(path, "[127.0.0.1]:" + std::to_string(port) + " " + public_key(StoreServers::client_key() + ".pub") + "\n");
}

StoreArea::StoreArea() {
    StoreServers::require_running();
    struct passwd *pw = store_account();
    std::string tmpl = StoreServers::served_dir() + "/t-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot create a test area in " + StoreServers::served_dir());
    if (chown(tmpl.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + tmpl + " to the store account");
    name_ = fs::path(tmpl).filename().string();
}

StoreArea::~StoreArea() {
    std::error_code ec;
    fs::remove_all(local(), ec);
}

std::string StoreArea::absolute() const { return StoreServers::served_dir() + "/" + name_; }

std::string StoreArea::local(const std::string &rel) const { return rel.empty() ? absolute() : absolute() + "/" + rel; }

std::vector<std::string> StoreArea::files() const { return walk(local(), false); }

std::vector<std::string> StoreArea::dirs() const { return walk(local(), true); }

void StoreArea::make_dir(const std::string &rel) const {
    struct passwd *pw = store_account();
    fs::path p = local(rel);
    fs::create_directories(p);
    for (fs::path q = p; q.string().size() > local().size(); q = q.parent_path())
        if (chown(q.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + q.string() + " to the store account");
}

void insert_storage(const PgDatabase &db, bool sftp, const std::string &uuid, const Columns &columns) {
    // The tables as packaging/cluster.sql makes them (the SFTP table with its known_hosts_path).
    const char *table = sftp ? "zorv_cloud_sftp_cfg" : "zorv_cloud_ftp_cfg";
    db.exec("INSERT INTO zorv_cloud_storages (uuid, type) VALUES ($1, $2)", {uuid, std::string(sftp ? "sftp" : "ftp")});
    std::string names = "uuid", values = "$1";
    std::vector<PgValue> params = {uuid};
    for (const auto &[name, value] : columns) {
        names += ", " + name;
        params.push_back(value);
        values += ", $" + std::to_string(params.size());
    }
    db.exec(std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + values + ")", params);
}

Columns ftp_columns(const std::string &workdir) {
    return {{"ip", "127.0.0.1"},
            {"port", std::to_string(StoreServers::ftp_port())},
            {"username", StoreServers::user()},
            {"password", StoreServers::password()},
            {"workdir", workdir}};
}

Columns sftp_columns(const std::string &workdir, const std::string &known_hosts) {
    return {{"ip", "127.0.0.1"},
            {"port", std::to_string(StoreServers::sftp_port())},
            {"username", StoreServers::user()},
            {"password", StoreServers::password()},
            {"workdir", workdir},
            {"known_hosts_path", known_hosts}};
}

Columns with_changes(Columns cols, const Columns &changes) {
    for (const auto &change : changes) {
        auto it = std::find_if(cols.begin(), cols.end(), [&](const auto &c) { return c.first == change.first; });
        if (it != cols.end())
            it->second = change.second;
        else
            cols.push_back(change);
    }
    return cols;
}

} // namespace harness
