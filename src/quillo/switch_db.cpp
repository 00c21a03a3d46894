#define MODULE "Switch DB"

#include "log.h"

#include "switch_db.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "fs.h"
#include "sqlite.h"
#include "switch_tree.h"
#include "xstring.h"

namespace {

const char *const insert_tmpl =
    "INSERT%s INTO switch_connections (uuid, name, cdr_dir, pcap_dir, detected) VALUES (?, ?, ?, ?, %s)";
const char *const list_sql = "SELECT uuid, name, cdr_dir, pcap_dir, detected FROM switch_connections";
const char *const dirs_sql = "SELECT name, cdr_dir, pcap_dir FROM switch_connections";
const char *const get_sql = "SELECT uuid, cdr_dir, pcap_dir, detected FROM switch_connections WHERE name = ?";
const char *const delete_sql = "DELETE FROM switch_connections WHERE name = ?";

/* A switch name becomes part of remote object paths, temporary file names, server commands
 * and time patterns: only letters, digits, '.', '_' and '-', and not "." or "..". */
bool switch_name_valid(const char *name) {
    if (zstr(name) || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p != '\0'; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

/* The stored form of a data directory: absolute, components joined by single '/', no
 * trailing '/', "." components dropped, into out. Gives NULL, or the reason for refusing
 * dir: not absolute, a ".." component (a text rewrite cannot resolve it safely past symbolic
 * links), or the root itself. */
const char *switch_dir_normalize(const char *dir, std::string &out) {
    if (zstr(dir) || dir[0] != '/')
        return "not an absolute path";
    out.clear();
    const char *p = dir;
    while (*p != '\0') {
        while (*p == '/')
            p++;
        const char *end = strchrnul(p, '/');
        size_t len = (size_t)(end - p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return "'..' is not allowed";
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            out += '/';
            out.append(p, len);
        }
        p = end;
    }
    if (out.empty())
        return "the root directory is not allowed";
    return nullptr;
}

/* dir's resolved form; a directory that no longer resolves is compared by its text. */
std::string switch_dir_resolved(const char *dir) {
    char *real = realpath(cstr(dir), nullptr);
    if (real != nullptr) {
        std::string out(real);
        free(real);
        return out;
    }
    errno = 0;
    std::string out(cstr(dir), path_len(dir));
    return out.empty() ? "/" : out;
}

/* True when a and b (resolved absolute paths) are the same or one lies inside the other. */
bool dirs_overlap(const std::string &a, const std::string &b) {
    const std::string &shorter = a.size() <= b.size() ? a : b;
    const std::string &longer = a.size() <= b.size() ? b : a;
    if (shorter == "/")
        return true;
    return longer.compare(0, shorter.size(), shorter) == 0 &&
           (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

} // namespace

/* Where the registered switches' directories lead, each resolved as its own passes open it
 * (trusted_dir_target: through no link of a switch's account), by where they lead; and the
 * service's own directories. A directory that is refused or cannot be resolved leads nowhere
 * and overlaps nothing. */
struct SwitchDirsSnapshot::Dirs {
    struct Entry {
        std::string name; /* the switch's */
        const char *type; /* "CDR", "PCAP" */
        std::string dir;  /* as registered */
    };
    std::multimap<std::string, Entry> by_real;
    std::vector<std::pair<std::string, std::string>> own; /* the service's own: as set, resolved */

    void add(const char *name, const char *type, const char *dir) {
        const std::string real = trusted_dir_target(std::string(cstr(dir), path_len(dir)));
        if (!real.empty())
            by_real.emplace(real, Entry{cstr(name), type, cstr(dir)});
    }
    void add_switch(const char *name, const char *cdr, const char *pcap) {
        add(name, "CDR", cdr);
        add(name, "PCAP", pcap);
    }
    /* A directory of another switch than `name` that is the same as, inside of or around
     * real (an absolute path as the kernel names it); nullptr when none. */
    const Entry *overlapping(const char *name, const std::string &real) const {
        const auto other = [&](const Entry &e) { return e.name != cstr(name); };
        /* real itself and every directory around it, "/" last */
        for (std::string head = real;;) {
            const auto [lo, hi] = by_real.equal_range(head);
            for (auto it = lo; it != hi; ++it)
                if (other(it->second))
                    return &it->second;
            const size_t slash = head.rfind('/');
            if (head == "/" || slash == std::string::npos)
                break;
            head.resize(slash == 0 ? 1 : slash);
        }
        /* every directory inside real */
        const std::string prefix = real == "/" ? real : real + "/";
        for (auto it = by_real.lower_bound(prefix);
             it != by_real.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            if (other(it->second))
                return &it->second;
        return nullptr;
    }
    /* Reads the service's own directories (the local database's, the log and the temporary
     * directory). */
    void read_own() {
        std::string set[3];
        if (struct config *conf = config_get(); conf != nullptr) {
            const std::string db_path = cstr(conf->sqlite_db);
            set[0] = db_path.substr(0, db_path.rfind('/') == std::string::npos ? 0 : db_path.rfind('/'));
            set[1] = cstr(conf->logdir);
            set[2] = cstr(conf->tempdir);
            config_release(conf);
        }
        for (const std::string &o : set)
            if (!o.empty())
                own.emplace_back(o, switch_dir_resolved(o.c_str()));
    }
};

namespace {

/* Checks the name and rewrites both directories of swi in their stored form; the resolved
 * forms go to cdr_real and pcap_real. 0, or -1 reported at DEBUG. */
int switch_conf_check(struct switch_conf *swi, std::string &cdr_real, std::string &pcap_real) {
    if (!switch_name_valid(swi->name)) {
        log_debug("Invalid switch name '%s': only letters, digits, '.', '_' and '-' are allowed", cstr(swi->name));
        return -1;
    }
    struct {
        const char *type;
        char **dir;
        std::string *real;
    } dirs[] = {{"CDR", &swi->cdr_dir, &cdr_real}, {"PCAP", &swi->pcap_dir, &pcap_real}};
    for (auto &d : dirs) {
        std::string norm;
        const char *why = switch_dir_normalize(*d.dir, norm);
        if (why != nullptr) {
            log_debug("Invalid %s directory '%s' of switch '%s': %s", d.type, cstr(*d.dir), swi->name, why);
            return -1;
        }
        if (!check_dir(norm.c_str(), F_OK))
            return -1;
        char *real = realpath(norm.c_str(), nullptr);
        if (real == nullptr) {
            log_debug_error("Couldn't resolve %s directory '%s' of switch '%s'", d.type, norm.c_str(), swi->name);
            return -1;
        }
        *d.real = real;
        free(real);
        free(*d.dir);
        *d.dir = strdup(norm.c_str());
        check_mem(*d.dir);
    }
    return 0;
}

/* 0 when no directory of another switch, resolved as its passes open it, is the same as, or
 * nested with, one of the new switch's; -1 otherwise or when the table cannot be read
 * (reported at DEBUG). A switch of the same name is left to the insert's own unique
 * constraint. */
int switch_dirs_free(sqlite3 *db, const struct switch_conf *swi, const std::string &cdr_real,
                     const std::string &pcap_real) {
    SwitchDirsSnapshot::Dirs others;
    StrBufPtr cmd(strbuf_init(dirs_sql));
    if (sqlite_for_each_row(db, cmd.get(), {}, [&](sqlite3_stmt *stmt) {
            others.add_switch((const char *)sqlite3_column_text(stmt, 0), (const char *)sqlite3_column_text(stmt, 1),
                              (const char *)sqlite3_column_text(stmt, 2));
            return 0;
        }) != 0)
        return -1;
    const struct {
        const char *type, *dir;
        const std::string &real;
    } mine[] = {{"CDR", swi->cdr_dir, cdr_real}, {"PCAP", swi->pcap_dir, pcap_real}};
    for (const auto &m : mine)
        if (const auto *other = others.overlapping(swi->name, m.real); other != nullptr) {
            log_debug("%s directory '%s' of switch '%s' overlaps %s directory '%s' of switch '%s'", m.type, m.dir,
                      swi->name, other->type, other->dir.c_str(), other->name.c_str());
            return -1;
        }
    return 0;
}

int switch_insert_on(sqlite3 *db, const struct switch_conf *swi) {
    StrBufPtr cmd(strbuf_create());
    strbuf_sprintf(cmd.get(), insert_tmpl, swi->detected ? " OR IGNORE" : "", swi->detected ? "true" : "false");
    return sqlite_run(db, cmd.get(), {cstr(swi->uuid), cstr(swi->name), cstr(swi->cdr_dir), cstr(swi->pcap_dir)});
}

/* Trailing '/' characters removed in place; "/" becomes "". */
void strip_trailing_slashes(char *dir) {
    if (dir != nullptr)
        dir[path_len(dir)] = '\0';
}

struct switch_conf *switch_conf_alloc(void) {
    struct switch_conf *swi = (struct switch_conf *)calloc(1, sizeof(struct switch_conf));
    check_mem(swi);
    return swi;
}

int switch_list_on(sqlite3 *db, List *list) {
    StrBufPtr cmd(strbuf_init(list_sql));
    return sqlite_for_each_row(db, cmd.get(), {}, [&](sqlite3_stmt *stmt) {
        struct switch_conf *swi = switch_conf_alloc();
        swi->uuid = sqlite_get(stmt, 0);
        swi->name = sqlite_get(stmt, 1);
        swi->cdr_dir = sqlite_get(stmt, 2);
        swi->pcap_dir = sqlite_get(stmt, 3);
        strip_trailing_slashes(swi->cdr_dir);
        strip_trailing_slashes(swi->pcap_dir);
        swi->detected = sqlite_get_bool(stmt, 4);
        list_produce_noblock(list, swi);
        return 0;
    });
}

struct switch_conf *switch_get_on(sqlite3 *db, const char *switch_name) {
    StrBufPtr cmd(strbuf_init(get_sql));
    SqliteStmtPtr stmt(sqlite_prepare(db, cmd.get(), switch_name));
    if (!stmt)
        return nullptr;
    int rc = sqlite_step(stmt.get());
    if (rc == 0)
        log_debug("Couldn't find switch '%s' in the database", switch_name);
    if (rc != 1)
        return nullptr;
    struct switch_conf *swi = switch_conf_alloc();
    swi->name = strdup(switch_name);
    check_mem(swi->name);
    swi->uuid = sqlite_get(stmt.get(), 0);
    swi->cdr_dir = sqlite_get(stmt.get(), 1);
    swi->pcap_dir = sqlite_get(stmt.get(), 2);
    swi->detected = sqlite_get_bool(stmt.get(), 3);
    return swi;
}

int switch_delete_on(sqlite3 *db, const char *switch_name) {
    StrBufPtr cmd(strbuf_init(delete_sql));
    return sqlite_run(db, cmd.get(), {switch_name});
}

} // namespace

struct switch_conf *switch_conf_create(void) {
    struct switch_conf *swi = switch_conf_alloc();
    swi->uuid = (char *)malloc(37);
    check_mem(swi->uuid);
    uuid_t id;
    uuid_generate(id);
    uuid_unparse(id, swi->uuid);
    return swi;
}

void switch_conf_destroy(void *item) {
    struct switch_conf *swi = (struct switch_conf *)item;
    if (swi == nullptr)
        return;
    free(swi->uuid);
    free(swi->name);
    free(swi->cdr_dir);
    free(swi->pcap_dir);
    free(swi);
}

int switch_insert(struct switch_conf *swi) {
    log_assert(swi != NULL);
    std::string cdr_real, pcap_real;
    if (switch_conf_check(swi, cdr_real, pcap_real) != 0)
        return -1;
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    /* Checking the other switches and inserting under one borrowing keeps a concurrent
     * insert from slipping in between. */
    int rc = switch_dirs_free(db.get(), swi, cdr_real, pcap_real);
    if (rc == 0)
        rc = switch_insert_on(db.get(), swi);
    return rc;
}

int switch_add(const char *switch_name, const char *cdr, const char *pcap) {
    log_assert(!zstr(switch_name));
    log_assert(!zstr(cdr));
    log_assert(!zstr(pcap));
    if (!check_dir(cdr, R_OK) || !check_dir(pcap, R_OK))
        return -1;
    struct switch_conf *swi = switch_conf_create();
    swi->name = strdup(switch_name);
    check_mem(swi->name);
    swi->cdr_dir = strdup(cdr);
    check_mem(swi->cdr_dir);
    swi->pcap_dir = strdup(pcap);
    check_mem(swi->pcap_dir);
    swi->detected = 0;
    int rc = switch_insert(swi);
    switch_conf_destroy(swi);
    return rc;
}

SwitchDirsSnapshot::SwitchDirsSnapshot(List *switches) : dirs_(std::make_unique<Dirs>()) {
    const size_t n = list_len(switches);
    for (size_t i = 0; i < n; i++) {
        const struct switch_conf *swi = (const struct switch_conf *)list_get(switches, (long)i);
        dirs_->add_switch(swi->name, swi->cdr_dir, swi->pcap_dir);
    }
    dirs_->read_own();
}

SwitchDirsSnapshot::~SwitchDirsSnapshot() = default;

int switch_dir_overlaps(const struct switch_conf *swi, const char *word, const char *dir, const char *real_dir,
                        const SwitchDirsSnapshot *snapshot) {
    log_assert(swi != NULL);
    const std::string real = cstr(real_dir);
    SwitchDirsSnapshot::Dirs read_now;
    const SwitchDirsSnapshot::Dirs *dirs = snapshot != nullptr ? snapshot->dirs_.get() : &read_now;
    if (dirs == &read_now) {
        SqliteBorrowed db;
        if (db.get() == nullptr)
            return -1;
        StrBufPtr cmd(strbuf_init(dirs_sql));
        if (sqlite_for_each_row(db.get(), cmd.get(), {}, [&](sqlite3_stmt *stmt) {
                read_now.add_switch((const char *)sqlite3_column_text(stmt, 0),
                                    (const char *)sqlite3_column_text(stmt, 1),
                                    (const char *)sqlite3_column_text(stmt, 2));
                return 0;
            }) != 0)
            return -1;
        read_now.read_own();
    }
    std::string what; /* the other switch's directory or the service's own that it meets */
    if (const auto *other = dirs->overlapping(swi->name, real); other != nullptr)
        what = str_format("%s directory '%s' of switch '%s'", other->type, other->dir.c_str(), other->name.c_str());
    /* The service's own directories must not be the data directory or lie inside it; a data
     * directory below the local database's (as test set-ups have it) touches none of them. */
    for (const auto &[o, o_real] : dirs->own)
        if (what.empty() && dirs_overlap(real, o_real) && real.size() <= o_real.size())
            what = str_format("the service's own directory '%s'", o.c_str());
    if (what.empty())
        return 0;
    errno = 0;
    log_err("Left %s directory '%s' of switch '%s' alone: it now leads to '%s', which is, holds or lies inside %s",
            word, dir, cstr(swi->name), real.c_str(), what.c_str());
    return 1;
}

List *switch_list(void) {
    List *list = list_create(0, switch_conf_destroy);
    int rc = -1;
    {
        SqliteBorrowed db;
        if (db.get() != nullptr)
            rc = switch_list_on(db.get(), list);
    }
    if (rc != 0) {
        list_destroy(list);
        return nullptr;
    }
    return list;
}

struct switch_conf *switch_get(const char *switch_name) {
    log_assert(!zstr(switch_name));
    SqliteBorrowed db;
    return db.get() != nullptr ? switch_get_on(db.get(), switch_name) : nullptr;
}

int switch_delete(const char *switch_name) {
    log_assert(!zstr(switch_name));
    SqliteBorrowed db;
    return db.get() != nullptr ? switch_delete_on(db.get(), switch_name) : -1;
}
