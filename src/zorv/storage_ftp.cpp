/*
 * FTP and SFTP storage driver. Both protocols share every operation; they differ in the
 * settings table, the login options (netrc for FTP; keys, passphrase and the host-key check
 * for SFTP) and the form of the server commands.
 *
 * Every request of one operation (an upload with its read-backs and renames, a listing walk,
 * a delete with its companion and emptied parents, a download) runs on one handle, so that
 * libcurl keeps one connection and one login for the whole operation. libcurl sends QUOTE
 * commands before it changes directory for the request, that is in whatever directory the
 * previous request on the connection left; FTP commands therefore go after the request's own
 * change of directory (POSTQUOTE), on a request for the login directory (paths from there)
 * or, with use_relative_paths, for the object's directory (bare names). SFTP commands name
 * absolute paths.
 */
#define MODULE "FTP Storage"

#include "storage_ftp.h"

#include "curl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon.h"
#include "fs.h"
#include "list.h"
#include "log.h"
#include "pgsql.h"
#include "xstring.h"

struct ftp_conf {
    char *cfg_uuid;
    int sftp;
    char *url;      /* "<scheme>://<ip>:<port>/<work directory, percent-encoded>" */
    char *workdir;  /* normal form ("backup/cdr/"), NULL when none */
    char *host;     /* the address as read */
    long port;
    char *username; /* NULL when empty */
    char *password; /* NULL when empty */
    char *netrc;    /* FTP only */
    int use_relative_paths; /* FTP only */
    char *pubkey;   /* SFTP only */
    char *privkey;
    char *passphrase;
    char *known_hosts; /* SFTP only: the file host keys are checked against */
    struct curl_log_ident ident;
};

namespace {

const char ftp_ident[] = "FTP Storage";
const char sftp_ident[] = "SFTP Storage";
#define get_ident(sftp) ((sftp) ? sftp_ident : ftp_ident)

const char md5_suffix[] = ".md5.txt";
const char temp_suffix[] = ".temp";
const char aside_suffix[] = ".old";

const char *skip_slashes(const char *path) {
    while (path != nullptr && *path == '/')
        path++;
    return path;
}

// Leading and trailing '/' dropped, one '/' appended; "" when nothing is left.
std::string normalize_dir(const char *dir) {
    const char *p = skip_slashes(cstr(dir));
    size_t n = path_len(p);
    return n == 0 ? std::string() : std::string(p, n) + "/";
}

// A remote path split into its directory part (up to and including the last '/', "" when
// none) and its base name, after dropping leading '/' characters.
struct PathParts {
    std::string dir;
    std::string name;
};
#define break_path(path) split_path(path)
PathParts split_path(const char *path) {
    const char *p = skip_slashes(cstr(path));
    const char *slash = strrchr(p, '/');
    if (slash == nullptr)
        return {std::string(), p};
    return {std::string(p, static_cast<size_t>(slash - p + 1)), slash + 1};
}

bool has_control_chars(const char *s) {
    for (; s != nullptr && *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return true;
    return false;
}

std::string dir_url(const FTPconf *store, const std::string &dir) {
    return std::string(store->url) + curl_escape_path(dir.c_str());
}

// The URL of the object `name` in `dir`, which names it across every settings record.
std::string object_url(const FTPconf *store, const std::string &dir, const std::string &name) {
    return dir_url(store, dir) + curl_escape_path(name.c_str());
}

// The objects of this process whose pair is being changed, by URL. An upload holds its
// object from its first request to its last and waits while another upload or a listing's
// put-back holds it; a listing changes a pair left aside only when it can hold the object at
// once, so it never undoes a swap in progress. Thread-safe.
class ObjectClaims {
public:
    void take(const std::string &url) {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [&] { return held_.count(url) == 0; });
        held_.insert(url);
    }
    bool try_take(const std::string &url) {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.insert(url).second;
    }
    void give_back(const std::string &url) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.erase(url);
        }
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::set<std::string> held_;
};

ObjectClaims object_claims;

// One object held in object_claims until the holder goes away.
class ObjectClaim {
public:
    ObjectClaim() = default;
    ~ObjectClaim() {
        if (!url_.empty())
            object_claims.give_back(url_);
    }
    ObjectClaim(const ObjectClaim &) = delete;
    ObjectClaim &operator=(const ObjectClaim &) = delete;
    void take(std::string url) {
        object_claims.take(url);
        url_ = std::move(url);
    }
    bool try_take(std::string url) {
        if (!object_claims.try_take(url))
            return false;
        url_ = std::move(url);
        return true;
    }

private:
    std::string url_;
};

std::string default_known_hosts() {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    const char *home = "/root";
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        !zstr(found->pw_dir))
        home = found->pw_dir;
    return std::string(home) + "/.ssh/known_hosts";
}

const char *key_type_name(enum curl_khtype type) {
    switch (type) {
    case CURLKHTYPE_RSA:
        return "ssh-rsa";
    case CURLKHTYPE_DSS:
        return "ssh-dss";
    case CURLKHTYPE_ECDSA:
        return "ecdsa-sha2-nistp256";
    case CURLKHTYPE_ED25519:
        return "ssh-ed25519";
    default:
        return "unknown";
    }
}

// Host keys must be listed in the known_hosts file; anything else is refused.
int check_host_key(CURL *, const struct curl_khkey *, const struct curl_khkey *found,
                   enum curl_khmatch match, void *clientp) {
    const FTPconf *store = static_cast<const FTPconf *>(clientp);
    if (match == CURLKHMATCH_OK)
        return CURLKHSTAT_FINE;
    std::string key;
    if (found != nullptr && found->key != nullptr)
        key = found->len > 0 ? std::string(found->key, found->len) : std::string(found->key);
    errno = 0;
    if (match == CURLKHMATCH_MISMATCH)
        log_err("Host key of SFTP server %s:%ld does not match the one in '%s': refusing the "
                "connection (the server's key has changed, or this is not the server)",
                store->host, store->port, store->known_hosts);
    else
        log_err("Host key of SFTP server %s:%ld is not in '%s': refusing the connection "
                "(verify the key, then add the line \"[%s]:%ld %s %s\")",
                store->host, store->port, store->known_hosts, store->host, store->port,
                found != nullptr ? key_type_name(found->keytype) : "unknown", key.c_str());
    return CURLKHSTAT_REJECT;
}

// ---- server commands ----

enum class Cmd { Remove, RemoveDir };

// Quotes an SFTP command argument when libcurl's parser would otherwise split or unescape it.
std::string sftp_arg(const std::string &path) {
    if (path.find_first_of(" \t\"'\\") == std::string::npos)
        return path;
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The name a command gives for `name` in `dir`: the bare name (FTP with relative paths), the
// path from the login directory (FTP) or the absolute path (SFTP).
std::string cmd_target(const FTPconf *store, const std::string &dir, const std::string &name) {
    if (store->sftp)
        return sftp_arg("/" + std::string(cstr(store->workdir)) + dir + name);
    if (store->use_relative_paths)
        return name;
    return std::string(cstr(store->workdir)) + dir + name;
}

std::vector<std::string> cmd_rename(const FTPconf *store, const std::string &dir, const std::string &from,
                                    const std::string &to) {
    if (store->sftp)
        return {str_format("rename %s %s", cmd_target(store, dir, from).c_str(), cmd_target(store, dir, to).c_str())};
    return {str_format("RNFR %s", cmd_target(store, dir, from).c_str()),
            str_format("RNTO %s", cmd_target(store, dir, to).c_str())};
}

std::string cmd_simple(const FTPconf *store, Cmd cmd, const std::string &dir, const std::string &name) {
    const char *verb = cmd == Cmd::Remove ? (store->sftp ? "rm" : "DELE") : (store->sftp ? "rmdir" : "RMD");
    return str_format("%s %s", verb, cmd_target(store, dir, name).c_str());
}

} // namespace

// ---- settings ----

void ftp_conf_destroy(FTPconf *store) {
    if (store == nullptr)
        return;
    free(store->cfg_uuid);
    free(store->url);
    free(store->workdir);
    free(store->host);
    free(store->username);
    free(store->password);
    free(store->netrc);
    free(store->pubkey);
    free(store->privkey);
    free(store->passphrase);
    free(store->known_hosts);
    free(store);
}

const char *ftp_conf_get_url(const FTPconf *store) {
    log_assert(store != NULL);
    return store->url;
}

const char *ftp_conf_get_workdir(const FTPconf *store) {
    log_assert(store != NULL);
    return store->workdir;
}

FTPconf *ftp_init(int sftp, PQconn *pg_conn, const char *cfg_uuid) {
    log_assert(pg_conn != NULL);
    log_assert(!zstr(cfg_uuid));
    const char *table = sftp ? SFTP_CFG_TABLE : FTP_CFG_TABLE;
    std::string sql = str_format("SELECT * FROM %s WHERE uuid = $1", table);
    if (pgsql_exec(pg_conn, sql.c_str(), cfg_uuid) != 0) {
        log_err("Couldn't initialize storage!");
        return nullptr;
    }

    FTPconf *conf = static_cast<FTPconf *>(calloc(1, sizeof(FTPconf)));
    check_mem(conf);
    std::string reason;
    char *workdir = nullptr;
    long debug = 0;
    if (pgsql_ntuples(pg_conn) < 1) {
        reason = str_format("uuid '%s' not found in %s table", cfg_uuid, table);
    } else {
        int nfields = pgsql_nfields(pg_conn);
        for (int col = 0; col < nfields && reason.empty(); col++) {
            std::string name = cstr(pgsql_get_fname(pg_conn, col));
            auto text = [&](char *&field) {
                free(field);
                field = pgsql_get(pg_conn, 0, col);
            };
            if (name == "ip") {
                text(conf->host);
                struct in_addr addr;
                if (conf->host != nullptr && inet_aton(conf->host, &addr) == 0)
                    reason = str_format("invalid IP address '%s' provided", conf->host);
            } else if (name == "port") {
                conf->port = pgsql_get_long(pg_conn, 0, col, 0);
                if (conf->port < 1 || conf->port > 65535)
                    reason = str_format("invalid port '%ld' provided", conf->port);
            } else if (name == "username") {
                text(conf->username);
                if (has_control_chars(conf->username))
                    reason = "invalid user name provided";
            } else if (name == "password") {
                text(conf->password);
                if (has_control_chars(conf->password))
                    reason = "invalid password provided";
            } else if (name == "workdir") {
                text(workdir);
                if (has_control_chars(workdir))
                    reason = str_format("invalid work directory '%s' provided", workdir);
            } else if (name == "debug") {
                debug = pgsql_get_long(pg_conn, 0, col, 0);
            } else if (!sftp && name == "use_relative_paths") {
                conf->use_relative_paths = pgsql_get_bool(pg_conn, 0, col) ? 1 : 0;
            } else if (!sftp && name == "netrc_path") {
                text(conf->netrc);
            } else if (sftp && name == "pubkey_path") {
                text(conf->pubkey);
            } else if (sftp && name == "privkey_path") {
                text(conf->privkey);
            } else if (sftp && name == "passphrase") {
                text(conf->passphrase);
            } else if (sftp && name == "known_hosts_path") {
                text(conf->known_hosts);
            }
        }
        if (reason.empty() && conf->host == nullptr)
            reason = "missing IP address";
        else if (reason.empty() && conf->port == 0)
            reason = "missing port";
    }

    if (!reason.empty()) {
        errno = 0;
        log_err("Couldn't initialize storage - %s!", reason.c_str());
        free(workdir);
        ftp_conf_destroy(conf);
        return nullptr;
    }

    conf->cfg_uuid = xstrdup(cfg_uuid);
    conf->sftp = sftp ? 1 : 0;
    std::string wd = normalize_dir(workdir);
    free(workdir);
    conf->workdir = xstrdup(wd.c_str());
    conf->url = xstrdup(str_format("%s://%s:%ld/%s", sftp ? "sftp" : "ftp", conf->host, conf->port,
                               curl_escape_path(wd.c_str()).c_str())
                            .c_str());
    if (sftp && zstr(conf->known_hosts)) {
        free(conf->known_hosts);
        conf->known_hosts = xstrdup(default_known_hosts().c_str());
    }
    if (debug > 0) {
        conf->ident.module = get_ident(sftp);
        conf->ident.unit_id = conf->cfg_uuid;
        conf->ident.debug = 1;
        conf->ident.trace = debug > 1 ? 1 : 0;
    }
    return conf;
}

FTPconf *ftp_store_init(PQconn *pg_conn, const char *cfg_uuid) { return ftp_init(0, pg_conn, cfg_uuid); }
FTPconf *sftp_store_init(PQconn *pg_conn, const char *cfg_uuid) { return ftp_init(1, pg_conn, cfg_uuid); }
void ftp_store_shutdown(FTPconf *store) { ftp_conf_destroy(store); }
void sftp_store_shutdown(FTPconf *store) { ftp_conf_destroy(store); }

// ---- handles ----

static CURL *ftp_init_curl(FTPconf *store, CURL *hnd) {
    log_assert(store != NULL);
    if (hnd != nullptr) {
        curl_easy_reset(hnd);
    } else {
        hnd = curl_easy_init();
        check_mem(hnd);
    }
    // User name and password go separately: a ':' in either must not split them.
    if (!zstr(store->username))
        curl_easy_setopt(hnd, CURLOPT_USERNAME, store->username);
    if (!zstr(store->password))
        curl_easy_setopt(hnd, CURLOPT_PASSWORD, store->password);
    if (!store->sftp && !zstr(store->netrc)) {
        curl_easy_setopt(hnd, CURLOPT_NETRC_FILE, store->netrc);
        curl_easy_setopt(hnd, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    }
    if (store->sftp) {
        curl_easy_setopt(hnd, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY | CURLSSH_AUTH_PASSWORD));
        if (!zstr(store->pubkey))
            curl_easy_setopt(hnd, CURLOPT_SSH_PUBLIC_KEYFILE, store->pubkey);
        if (!zstr(store->privkey))
            curl_easy_setopt(hnd, CURLOPT_SSH_PRIVATE_KEYFILE, store->privkey);
        if (!zstr(store->passphrase))
            curl_easy_setopt(hnd, CURLOPT_KEYPASSWD, store->passphrase);
        curl_easy_setopt(hnd, CURLOPT_SSH_KNOWNHOSTS, store->known_hosts);
        curl_easy_setopt(hnd, CURLOPT_SSH_KEYFUNCTION, check_host_key);
        curl_easy_setopt(hnd, CURLOPT_SSH_KEYDATA, store);
    }
    curl_easy_setopt(hnd, CURLOPT_PROTOCOLS_STR, store->sftp ? "sftp" : "ftp");
    curl_log_init(hnd, &store->ident);
    curl_easy_setopt(hnd, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(hnd, CURLOPT_MAXREDIRS, 50L);
    return hnd;
}

namespace {

// The connection of one storage operation: each request of the operation is prepared on this
// one handle, which libcurl keeps connected and logged in from one request to the next.
class Session {
public:
    explicit Session(FTPconf *store) : store_(store) {}
    FTPconf *store() const { return store_; }
    // The handle, reset and prepared with the login options for the next request.
    CURL *next() {
        hnd_.reset(ftp_init_curl(store_, hnd_.release()));
        return hnd_.get();
    }
    CURLcode perform() { return curl_perform(hnd_.get()); }

private:
    FTPconf *store_;
    CurlEasy hnd_;
};

// Runs `cmds` for objects of the directory `dir` in one request that transfers nothing of its
// own (see the top of the file for where each form runs).
CURLcode ftp_command(Session &s, const std::string &dir, const std::vector<std::string> &cmds) {
    FTPconf *store = s.store();
    for (const std::string &c : cmds) {
        if (c.find_first_of("\r\n") != std::string::npos) {
            log_debug("Refusing server command with a line break: '%s'", c.c_str());
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
    }
    CURL *hnd = s.next();
    CurlSlist list;
    for (const std::string &c : cmds) {
        struct curl_slist *next = curl_slist_append(list.get(), c.c_str());
        check_mem((next));
        if (!list)
            list.reset(next);
    }
    std::string url;
    if (store->sftp || store->use_relative_paths)
        url = dir_url(store, dir);
    else
        url = str_format("ftp://%s:%ld/", store->host, store->port);
    curl_easy_setopt(hnd, CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd, store->sftp ? CURLOPT_QUOTE : CURLOPT_POSTQUOTE, list.get());
    curl_easy_setopt(hnd, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(hnd, CURLOPT_WRITEFUNCTION, curl_nowrite);
    return s.perform();
}

// Renames `from` to `to` within `dir`, with the outcome logged.
int rename_in(Session &s, const std::string &dir, const std::string &from, const std::string &to) {
    CURLcode rc = ftp_command(s, dir, cmd_rename(s.store(), dir, from, to));
    std::string url = dir_url(s.store(), dir);
    if (rc != CURLE_OK) {
        log_debug_error("Couldn't rename file '%s%s' - %s", url.c_str(), from.c_str(), curl_easy_strerror(rc));
        return -1;
    }
    log_debug("Successfully renamed file '%s%s' to '%s%s'", url.c_str(), from.c_str(), url.c_str(), to.c_str());
    return 0;
}

// Removes the file or directory `name` of the directory `dir` (normal form), with the outcome
// logged.
int remove_entry(Session &s, Cmd cmd, const std::string &dir, const std::string &name) {
    CURLcode rc = ftp_command(s, dir, {cmd_simple(s.store(), cmd, dir, name)});
    std::string url = dir_url(s.store(), dir);
    const char *what = cmd == Cmd::Remove ? "file" : "directory";
    if (rc != CURLE_OK) {
        if (cmd == Cmd::Remove)
            log_debug_error("Couldn't remove file '%s%s' - %s", url.c_str(), name.c_str(), curl_easy_strerror(rc));
        else
            log_debug("Couldn't remove directory '%s%s' - %s", url.c_str(), name.c_str(), curl_easy_strerror(rc));
        return -1;
    }
    log_debug("Successfully removed %s '%s%s'", what, url.c_str(), name.c_str());
    return 0;
}

int remove_in(Session &s, const std::string &dir, const std::string &name) {
    return remove_entry(s, Cmd::Remove, dir, name);
}

// Removes the directories of `dir` that are left empty, deepest first, never the first
// component; stops at the first directory that cannot be removed.
void prune_dirs(Session &s, std::string dir) {
    while (true) {
        size_t len = path_len(dir.c_str());
        if (len == 0)
            return;
        dir.resize(len);
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            return;
        std::string parent = dir.substr(0, slash + 1);
        if (remove_entry(s, Cmd::RemoveDir, parent, dir.substr(slash + 1)) != 0)
            return;
        dir = parent;
    }
}

// What a failed listing means for the walk.
bool dir_missing(const FTPconf *store, CURLcode rc, long code) {
    if (store->sftp)
        return rc == CURLE_REMOTE_FILE_NOT_FOUND;
    // FTP refuses CWD into a missing directory (or a file) with 550; some servers answer an
    // NLST of an empty directory with 450 or 550.
    return (rc == CURLE_REMOTE_ACCESS_DENIED || rc == CURLE_REMOTE_FILE_NOT_FOUND) && (code == 550 || code == 450);
}

// The name-only listing at `url` (a directory's URL), or NULL after a DEBUG line; *missing
// (when given) then tells whether the directory does not exist.
StrBuf *list_at(Session &s, const std::string &url, int *missing) {
    FTPconf *store = s.store();
    CURL *hnd = s.next();
    StrBufPtr page(strbuf_create());
    curl_easy_setopt(hnd, CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd, CURLOPT_WRITEFUNCTION, curl_strbuf_write);
    curl_easy_setopt(hnd, CURLOPT_WRITEDATA, page.get());
    curl_easy_setopt(hnd, CURLOPT_DIRLISTONLY, 1L);
    CURLcode rc = s.perform();
    if (rc != CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(hnd, CURLINFO_RESPONSE_CODE, &code);
        if (missing != nullptr)
            *missing = dir_missing(store, rc, code) ? 1 : 0;
        log_debug_error("Couldn't traverse path '%s' - %s", url.c_str(), curl_easy_strerror(rc));
        return nullptr;
    }
    return page.release();
}

// The name-only listing of `dir` (relative to the work directory, empty for the work
// directory itself), as list_at.
StrBuf *ftp_get_dir(Session &s, const std::string &dir, int *missing) {
    return list_at(s, dir_url(s.store(), normalize_dir(dir.c_str())), missing);
}

// The entry names of a listing in the order sent, without line ends, "." and "..".
std::vector<std::string> page_names(StrBuf *page) {
    std::vector<std::string> names;
    size_t svsz = 0, len = 0;
    char *name;
    while ((name = strbuf_getline(page, &len, &svsz)) != nullptr) {
        // Listings end their lines with CRLF (RFC 959) or LF.
        if (len > 0 && name[len - 1] == '\r')
            name[--len] = '\0';
        // SFTP listings name the directory itself and its parent too.
        if (len == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        names.emplace_back(name, len);
    }
    return names;
}

// The entries of `dir` as a set: 0, or -1 when it could not be listed (*missing as for
// ftp_get_dir).
int dir_entries(Session &s, const std::string &dir, std::set<std::string> &names, int *missing = nullptr) {
    StrBufPtr page(ftp_get_dir(s, dir, missing));
    if (!page)
        return -1;
    std::vector<std::string> v = page_names(page.get());
    names = std::set<std::string>(v.begin(), v.end());
    return 0;
}

// The entries of the directory `path` (normal form, from the login directory for FTP and
// from "/" for SFTP; "" for that directory itself) as the server's name-only listings show
// them: 0 with the names, none when the listing of a parent was read without the directory;
// -1 when no listing tells (the directory is listed by its parent but cannot be listed itself,
// or the login directory cannot be listed). A failed listing alone never means "missing": FTP
// servers answer 550 for a directory they cannot look into as for one that is not there.
int shown_entries(Session &s, const std::string &path, std::set<std::string> &names) {
    const FTPconf *store = s.store();
    const std::string url =
        str_format("%s://%s:%ld/", store->sftp ? "sftp" : "ftp", store->host, store->port) + curl_escape_path(path.c_str());
    StrBufPtr page(list_at(s, url, nullptr));
    if (page) {
        std::vector<std::string> v = page_names(page.get());
        names = std::set<std::string>(v.begin(), v.end());
        return 0;
    }
    if (path.empty() || is_killed())
        return -1;
    const std::string own(path.c_str(), path_len(path.c_str()));
    const size_t slash = own.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : own.substr(0, slash + 1);
    std::set<std::string> above;
    if (shown_entries(s, parent, above) != 0 || above.count(own.substr(parent.size())) != 0)
        return -1;
    names.clear();
    return 0;
}

// The entries of `dir` (relative to the work directory) as shown_entries gives them.
int shown_entries_in(Session &s, const std::string &dir, std::set<std::string> &names) {
    return shown_entries(s, std::string(cstr(s.store()->workdir)) + normalize_dir(dir.c_str()), names);
}

// Reads the companion at `url` into `digest` (zeroed first); *len receives the bytes it held.
// CURLE_OK, or the failure of the transfer (a companion longer than a digest fails it).
CURLcode read_companion(Session &s, const std::string &url, unsigned char (&digest)[MD5_DIGEST_LENGTH], size_t *len) {
    CURL *hnd = s.next();
    memset(digest, 0, sizeof digest);
    MemBuf out;
    curl_membuf_init(&out, digest, sizeof digest);
    curl_easy_setopt(hnd, CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd, CURLOPT_WRITEFUNCTION, curl_membuf_write);
    curl_easy_setopt(hnd, CURLOPT_WRITEDATA, &out);
    CURLcode rc = s.perform();
    *len = out.sz;
    return rc;
}

// The MD5 digest of the remote file at `url`, read whole: 0, or -1 with *rc the transfer's
// result (CURLE_OK when the digest itself failed).
int remote_digest(Session &s, const std::string &url, unsigned char (&digest)[MD5_DIGEST_LENGTH], CURLcode *rc) {
    CURL *hnd = s.next();
    MD5_CTX ctx;
    MD5_Init(&ctx);
    curl_easy_setopt(hnd, CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd, CURLOPT_WRITEFUNCTION, curl_calc_checksum);
    curl_easy_setopt(hnd, CURLOPT_WRITEDATA, &ctx);
    *rc = s.perform();
    int final_ok = MD5_Final(digest, &ctx);
    return *rc == CURLE_OK && final_ok == 1 ? 0 : -1;
}

// Renames `from` to `to` in `dir` and keeps `names`, the entries of `dir`, up to date.
int move_entry(Session &s, const std::string &dir, std::set<std::string> &names, const std::string &from,
               const std::string &to) {
    if (rename_in(s, dir, from, to) != 0)
        return -1;
    names.erase(from);
    names.insert(to);
    return 0;
}

// An upload puts its verified pair in place of an existing one in these steps: the object is
// moved aside to "<name>.old", then its companion to "<name>.old.md5.txt"; the new companion
// and then the new object are renamed into place; the pair aside is removed. A run that ended
// between the first move and the last rename leaves "<name>" missing and the former copy
// aside, where no listing would see it. This puts the former pair back; a companion already
// in place then belongs to the new copy that never arrived and goes. `names` holds the
// entries of `dir` and is kept up to date.
int restore_aside(Session &s, const std::string &dir, const std::string &name, std::set<std::string> &names) {
    const std::string md5 = name + md5_suffix, old = name + aside_suffix, old_md5 = old + md5_suffix;
    if (names.count(old_md5) != 0) {
        if (names.count(md5) != 0) {
            if (remove_in(s, dir, md5) != 0)
                return -1;
            names.erase(md5);
        }
        if (move_entry(s, dir, names, old_md5, md5) != 0)
            return -1;
    }
    if (move_entry(s, dir, names, old, name) != 0)
        return -1;
    errno = 0;
    log_warn("Restored '%s%s' from '%s', where an interrupted upload had left it", dir_url(s.store(), dir).c_str(),
             name.c_str(), old.c_str());
    return 0;
}

// Puts back the pair an interrupted upload left aside at `name` of `dir` (see restore_aside)
// when nothing stands in its place, unless an upload of this process is swapping it. `names`
// holds the entries of `dir` and is kept up to date. Whether it was put back.
bool put_back_aside(Session &s, const std::string &dir, const std::string &name, std::set<std::string> &names) {
    if (names.count(name) != 0 || names.count(name + aside_suffix) == 0)
        return false;
    ObjectClaim claim;
    return claim.try_take(object_url(s.store(), dir, name)) && restore_aside(s, dir, name, names) == 0;
}

// The same for the object at `path`, its directory listed first: what a read that found
// nothing at `path` calls before it tries once more.
bool put_back_aside_of(FTPconf *store, const char *path) {
    const PathParts parts = break_path(path);
    Session s(store);
    std::set<std::string> names;
    const bool put_back = shown_entries_in(s, parts.dir, names) == 0 && put_back_aside(s, parts.dir, parts.name, names);
    errno = 0;
    return put_back;
}

// A swap that ended after its new pair was in place but before the pair aside was removed
// leaves "<name>.old" (and its companion) beside the object, where nothing else removes it.
// It goes once the object in place is whole: its companion is there and holds the object's
// own digest. 0 when the pair aside is gone; -1 when the object could not be verified or the
// pair not removed (what is left stays for a later listing). `names` holds the entries of
// `dir` and is kept up to date.
int drop_stale_aside(Session &s, const std::string &dir, const std::string &name, std::set<std::string> &names) {
    const std::string md5 = name + md5_suffix, old = name + aside_suffix, old_md5 = old + md5_suffix;
    const std::string url = object_url(s.store(), dir, name);
    if (names.count(md5) == 0) {
        log_debug("Keeping '%s%s': '%s' has no MD5 sum file", dir_url(s.store(), dir).c_str(), old.c_str(), url.c_str());
        return -1;
    }
    unsigned char expected[MD5_DIGEST_LENGTH], got[MD5_DIGEST_LENGTH];
    size_t len = 0;
    CURLcode rc = read_companion(s, url + md5_suffix, expected, &len);
    if (rc == CURLE_OK && len == sizeof expected && remote_digest(s, url, got, &rc) == 0) {
        if (memcmp(got, expected, sizeof got) != 0) {
            log_debug("Keeping '%s%s': '%s' does not match its MD5 sum file", dir_url(s.store(), dir).c_str(),
                      old.c_str(), url.c_str());
            return -1;
        }
    } else {
        log_debug("Keeping '%s%s': '%s' could not be verified - %s", dir_url(s.store(), dir).c_str(), old.c_str(),
                  url.c_str(), rc != CURLE_OK ? curl_easy_strerror(rc) : "MD5 sum file of the wrong length");
        return -1;
    }
    // The companion first: a removal cut short leaves the object aside, which a later listing
    // finds again.
    for (const std::string &stale : {old_md5, old}) {
        if (names.count(stale) != 0 && remove_in(s, dir, stale) != 0)
            return -1;
        names.erase(stale);
    }
    log_info("Removed '%s%s', left aside by an interrupted upload beside its verified replacement",
             dir_url(s.store(), dir).c_str(), old.c_str());
    return 0;
}

// Puts the verified temporary object and its companion in place of `name` and its companion
// (see restore_aside for the steps; SFTP's rename never overwrites, so nothing is renamed onto
// an existing name). A failed swap leaves the former pair as it was.
int commit_upload(Session &s, const std::string &dir, const std::string &name) {
    const std::string md5 = name + md5_suffix;
    const std::string temp = name + temp_suffix, temp_md5 = temp + md5_suffix;
    const std::string old = name + aside_suffix, old_md5 = old + md5_suffix;
    std::set<std::string> names;
    if (dir_entries(s, dir, names) != 0)
        return -1;
    if (names.count(name) == 0 && names.count(old) != 0) {
        // The pair aside is an archive that whoever sent this copy has not read: it is put
        // back in place, never replaced.
        if (restore_aside(s, dir, name, names) == 0)
            log_debug("Not replacing '%s%s', put back from where an interrupted upload had left it",
                      dir_url(s.store(), dir).c_str(), name.c_str());
        return -1;
    }

    if (names.count(name) != 0) {
        // A pair aside beside the object is what a swap left that ended before its removal.
        for (const std::string &stale : {old_md5, old}) {
            if (names.count(stale) != 0 && remove_in(s, dir, stale) != 0)
                return -1;
            names.erase(stale);
        }
        if (move_entry(s, dir, names, name, old) != 0)
            return -1;
        if (names.count(md5) != 0 && move_entry(s, dir, names, md5, old_md5) != 0) {
            restore_aside(s, dir, name, names);
            return -1;
        }
    } else if (names.count(md5) != 0) {
        // A companion without its object: what a first upload left that ended between its
        // renames.
        if (remove_in(s, dir, md5) != 0)
            return -1;
        names.erase(md5);
    }

    bool md5_placed = rename_in(s, dir, temp_md5, md5) == 0;
    if (md5_placed && rename_in(s, dir, temp, name) == 0) {
        // The companion first, as drop_stale_aside removes them.
        for (const std::string &aside : {old_md5, old})
            if (names.count(aside) != 0)
                remove_in(s, dir, aside);
        return 0;
    }
    // The new companion goes back to its temporary name, for the clean-up of the failed upload.
    if (md5_placed && rename_in(s, dir, md5, temp_md5) != 0)
        remove_in(s, dir, md5);
    if (names.count(old) != 0 && restore_aside(s, dir, name, names) != 0) {
        errno = 0;
        log_warn("Couldn't restore '%s%s' from '%s'", dir_url(s.store(), dir).c_str(), name.c_str(), old.c_str());
    }
    return -1;
}

} // namespace

int ftp_rename(FTPconf *store, const char *path, const char *new_name) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    log_assert(!zstr(new_name));
    PathParts parts = break_path(path);
    Session s(store);
    return rename_in(s, parts.dir, parts.name, new_name);
}

int ftp_remove_file(FTPconf *store, const char *dir, const char *file) {
    log_assert(store != NULL);
    log_assert(!zstr(file));
    Session s(store);
    return remove_in(s, normalize_dir(dir), file);
}

int ftp_rmdir(FTPconf *store, const char *dir, const char *name) {
    log_assert(store != NULL);
    log_assert(!zstr(name));
    std::string n(name, path_len(name));
    log_assert(!n.empty());
    Session s(store);
    return remove_entry(s, Cmd::RemoveDir, normalize_dir(dir), n);
}

static int ftp_delete(FTPconf *store, const char *path) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    PathParts parts = break_path(path);
    log_assert(!parts.name.empty());
    Session s(store);
    if (remove_in(s, parts.dir, parts.name) != 0) {
        // An object that is already gone is what the delete wants; one that is still listed
        // (or a directory that cannot be listed) fails it.
        std::set<std::string> names;
        int missing = 0;
        if (is_killed() || (dir_entries(s, parts.dir, names, &missing) != 0 && !missing) ||
            names.count(parts.name) != 0)
            return -1;
        log_debug("File '%s%s' is already gone", dir_url(store, parts.dir).c_str(), parts.name.c_str());
        if (missing)
            return 0;
    }
    remove_in(s, parts.dir, parts.name + md5_suffix);
    prune_dirs(s, parts.dir);
    return 0;
}

int ftp_store_delete(FTPconf *store, const char *path) { return ftp_delete(store, path); }
int sftp_store_delete(FTPconf *store, const char *path) { return ftp_delete(store, path); }

// ---- listing ----

// Whether the entry `dir` of its parent, which answered as a directory that is not there,
// is rather a file: false when the server answers that no file stands there either (a
// directory it cannot look into, which FTP servers refuse with the same 550), true when it
// gives the entry's size or cannot say (a server without SIZE).
static bool is_file_entry(Session &s, const std::string &dir) {
    const std::string own(dir.c_str(), path_len(dir.c_str()));
    CURL *hnd = s.next();
    curl_easy_setopt(hnd, CURLOPT_URL, (std::string(s.store()->url) + curl_escape_path(own.c_str())).c_str());
    curl_easy_setopt(hnd, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(hnd, CURLOPT_WRITEFUNCTION, curl_nowrite);
    return s.perform() != CURLE_REMOTE_FILE_NOT_FOUND;
}

// The entries of `dir` the filter takes, walked down; `listed` tells that the parent's
// listing has just shown `dir`, so that its absence now is no answer of its own.
static int ftp_read_page(Session &s, long lvl, const std::string &dir, DataCmpCb cb, const char *arg, List *out,
                         bool listed = false) {
    int missing = 0;
    StrBufPtr page(ftp_get_dir(s, dir, &missing));
    if (!page) {
        if (is_killed() || !missing)
            return -1;
        if (listed && !is_file_entry(s, dir)) {
            log_debug("Couldn't look into '%s%s', which its parent lists", s.store()->url, dir.c_str());
            return -1;
        }
        return 0;
    }
    std::vector<std::string> names = page_names(page.get());
    std::set<std::string> present(names.begin(), names.end());
    for (std::string &name : names) {
        // A pair that an interrupted upload left aside, of an object the filter takes, is put
        // back when the object is missing and removed when the object in place is whole; an
        // upload of the object running in this process is left to finish its own swap.
        if (name.ends_with(aside_suffix)) {
            std::string object = name.substr(0, name.size() - strlen(aside_suffix));
            if (!object.empty() && cb(lvl, object.c_str(), arg) == 1) {
                ObjectClaim claim;
                if (!claim.try_take(object_url(s.store(), dir, object)))
                    continue;
                if (present.count(object) == 0) {
                    if (restore_aside(s, dir, object, present) != 0)
                        continue;
                    name = object;
                } else if (drop_stale_aside(s, dir, object, present) == 0) {
                    continue;
                }
            }
        }
        int res = cb(lvl, name.c_str(), arg);
        if (res == 1) {
            char *item = xstrdup((dir + name).c_str());
            res = list_produce_noblock(out, item);
            log_assert(res == 0);
        } else if (res == 0) {
            std::string sub = dir + std::string(name.c_str(), path_len(name.c_str())) + "/";
            if (ftp_read_page(s, lvl + 1, sub, cb, arg, out, true) != 0)
                return -1;
        }
    }
    return 0;
}

static List *ftp_list(FTPconf *store, DataCmpCb cb, const char *arg) {
    log_assert(store != NULL);
    log_assert(cb != NULL);
    List *list = list_create(0, free);
    Session s(store);
    if (ftp_read_page(s, 0, std::string(), cb, arg, list) != 0) {
        log_debug("Coudln't list storage!");
        list_destroy(list);
        return nullptr;
    }
    return list;
}

List *ftp_store_list(FTPconf *store, DataCmpCb cb, const char *arg) { return ftp_list(store, cb, arg); }
List *sftp_store_list(FTPconf *store, DataCmpCb cb, const char *arg) { return ftp_list(store, cb, arg); }

// ---- verified transfers ----

// The upload of the source that open_source(upload_source &) fills (0, or -1 after its report),
// opened once the remote path has been checked.
template <class Open>
static int ftp_upload(FTPconf *store, const char *ul_path, Open open_source) {
    log_assert(!zstr(ul_path));
    const char *path = skip_slashes(ul_path);
    log_assert(!zstr(path));
    PathParts parts = break_path(path);
    log_assert(!parts.name.empty());
    // Both files travel under temporary names: "<object>.temp" and its companion.
    const std::string temp_name = parts.name + temp_suffix;
    const std::string temp_md5_name = temp_name + md5_suffix;
    const std::string url_md5 = dir_url(store, parts.dir) + curl_escape_path(temp_md5_name.c_str());
    const std::string url_temp = dir_url(store, parts.dir) + curl_escape_path(temp_name.c_str());

    upload_source src;
    if (open_source(src) != 0)
        return -1;

    // Nothing else of this process changes the object's pair while this upload runs.
    ObjectClaim claim;
    claim.take(object_url(store, parts.dir, parts.name));
    enum { NOTHING_SENT, MD5_SENT, DATA_SENT } sent = NOTHING_SENT;
    Session s(store);
    unsigned char back[MD5_DIGEST_LENGTH];
    auto transfer = [&]() -> int {
        CURL *hnd = s.next();
        // The companion: sent, then read back.
        log_debug_verbose("Uploading MD5 sum to '%s'", url_md5.c_str());
        MemBuf in;
        curl_membuf_init(&in, src.md5, sizeof src.md5);
        curl_easy_setopt(hnd, CURLOPT_URL, url_md5.c_str());
        curl_easy_setopt(hnd, CURLOPT_READFUNCTION, curl_membuf_read);
        curl_easy_setopt(hnd, CURLOPT_READDATA, &in);
        curl_easy_setopt(hnd, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(hnd, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sizeof src.md5));
        curl_easy_setopt(hnd, CURLOPT_FTP_CREATE_MISSING_DIRS, 1L);
        CURLcode rc = s.perform();
        if (rc != CURLE_OK) {
            log_debug_error("Couldn't upload MD5 file to '%s' - %s", url_md5.c_str(), curl_easy_strerror(rc));
            return -1;
        }
        sent = MD5_SENT;

        size_t back_len = 0;
        rc = read_companion(s, url_md5, back, &back_len);
        if (rc != CURLE_OK) {
            log_debug_error("Couldn't validate uploaded MD5 file '%s' - %s", url_md5.c_str(), curl_easy_strerror(rc));
            return -1;
        }
        if (back_len != sizeof src.md5 || memcmp(back, src.md5, sizeof src.md5) != 0) {
            log_debug("Uploaded corrupted MD5 file '%s'", url_md5.c_str());
            return -1;
        }
        log_debug_verbose("Successfully uploaded MD5 file to '%s'", url_md5.c_str());

        // The data: sent, then read back and hashed.
        hnd = s.next();
        log_debug_verbose("Uploading file to '%s'", url_temp.c_str());
        curl_easy_setopt(hnd, CURLOPT_URL, url_temp.c_str());
        src.offset = 0;
        curl_easy_setopt(hnd, CURLOPT_READFUNCTION, upload_source_read);
        curl_easy_setopt(hnd, CURLOPT_READDATA, &src);
        curl_easy_setopt(hnd, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(hnd, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(src.size));
        curl_easy_setopt(hnd, CURLOPT_FTP_CREATE_MISSING_DIRS, 1L);
        sent = DATA_SENT;
        rc = s.perform();
        if (rc != CURLE_OK) {
            log_debug_error("Couldn't upload file to '%s' - %s", url_temp.c_str(), curl_easy_strerror(rc));
            return -1;
        }

        if (remote_digest(s, url_temp, back, &rc) != 0) {
            log_debug_error("Couldn't calculate MD5 sum of uploaded file '%s' - %s", url_temp.c_str(),
                            curl_easy_strerror(rc));
            return -1;
        }
        if (memcmp(back, src.md5, sizeof src.md5) != 0) {
            log_debug("Uploaded corrupted file '%s'", url_temp.c_str());
            return -1;
        }
        return commit_upload(s, parts.dir, parts.name);
    };

    int res = transfer();
    // A failed upload removes only its own temporary files (after a stop request nothing more
    // is sent: they stay for the next upload to replace).
    if (res != 0 && sent != NOTHING_SENT && !is_killed()) {
        if (sent == DATA_SENT)
            remove_in(s, parts.dir, temp_name);
        remove_in(s, parts.dir, temp_md5_name);
        prune_dirs(s, parts.dir);
    }
    return res;
}

static int ftp_upload_path(FTPconf *store, const char *fpath, const char *ul_path) {
    log_assert(store != NULL);
    log_assert(!zstr(fpath));
    return ftp_upload(store, ul_path, [&](upload_source &src) { return upload_source_open(src, fpath); });
}

static int ftp_upload_fd(FTPconf *store, int fd, const char *label, const char *ul_path) {
    log_assert(store != NULL);
    return ftp_upload(store, ul_path, [&](upload_source &src) { return upload_source_open(src, fd, label); });
}

int ftp_store_upload(FTPconf *store, const char *fpath, const char *ul_path) {
    return ftp_upload_path(store, fpath, ul_path);
}
int sftp_store_upload(FTPconf *store, const char *fpath, const char *ul_path) {
    return ftp_upload_path(store, fpath, ul_path);
}
int ftp_store_upload_fd(FTPconf *store, int fd, const char *label, const char *ul_path) {
    return ftp_upload_fd(store, fd, label, ul_path);
}
int sftp_store_upload_fd(FTPconf *store, int fd, const char *label, const char *ul_path) {
    return ftp_upload_fd(store, fd, label, ul_path);
}

static int ftp_get_file_info(FTPconf *store, const char *path, off_t *fsize) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    const char *fpath = skip_slashes(path);
    log_assert(!zstr(fpath));
    const PathParts parts = break_path(fpath);
    const std::string url = std::string(store->url) + curl_escape_path(fpath);
    enum { SIZED, SHOWN, ABSENT, UNKNOWN } answer = UNKNOWN;
    curl_off_t length = -1;
    {
        Session s(store);
        const auto sized = [&] {
            CURL *hnd = s.next();
            curl_easy_setopt(hnd, CURLOPT_URL, url.c_str());
            curl_easy_setopt(hnd, CURLOPT_HEADER, 1L);
            curl_easy_setopt(hnd, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(hnd, CURLOPT_WRITEFUNCTION, curl_nowrite);
            log_debug_verbose("Trying to retrieve file info for '%s'", url.c_str());
            return s.perform() == CURLE_OK &&
                   curl_easy_getinfo(hnd, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0;
        };
        if (sized()) {
            answer = SIZED;
        } else if (!is_killed()) {
            // Whatever the size query answered short of a size (550 for a file that is not
            // there as for a path the server cannot look at, 502 from a server without SIZE),
            // the listing of the file's directory tells whether it stands; a pair an
            // interrupted upload left aside is put back and asked for again.
            std::set<std::string> names;
            if (shown_entries_in(s, parts.dir, names) == 0) {
                if (put_back_aside(s, parts.dir, parts.name, names) && sized())
                    answer = SIZED;
                else
                    answer = names.count(parts.name) != 0 ? SHOWN : ABSENT;
            }
        }
    } /* the session's close sets errno of its own */
    if (answer == SIZED || (answer == SHOWN && fsize == nullptr)) {
        if (fsize != nullptr)
            *fsize = static_cast<off_t>(length);
        errno = 0;
        return 0;
    }
    errno = answer == ABSENT ? ENOENT : EIO;
    return -1;
}

int ftp_store_get_file_info(FTPconf *store, const char *path, off_t *fsize) {
    return ftp_get_file_info(store, path, fsize);
}
int sftp_store_get_file_info(FTPconf *store, const char *path, off_t *fsize) {
    return ftp_get_file_info(store, path, fsize);
}

static List *ftp_dir_names(FTPconf *store, const char *path) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    const PathParts parts = break_path(path);
    log_assert(!parts.name.empty());
    Session s(store);
    std::set<std::string> names;
    if (shown_entries_in(s, parts.dir, names) != 0)
        return nullptr;
    // A pair an interrupted upload left aside, with nothing in its place, is put back as a
    // listing puts it back.
    put_back_aside(s, parts.dir, parts.name, names);
    List *list = list_create(0, free);
    for (const std::string &name : names) {
        int res = list_produce_noblock(list, xstrdup(name.c_str()));
        log_assert(res == 0);
    }
    return list;
}

List *ftp_store_dir_names(FTPconf *store, const char *path) { return ftp_dir_names(store, path); }
List *sftp_store_dir_names(FTPconf *store, const char *path) { return ftp_dir_names(store, path); }

// The download of ftp_download, from the object as it stands at fpath.
static int download_verified(FTPconf *store, const char *fpath, int out_fd) {
    std::string url = std::string(store->url) + curl_escape_path(fpath);
    std::string url_md5 = url + md5_suffix;

    CurlEasy hnd(ftp_init_curl(store, nullptr));
    unsigned char expected[MD5_DIGEST_LENGTH] = {0};
    MemBuf mb;
    curl_membuf_init(&mb, expected, sizeof expected);
    curl_easy_setopt(hnd.get(), CURLOPT_URL, url_md5.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_membuf_write);
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEDATA, &mb);
    CURLcode rc = curl_perform(hnd.get());
    if (rc != CURLE_OK) {
        if (!is_killed())
            log_debug_error("Couldn't download md5 sum file from '%s' - %s", url_md5.c_str(), curl_easy_strerror(rc));
        return -1;
    }
    if (mb.sz != sizeof expected) {
        log_debug("MD5 sum file '%s' holds %zu bytes instead of %zu", url_md5.c_str(), mb.sz, sizeof expected);
        return -1;
    }

    struct stat st;
    bool regular = fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode);
    for (int attempt = 0; attempt < 3; attempt++) {
        // Each try writes the file anew from offset 0; what an earlier, longer try left behind
        // is cut off.
        if (lseek(out_fd, 0, SEEK_SET) < 0 || (regular && ftruncate(out_fd, 0) != 0)) {
            log_debug_error("Failed to rewind output file!");
            return -1;
        }
        ftp_init_curl(store, hnd.get());
        curl_write_arg arg;
        MD5_Init(&arg.ctx);
        arg.fd = out_fd;
        curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_write);
        curl_easy_setopt(hnd.get(), CURLOPT_WRITEDATA, &arg);
        rc = curl_perform(hnd.get());
        unsigned char got[MD5_DIGEST_LENGTH];
        MD5_Final(got, &arg.ctx);
        if (rc == CURLE_OK) {
            if (memcmp(got, expected, sizeof got) == 0) {
                log_debug_verbose("Successfully downloaded file '%s'", url.c_str());
                return 0;
            }
            log_debug("Try %d: Downloaded corrupted file from '%s'!", attempt, url.c_str());
        } else {
            if (is_killed())
                return -1;
            log_debug_error("Try %d: Failed to download file from '%s' - %s", attempt, url.c_str(),
                            curl_easy_strerror(rc));
        }
    }
    return -1;
}

static int ftp_download(FTPconf *store, const char *path, int out_fd) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    log_assert(out_fd > 0);
    const char *fpath = skip_slashes(path);
    log_assert(!zstr(fpath));
    if (download_verified(store, fpath, out_fd) == 0)
        return 0;
    // A pair an interrupted upload left aside is read once it is back in place.
    if (is_killed() || !put_back_aside_of(store, fpath))
        return -1;
    return download_verified(store, fpath, out_fd);
}

int ftp_store_download(FTPconf *store, const char *path, int out_fd) { return ftp_download(store, path, out_fd); }
int sftp_store_download(FTPconf *store, const char *path, int out_fd) { return ftp_download(store, path, out_fd); }

static void *ftp_pipe_download(void *arg) {
    struct pipe_ctl *ctl = static_cast<struct pipe_ctl *>(arg);
    struct pipe_args *args = pipe_ctl_get_args(ctl);
    FTPconf *store = static_cast<FTPconf *>(args->store);
    const char *path = args->path;
    int fd = args->fd;
    log_assert(store != NULL);
    log_assert(!zstr(path));
    log_assert(fd > 0);
    const char *fpath = skip_slashes(path);
    log_assert(!zstr(fpath));
    std::string url = std::string(store->url) + curl_escape_path(fpath);

    CurlEasy hnd(ftp_init_curl(store, nullptr));
    curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, pipe_ctl_write);
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEDATA, ctl);
    CURLcode rc = curl_perform(hnd.get());
    // Nothing was streamed from an object that is not there: a pair an interrupted upload
    // left aside is streamed once it is back in place.
    if (rc == CURLE_REMOTE_FILE_NOT_FOUND && !is_killed() && put_back_aside_of(store, fpath))
        rc = curl_perform(hnd.get());
    if (rc != CURLE_OK) {
        log_debug_error("Downloading of file '%s' failed - %s", url.c_str(), curl_easy_strerror(rc));
        pipe_ctl_set_error(ctl);
    } else {
        log_debug_verbose("Downloading of file '%s' finished successfully", url.c_str());
    }
    if (close(fd) != 0)
        log_debug_error("Couldn't close write-end of pipe!");
    return nullptr;
}

void *ftp_store_pipe_download(void *arg) { return ftp_pipe_download(arg); }
void *sftp_store_pipe_download(void *arg) { return ftp_pipe_download(arg); }
