#define MODULE "Switch detector"

#include "log.h"

#include "switch_detector.h"

#include <fcntl.h>
#include <fts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "application.h"
#include "config.h"
#include "control.h"
#include "daemon.h"
#include "fs.h"
#include "pgsql.h"
#include "sync.h"
#include "xstring.h"

namespace {

const char *const SWITCH_EXE_NAME = "zorv_softswitch";
const char *const registered_sql = "SELECT switch_name FROM switch_profile WHERE switch_name = $1";
/* Another server of the cluster whose status row, posted within the exchange's expiry time,
 * lists the switch name (the status exchange's switch lists are names joined by ","). */
const char *const holder_sql =
    "SELECT server_name FROM zorv_cloud_status WHERE instance = $1 AND server_name <> $2 AND upd_time > now() - "
    "make_interval(secs => $3::int) AND $4 = ANY(string_to_array(switch_list, ',')) ORDER BY server_name LIMIT 1";

/* A softswitch's executable and configuration decide which directories this root process
 * reads, archives and deletes: they must belong to root (or to this process's own user) and
 * must not be writable by group or others. */
bool owner_trusted(const struct stat &st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool has_control_chars(const char *s) {
    for (; s != nullptr && *s != '\0'; s++) {
        if ((unsigned char)*s < 0x20 || *s == 0x7f)
            return true;
    }
    return false;
}

/* Why the running executable behind link_path (a /proc/<pid>/exe link whose target is
 * target) is not to be trusted, or NULL. The path must name the very file the process runs
 * (not another file in another mount namespace, not a replacement), and that file must be
 * owned as owner_trusted demands. *warn tells whether the reason deserves a WARNING. */
const char *exe_problem(const char *link_path, const char *target, bool *warn) {
    struct stat running, named;
    *warn = false;
    if (stat(link_path, &running) != 0 || stat(target, &named) != 0 || running.st_dev != named.st_dev ||
        running.st_ino != named.st_ino) {
        errno = 0;
        return "its executable is not the file at that path";
    }
    if (!owner_trusted(running)) {
        *warn = true;
        return "its executable is not owned by root or is writable by group or others";
    }
    return nullptr;
}

/* Which field of the record a key of the configuration file sets. */
char **conf_field(struct switch_conf *swi, const char *key) {
    if (strcmp(key, "switch_name") == 0)
        return &swi->name;
    if (strcmp(key, "cdr_directory") == 0)
        return &swi->cdr_dir;
    if (strcmp(key, "pcap_dir") == 0)
        return &swi->pcap_dir;
    return nullptr;
}

/* Reads the key = value lines of an open configuration file into swi; true when one of the
 * three keys was met. */
bool read_switch_conf(FILE *file, const char *path, struct switch_conf *swi) {
    bool key_found = false;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, file) >= 0) {
        char *save = nullptr;
        char *key = strtok_r(line, " =\r\n", &save);
        if (key == nullptr || key[0] == '#')
            continue;
        char *value = strtok_r(nullptr, " =\t\n", &save);
        if (value == nullptr || value[0] == '#')
            continue;
        char **field = conf_field(swi, key);
        if (field == nullptr)
            continue;
        key_found = true;
        str_strip(value);
        if (!zstr(*field)) {
            log_debug("Duplicated parameter '%s' found in switch configuration file '%s'!", key, path);
            continue;
        }
        if (value[0] == '\0')
            continue;
        free(*field);
        *field = strdup(value);
        char *_next = *field;
        check_mem(_next);
    }
    free(line);
    return key_found;
}

/* A directory from the file loses its trailing '/'; a missing one is made from the
 * default template and the softswitch's home. */
void set_data_dir(char *&field, const char *default_tmpl, const char *home) {
    if (field != nullptr) {
        field[path_len(field)] = '\0';
        return;
    }
    char *_next = nullptr;
    xsprintf(_next, default_tmpl, home);
    check_mem(_next);
    field = _next;
}

/* The directory part of an executable path without trailing '/' ("" for one in "/"). */
std::string exe_home(const char *target) {
    std::string home(target, (size_t)(get_basename(target) - target));
    home.resize(path_len(home.c_str()));
    return home;
}

/* Examines one process directory of /proc; registers its softswitch when it is one. */
void detect_process(const char *proc_dir) {
    std::string link_path = std::string(proc_dir) + "/exe";
    struct stat st;
    if (lstat(link_path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            log_debug_error("stat() failed on path '%s'!", link_path.c_str());
        errno = 0;
        return;
    }
    if (!S_ISLNK(st.st_mode))
        return;

    char target[4096] = {0};
    ssize_t len = readlink(link_path.c_str(), target, sizeof(target) - 1);
    if (len <= 0) {
        if (errno != ENOENT)
            log_debug_error("Failed to resolve symlink '%s'", link_path.c_str());
        errno = 0;
        return;
    }
    if ((size_t)len >= sizeof(target) - 1 || strcmp(get_basename(target), SWITCH_EXE_NAME) != 0)
        return;

    log_debug("Found running switch at '%s'", target);
    bool warn = false;
    if (const char *why = exe_problem(link_path.c_str(), target, &warn)) {
        if (warn)
            log_warn("Ignoring running switch at '%s': %s", target, why);
        else
            log_debug("Ignoring running switch at '%s': %s", target, why);
        return;
    }
    std::string home = exe_home(target);
    if (home.empty()) {
        log_debug("Couldn't find configuration file for running switch '%s'", target);
        return;
    }

    std::string conf_dir = home + "/conf";
    std::string conf_file = conf_dir + "/zorv_softswitch.conf";
    struct switch_conf *swi = parse_switch_conf(conf_file.c_str(), home.c_str());
    if (swi == nullptr)
        swi = switch_conf_lookup(conf_dir.c_str(), home.c_str());
    if (swi == nullptr)
        swi = switch_conf_lookup(home.c_str(), home.c_str());
    if (swi == nullptr) {
        log_debug("Couldn't find configuration file for running switch '%s'", target);
        return;
    }

    char *holder = nullptr;
    if (!switch_registered(swi->name)) {
        log_debug("Ignoring detected switch '%s' (not registered in the switch_profile table)", swi->name);
    } else if (switch_held_elsewhere(swi->name, &holder) != 0) {
        log_warn("Ignoring detected switch '%s': it cannot be told whether another server holds it", swi->name);
    } else if (holder != nullptr) {
        errno = 0;
        log_warn("Ignoring detected switch '%s': it already exists on server '%s'", swi->name, holder);
    } else if (!check_dir(swi->cdr_dir, R_OK) || !check_dir(swi->pcap_dir, R_OK)) {
        log_debug("Data directories of switch '%s' do not exist or cannot be used!", swi->name);
    } else if (switch_insert(swi) != 0) {
        log_debug("Couldn't insert switch '%s' into the database!", swi->name);
    } else {
        log_info("Detected switch '%s'; CDR: '%s'; PCAP; '%s'", swi->name, swi->cdr_dir, swi->pcap_dir);
    }
    free(holder);
    switch_conf_destroy(swi);
}

bool is_process_dir(const FTSENT *ent) {
    return ent->fts_info == FTS_D && ent->fts_level == 1 && str_is_number(ent->fts_name);
}

} // namespace

struct switch_conf *parse_switch_conf(const char *path, const char *dir) {
    log_assert(!zstr(path));
    log_assert(!zstr(dir));

    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            log_debug_error("stat() failed on file '%s'!", path);
        errno = 0;
        return nullptr;
    }
    /* Opened without blocking, so a FIFO or device met on the way is refused, not waited on;
     * the checks apply to what was opened. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    FilePtr file(fd < 0 ? nullptr : fdopen(fd, "r"));
    if (!file) {
        log_debug_error("Couldn't open configuration file '%s' for reading", path);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = 0;
        log_debug("Ignoring configuration file '%s': not a regular file", path);
        return nullptr;
    }
    if (!owner_trusted(st)) {
        errno = 0;
        log_warn("Ignoring configuration file '%s': not owned by root or writable by group or others", path);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    struct switch_conf *swi = switch_conf_create();
    bool key_found = read_switch_conf(file.get(), path, swi);
    errno = 0;
    file.reset();

    if (zstr(swi->name)) {
        if (key_found)
            log_debug("Switch name is missing in configuration file '%s'!", path);
        switch_conf_destroy(swi);
        return nullptr;
    }
    if (has_control_chars(swi->name) || has_control_chars(swi->cdr_dir) || has_control_chars(swi->pcap_dir)) {
        log_debug("Ignoring configuration file '%s': control characters in a value", path);
        switch_conf_destroy(swi);
        return nullptr;
    }
    set_data_dir(swi->cdr_dir, "%s/cdr", dir);
    set_data_dir(swi->pcap_dir, "%s/pcap", dir);
    swi->detected = 1;
    return swi;
}

struct switch_conf *switch_conf_lookup(const char *lookup_dir, const char *switch_dir) {
    log_assert(!zstr(lookup_dir));
    log_assert(!zstr(switch_dir));

    struct stat st;
    if (stat(lookup_dir, &st) != 0) {
        if (errno != ENOENT)
            log_debug_error("stat() failed on path '%s'!", lookup_dir);
        errno = 0;
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode))
        return nullptr;

    FsWalk walk(lookup_dir, FTS_NOSTAT);
    if (!walk.is_open()) {
        log_debug_error("Couldn't traverse directory '%s'!", lookup_dir);
        return nullptr;
    }
    struct switch_conf *swi = nullptr;
    FTSENT *ent;
    while (swi == nullptr && (ent = walk.next()) != nullptr) {
        if (ent->fts_info != FTS_NSOK && ent->fts_info != FTS_F)
            continue;
        size_t len = ent->fts_namelen;
        if (len >= 5 && strcmp(ent->fts_name + len - 5, ".conf") == 0)
            swi = parse_switch_conf(ent->fts_path, switch_dir);
    }
    if (swi == nullptr && errno != 0)
        log_debug_error("Couldn't process all files in directory '%s'!", lookup_dir);
    return swi;
}

bool switch_registered(const char *switch_name) {
    if (zstr(switch_name))
        return false;
    struct config *conf = config_get();
    const struct pgsql_conf *pg_cfg = conf != nullptr ? conf->pg_cfg : nullptr;
    config_release(conf);
    if (pg_cfg == nullptr)
        return false;

    PgConnPtr pg(pgsql_connect(pg_cfg));
    return pg && pgsql_exec(pg.get(), registered_sql, switch_name) == 0 && pgsql_ntuples(pg.get()) > 0;
}

int switch_held_elsewhere(const char *switch_name, char **holder) {
    log_assert(!zstr(switch_name));
    log_assert(holder != NULL);
    *holder = nullptr;
    struct config *conf = config_get();
    const struct pgsql_conf *pg_cfg = conf != nullptr ? conf->pg_cfg : nullptr;
    config_release(conf);
    if (pg_cfg == nullptr)
        return -1;
    PgConnPtr pg(pgsql_connect(pg_cfg));
    std::string expiry = std::to_string(SYNC_CACHE_EXP_TIME);
    if (!pg || pgsql_exec(pg.get(), holder_sql, QUILLO_SYNC_INSTANCE, cstr(app_cfg_get_id()), expiry.c_str(),
                          switch_name) != 0)
        return -1;
    if (pgsql_ntuples(pg.get()) > 0)
        *holder = pgsql_get(pg.get(), 0, 0);
    return 0;
}

int switch_detector(void) {
    char root[] = "/proc/";
    char *roots[] = {root, nullptr};
    FtsPtr fts(fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL, dir_cmp));
    if (!fts) {
        log_err("Couldn't traverse /proc directory!");
        return -1;
    }
    for (;;) {
        errno = 0;
        FTSENT *ent = fts_read(fts.get());
        if (ent == nullptr)
            break;
        if (ent->fts_level < 1 || ent->fts_info != FTS_D)
            continue;
        /* Nothing below a process directory (or any other directory of /proc) matters. */
        fts_set(fts.get(), ent, FTS_SKIP);
        if (!is_process_dir(ent))
            continue;
        if (is_killed())
            return 0;
        detect_process(ent->fts_path);
    }
    if (errno != 0)
        log_err("Couldn't process all items in /proc directory!");
    return 0;
}
