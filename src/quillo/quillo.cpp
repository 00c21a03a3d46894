/*
 * The service's passes over the switches' data, and the rules of its cycles: the local and
 * remote re-index and the per-minute indexing, the retention clean-up and local compression,
 * the daily backup of due days and the hourly CDR backup with its clean-up (contracts in
 * quillo.h). Each pass decides what is due and in which order; what it needs done it asks of
 * the library:
 *   - index_db: every statement of the local index (what a pass records or reads, by intent);
 *   - switch_tree: where a switch's data lies and every file operation below its directory;
 *   - day_archive: whether a day archive holds a day, restoring from it, removing what it holds;
 *   - cdr_pcap and storage: building archives, and sending, listing and deleting them remotely.
 * The file runs in this order: the index passes, the clean-up with the local compression, the
 * daily backup, the hourly backup.
 */
#define MODULE "Quillo"

#include "log.h"

#include "quillo.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "daemon.h"
#include "day_archive.h"
#include "fs.h"
#include "index_db.h"
#include "sqlite.h"
#include "storage.h"
#include "switch_tree.h"
#include "utils.h"
#include "xstring.h"

/* ==========================================================================================
 * Shared helpers of the index passes
 * ======================================================================================== */

namespace {

/* What the remote passes read from the settings: the storage ids and the PostgreSQL
 * settings (owned by the application configuration). */
struct StoreSettings {
    std::string cdr_store;
    std::string pcap_store;
    const struct pgsql_conf *pg_cfg = nullptr;
    bool unread = false; /* defaults that stand in for a settings row that could not be read */

    const std::string &store(DataType type) const { return type == DATA_CDR ? cdr_store : pcap_store; }
};

/* Copies the settings the remote passes need. false when no settings are published yet
 * (reported): guessing "no storage" then would drop every remote row. */
bool read_store_settings(StoreSettings &out) {
    struct config *conf = config_get();
    if (conf == nullptr) {
        log_debug("No service settings available!");
        return false;
    }
    out.cdr_store = cstr(conf->cdr_store_uuid);
    out.pcap_store = cstr(conf->pcap_store_uuid);
    out.pg_cfg = conf->pg_cfg;
    out.unread = conf->row_unread != 0;
    config_release(conf);
    return true;
}

/* Files a pass passed over: each reported at DEBUG as it is met, the count and the first
 * one at WARNING when the pass ends, so foreign files in a tree or a listing are seen once
 * per pass without a line per file at the default level. */
class SkipReport {
public:
    void add(const char *path) {
        if (count_++ == 0)
            first_ = path;
    }
    long count() const { return count_; }
    const std::string &first() const { return first_; }

private:
    long count_ = 0;
    std::string first_;
};

/* The end of every mark-and-sweep pass over remote (local 0) rows, after a successful mark,
 * and of a failed local (1) pass: the sweep when the pass was complete (rc 0), the reset in
 * every case, each on a connection borrowed for it. Neither failure changes the pass's
 * result rc, which is returned. */
int end_pass(int local, const struct switch_conf *swi, DataType type, int rc) {
    const char *word = data_types[type];
    if (rc == 0 && db_delete_missing(local, swi->uuid, type) != 0) {
        if (local)
            log_debug("Couldn't remove missing %s files for swicth '%s' from the database!", word, swi->uuid);
        else
            log_err("Couldn't remove missing remote %s files for swicth '%s' from the database!", word, swi->uuid);
    }
    if (db_set_upd_status(local, swi->uuid, type, 1) != 0) {
        if (local)
            log_debug("Couldn't reset files status for switch '%s'!", swi->uuid);
        else
            log_err("Couldn't reset remote files status for switch '%s'!", swi->uuid);
    }
    return rc;
}

} // namespace

/* ==========================================================================================
 * File index: row primitives, storages, local re-index
 * ======================================================================================== */

namespace {

/* Forgets what the verified remote archives hold of the switch's local files of that type
 * that have changed since, so their days become due again, and records local compressed
 * files made of archived files as archived themselves. Each file is looked at through the
 * switch's tree, relative to its directory. 0, or -1 (reported at DEBUG). */
int check_archived_files(const struct switch_conf *swi, DataType type);
/* The second half of check_archived_files alone: local compressed files made of archived
 * files recorded as archived themselves. 0, or -1 (reported at DEBUG). */
int carry_archived_to_compressed(const struct switch_conf *swi, DataType type,
                                 const std::vector<ArchivedFile> *archived);
/* Whether a pass may work in the switch's data directory of the type (see its definition). */
bool data_dir_trusted(const struct switch_conf *swi, DataType type);

/* check_archived_files, its failure reported at ERROR (not when a stop caused it): what it
 * missed is found by the next call, and the clean-up examines every file itself before it
 * deletes it. With only_carry, carry_archived_to_compressed alone. 0, or -1. */
int check_archived_files_reported(const struct switch_conf *swi, DataType type, bool only_carry = false) {
    int rc = only_carry ? carry_archived_to_compressed(swi, type, nullptr) : check_archived_files(swi, type);
    if (rc != 0 && !is_killed())
        log_err("Couldn't compare local %s files of switch '%s' with their archived state!", data_types[type],
                swi->uuid);
    return rc;
}

/* The switches and types (by uuid) whose local files the re-index has just compared with
 * their archived state: the backup that follows it in the cycle does not compare them all
 * again. Each entry is taken by that backup, and dropped by a compression of the switch's
 * files of that type; a file that changes otherwise in between is found by the next
 * re-index, and the clean-up examines every file itself before it deletes it. A re-index
 * marks only when no compression of the switch and type began after it did (a requested
 * re-index may overlap the daily clean-up): each drop moves on the count of changes, which
 * the re-index takes at its start. Guarded by compared_mutex. */
std::mutex compared_mutex;
std::set<std::pair<std::string, int>> compared_by_reindex;
std::map<std::pair<std::string, int>, unsigned long> compare_changes;

/* Drops the mark of the switch and type; the count of changes after it. */
unsigned long unmark_compared(const struct switch_conf *swi, DataType type) {
    std::lock_guard<std::mutex> lock(compared_mutex);
    const auto key = std::make_pair(std::string(swi->uuid), (int)type);
    compared_by_reindex.erase(key);
    return ++compare_changes[key];
}

/* Marks the switch and type compared, unless a change was counted after `since`. */
void mark_compared(const struct switch_conf *swi, DataType type, unsigned long since) {
    std::lock_guard<std::mutex> lock(compared_mutex);
    const auto key = std::make_pair(std::string(swi->uuid), (int)type);
    if (compare_changes[key] == since)
        compared_by_reindex.insert(key);
}

/* Whether the re-index has compared them since the last call for them. */
bool take_compared(const struct switch_conf *swi, DataType type) {
    std::lock_guard<std::mutex> lock(compared_mutex);
    return compared_by_reindex.erase({swi->uuid, (int)type}) > 0;
}

/* The data directory of a type, without trailing '/' (empty when unset or "/"). */
std::string switch_dir(const struct switch_conf *swi, DataType type) {
    const char *dir = type == DATA_CDR ? swi->cdr_dir : swi->pcap_dir;
    return std::string(cstr(dir), path_len(dir));
}

/* The walk of one local pass below `root` (the data directory of `tree` or a directory in
 * it): every data file found goes to rows.insert, inside the pass's transaction. Nothing is
 * followed through a link: a link named like a data file is reported with the other entries
 * so named that are no regular files, any other link by the tree. 0, or -1 (reported unless
 * a stop ended it). */
int reindex_local_walk(IndexLocalWriter &rows, const struct switch_conf *swi, DataType type, SwitchTree &tree,
                       const std::string &root) {
    const char *word = data_types[type];
    const std::string &dir = tree.root();
    SkipReport skipped, foreign;
    /* The pass goes on past what cannot be read: the rows of what cannot be read are swept
     * and come back with the first pass that can read it again. */
    auto unreadable = [&](const std::string &path, int error) {
        errno = error;
        log_warn("Couldn't read '%s' in %s directory of switch '%s'", path.c_str(), word, swi->name);
    };
    /* A data directory reached through another account's link is left alone: its rows stay. */
    if (!tree.is_open() && !tree.refused_link().empty())
        return -1;
    if (!tree.is_open()) {
        unreadable(dir, errno);
        return 0;
    }
    int rc = tree.walk(root, [&](const SwitchTree::Entry &ent) {
        time_t ts;
        const LocalKind *kind = local_kind_of(dir, type, ent.path.c_str(), &ts);
        if (kind == nullptr) {
            if (ent.type == DT_LNK)
                tree.report_link(ent.path);
            log_debug("Skipping '%s': not a %s data file name", ent.path.c_str(), word);
            skipped.add(ent.path.c_str());
            return 0;
        }
        /* Only regular files are data: a link (or anything else) named like a data file is
         * never indexed, so no step archives through it, deletes it or waits for it. */
        if (ent.type != DT_REG) {
            log_debug("Skipping '%s': not a regular file", ent.path.c_str());
            foreign.add(ent.path.c_str());
            return 0;
        }
        if (rows.insert(swi->uuid, type, ts, ent.path.c_str(), kind->compressed != 0) == 0)
            return 0;
        if (kind->compressed)
            log_debug("Couldn't insert compressed %s file '%s' into the database!", word, ent.path.c_str());
        else
            log_debug("Couldn't insert %s file '%s' into the database!", word, ent.path.c_str());
        return -1;
    }, unreadable);
    if (rc != 0 && !is_killed() && errno != 0)
        log_debug_error("Couldn't process all files in %s directory '%s'", word, root.c_str());
    errno = 0;
    if (rc == 0 && skipped.count() > 0)
        log_warn("Left %ld files alone in %s directory '%s' of switch '%s' that are no %s data files, such as '%s'",
                 skipped.count(), word, root.c_str(), swi->name, word, skipped.first().c_str());
    if (rc == 0 && foreign.count() > 0)
        log_warn("Left %ld entries alone in %s directory '%s' of switch '%s' that are named like %s data files but "
                 "are no regular files (never archived, followed or deleted), such as '%s'",
                 foreign.count(), word, root.c_str(), swi->name, word, foreign.first().c_str());
    return rc;
}

} // namespace

int db_update_storages(void) {
    StoreSettings settings;
    if (!read_store_settings(settings))
        return -1;
    if (settings.unread) {
        // "No storage" read from a fallback would drop every remote row and backup mark.
        errno = 0;
        log_err("The service settings could not be read; the index's storages stay as they are");
        return -1;
    }
    return index_db_set_storages(settings.cdr_store.c_str(), settings.pcap_store.c_str());
}

int db_set_upd_status(int local, const char *switch_uuid, DataType type, int reset) {
    return index_db_set_flags(local, switch_uuid, type, reset);
}

int db_delete_missing(int local, const char *switch_uuid, DataType type) {
    return index_db_sweep(local, switch_uuid, type);
}

int db_local_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path,
                    int compressed, int updated) {
    log_assert(db != NULL);
    log_assert(!zstr(switch_uuid));
    log_assert(ts > 0);
    log_assert(!zstr(path));
    return IndexLocalWriter(db, updated ? INDEX_FOUND : INDEX_ADD).insert(switch_uuid, type, ts, path, compressed != 0);
}

int db_remote_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path, int updated,
                     const char *store_uuid) {
    log_assert(db != NULL);
    log_assert(!zstr(switch_uuid));
    log_assert(ts > 0);
    log_assert(!zstr(path));
    log_assert(!zstr(store_uuid));
    return index_db_insert_remote(db, switch_uuid, type, ts, path, updated, store_uuid);
}

int reindex_local_switch(struct switch_conf *swi, DataType type) {
    log_assert(swi != NULL);
    /* Left alone, rows and all (reported by the tree); the other switches and types go on. */
    if (!data_dir_trusted(swi, type))
        return 0;
    const unsigned long changes = unmark_compared(swi, type);
    const std::string dir = switch_dir(swi, type);
    SwitchTree tree(dir, data_types[type], swi->name);
    /* The rows are read first and compared with what the walk finds: a file found as its row
     * says is not written, and the rows of files not found are deleted, all in the pass's
     * transaction. */
    int rc = index_db_reindex_local(swi->uuid, type, [&](IndexLocalWriter &rows) {
        return dir.empty() ? 0 : reindex_local_walk(rows, swi, type, tree, dir);
    });
    /* A failed pass changed nothing: its flags are reset on their own. */
    if (rc != 0)
        end_pass(1, swi, type, rc);
    /* The pass itself has done its work: a failed comparison leaves the clean-up's own check
     * of every file it would delete. */
    if (rc == 0 && check_archived_files_reported(swi, type) == 0)
        mark_compared(swi, type, changes);
    return rc;
}

/* ==========================================================================================
 * Per-minute indexing
 * ======================================================================================== */

namespace {

/* What a per-minute pass keeps for the next one, for each switch and type: the directory it
 * listed, the paths below it that have a local row, and how many rows lie below it. Only the
 * names of a listing that the kept paths lack are parsed and written, so a name skipped must
 * have its row: when any row of the database changed between two passes (the change mark
 * read at the start of a pass is not the one read at the end of the last), a pass reads the
 * paths below each directory anew before it trusts what it kept (a count would not do: a row
 * deleted and another written below the same directory leave it as it was). A pass that
 * fails, or whose transaction is not committed, forgets what it kept of the directories it
 * touched. */
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
struct ListedDir {
    std::string dir;
    std::unordered_set<std::string, NameHash, std::equal_to<>> indexed;
    long long rows = -1;
    bool trusted = false; /* no row changed since it was counted */
    /* The directory as it was when it was last listed whole (`listed` false: no such
     * listing to rely on). A name comes and goes only with a new change time of its
     * directory; that listing is relied on only when its change time was older than the
     * listing's start, so that nothing made during that listing can share it. */
    bool listed = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime = {0, 0};
};
using ListedKey = std::pair<std::string, int>; /* switch uuid, type */
using ChangeMark = std::pair<long long, long long>;

/* The state of one pass: the directories it touched, whether it compared the change mark. */
struct PopulatePass {
    std::set<ListedKey> touched;
    bool compared = false;
};

std::mutex listed_mutex; /* held by a pass for its whole length; guards the two below */
std::map<ListedKey, ListedDir> listed;
ChangeMark listed_mark{-1, -1}; /* read at the end of the last pass's last directory */

/* The base names of the raw minute files of a type: their strftime template and length. */
const char *const minute_name_tmpls[2] = {CDR_MINUTE_TMPL, "%Y%m%d%H%M.pcap"};
const size_t minute_name_lens[2] = {16, 17};

/* True when the entry `name` (of DT_ type `type`) of the directory open at fd is a regular
 * file (never through a link). */
bool regular_entry(int fd, const char *name, unsigned char type) {
    if (type != DT_UNKNOWN)
        return type == DT_REG;
    struct stat st;
    return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

/* Indexes, as one group of the pass's transaction, the raw minute files that the index lacks
 * in the directory of `minute` (CDR: its hour; PCAP: its day), listed once through the
 * tree's descriptors; existing rows are left as they are. 0 when done or when there is
 * nothing to index (no directory, or one that cannot be examined); -1 when the minute's
 * directory is not a directory, cannot be listed, or an insert failed (reported; nothing of
 * this call is then kept), or a stop was requested; -2 when the transaction is no longer
 * open. The caller holds listed_mutex. */
int populate_type(const IndexGroup &group, const struct switch_conf *swi, DataType type, time_t minute,
                  PopulatePass &pass) {
    /* No directory means no data (as in the full pass), never the file system's root. */
    const std::string dir = switch_dir(swi, type);
    if (dir.empty())
        return 0;
    const char *word = data_types[type];
    SwitchTree tree(dir, word, swi->name);
    std::string minute_dir;
    minute_path(dir, type, minute, &minute_dir);
    struct stat st;
    const int there = tree.probe(minute_dir, &st);
    if (there == 1 && !S_ISDIR(st.st_mode)) {
        if (S_ISLNK(st.st_mode)) {
            tree.report_link(minute_dir);
            return 0; /* never followed: nothing there is data */
        }
        log_debug("'%s' is not a directory!", minute_dir.c_str());
        return -1;
    }
    if (there != 1)
        return 0; /* missing, or reported by the probe */
    const ListedKey key{swi->uuid, type};
    pass.touched.insert(key);
    ListedDir &seen = listed[key];
    if (seen.dir != minute_dir)
        seen = ListedDir{minute_dir, {}, -1};
    std::vector<std::string> added;
    auto walk = [&](IndexLocalWriter &rows) {
        if (!pass.compared) {
            ChangeMark mark;
            if (rows.change_mark(&mark) != 0 || mark != listed_mark)
                for (auto &entry : listed)
                    entry.second.trusted = false;
            pass.compared = true;
        }
        const int fd = tree.dir(minute_dir);
        if (fd < 0) {
            if (errno == ENOENT)
                return 0;
            log_debug_error("Couldn't traverse %s directory '%s'!", word, minute_dir.c_str());
            return -1;
        }
        /* Nothing came into the directory since its last whole listing, and every name of
         * that listing has its row: nothing to list. */
        struct stat dir_st;
        if (fstat(fd, &dir_st) != 0) {
            log_debug_error("Couldn't traverse %s directory '%s'!", word, minute_dir.c_str());
            return -1;
        }
        if (seen.trusted && seen.listed && seen.dev == dir_st.st_dev && seen.ino == dir_st.st_ino &&
            seen.ctime.tv_sec == dir_st.st_ctim.tv_sec && seen.ctime.tv_nsec == dir_st.st_ctim.tv_nsec)
            return 0;
        seen.listed = false;
        struct timespec start;
        clock_gettime(CLOCK_REALTIME_COARSE, &start);
        if (!seen.trusted) {
            std::vector<std::string> below;
            if (rows.paths_below(minute_dir, below) != 0)
                return -1;
            seen.indexed.clear();
            seen.indexed.insert(below.begin(), below.end());
            seen.rows = (long long)below.size();
        }
        seen.trusted = true;
        /* The names of the listing that have no row, then their rows. */
        const size_t name_len = minute_name_lens[type];
        std::vector<std::string> missing;
        if (!dir_each(fd, [&](const char *name, unsigned char entry_type) {
                if (strlen(name) == name_len && seen.indexed.find(std::string_view(name, name_len)) ==
                                                    seen.indexed.end() && regular_entry(fd, name, entry_type))
                    missing.emplace_back(name);
                return true;
            })) {
            log_debug_error("Couldn't process all files in %s directory '%s'", word, minute_dir.c_str());
            return -1;
        }
        for (std::string &name : missing) {
            if (is_killed())
                return -1;
            /* A minute file of this very directory, as the full pass takes it. */
            const time_t t = parse_exact(name.c_str(), minute_name_tmpls[type]);
            const std::string path = minute_dir + "/" + name;
            if (t <= 0 || minute_path(dir, type, t) != path)
                continue;
            if (rows.insert(swi->uuid, type, t, path.c_str(), false) != 0) {
                log_debug("Couldn't insert %s file '%s' into the database!", word, path.c_str());
                return -1;
            }
            added.push_back(std::move(name));
        }
        if (is_killed())
            return -1;
        seen.listed = dir_st.st_ctim.tv_sec < start.tv_sec ||
                      (dir_st.st_ctim.tv_sec == start.tv_sec && dir_st.st_ctim.tv_nsec < start.tv_nsec);
        seen.dev = dir_st.st_dev;
        seen.ino = dir_st.st_ino;
        seen.ctime = dir_st.st_ctim;
        return 0;
    };
    int rc = group([&](IndexLocalWriter &rows) {
        int done = walk(rows);
        /* Taken last: what the next pass compares with (the commit changes no row). */
        if (rows.change_mark(&listed_mark) != 0)
            listed_mark = {-1, -1};
        return done;
    });
    if (rc != 0) {
        seen = ListedDir{};
        return rc;
    }
    for (std::string &name : added)
        seen.indexed.insert(std::move(name));
    seen.rows += (long long)added.size();
    return 0;
}

/* After a pass: forgets what the pass kept of its directories when it failed (its transaction
 * not committed), and the directories of switches no longer listed (uuids: those of the
 * switch list, or NULL to keep the others). The caller holds listed_mutex. */
void end_listing(int failed_pass, const PopulatePass &pass, const std::set<std::string> *uuids) {
    if (failed_pass != 0)
        listed_mark = {-1, -1};
    for (auto it = listed.begin(); it != listed.end();) {
        if ((failed_pass != 0 && pass.touched.count(it->first) != 0) ||
            (uuids != nullptr && uuids->count(it->first.first) == 0))
            it = listed.erase(it);
        else
            ++it;
    }
}

} // namespace

int db_populate_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    const time_t minute = now - now % 60;
    std::lock_guard<std::mutex> hold(listed_mutex);
    PopulatePass pass;
    int rc = index_db_add_local_groups(
        [&](const IndexGroup &group) { return populate_type(group, swi, type, minute, pass) == 0 ? 0 : -1; });
    end_listing(rc, pass, nullptr);
    return rc;
}

int db_populate(time_t now) {
    log_assert(now > 0);
    ListPtr list(switch_list());
    if (!list) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    const time_t minute = now - now % 60 - 60;
    const size_t n = list_len(list.get());
    std::set<std::string> uuids;
    for (size_t i = 0; i < n; i++)
        uuids.insert(((struct switch_conf *)list_get(list.get(), (long)i))->uuid);
    std::lock_guard<std::mutex> hold(listed_mutex);
    PopulatePass pass;
    /* One transaction for every switch, one savepoint for each directory: a failure undoes
     * that directory's rows only, and the pass costs one commit. */
    int failed_pass = index_db_add_local_groups([&](const IndexGroup &group) {
        for (size_t i = 0; i < n && !is_killed(); i++) {
            struct switch_conf *swi = (struct switch_conf *)list_get(list.get(), (long)i);
            const char *failed = "CDR";
            int rc = populate_type(group, swi, DATA_CDR, minute, pass);
            if (rc == 0) {
                failed = "PCAP";
                rc = populate_type(group, swi, DATA_PCAP, minute, pass);
            }
            if (rc == -2) /* a failure ended the transaction */
                break;
            if (rc != 0 && !is_killed())
                log_debug("Failed to re-index recent %s data for switch '%s'!", failed, swi->uuid);
        }
        return is_killed() ? -1 : 0;
    });
    end_listing(failed_pass, pass, &uuids);
    return 0;
}

/* ==========================================================================================
 * Remote re-index
 * ======================================================================================== */

namespace {

/* Remote day archives below "name/": CDR, then PCAP. */
const char *const remote_tmpls[2] = {"%Y/%m/%d.tar.gz", "%Y/%m/%Y%m%d.tar"};

/* The time of a listed object path of the switch `name` (no trailing '/') with the layout
 * `tmpl` below "name/", or -1. The name is compared as text, never used as a template. */
time_t remote_path_time(const std::string &name, const char *path, const char *tmpl) {
    if (strncmp(path, name.c_str(), name.size()) != 0 || path[name.size()] != '/')
        return -1;
    return parse_exact(path + name.size() + 1, tmpl);
}

/* The switch name as remote paths begin with it: no trailing '/'. */
std::string remote_name(const struct switch_conf *swi) { return std::string(cstr(swi->name), path_len(swi->name)); }

/* Which listing a remote pass reads and how its rows are written. */
struct RemotePass {
    const char *word;                     /* "cdr", "pcap" or "backup" in messages */
    const char *tmpl;                     /* layout below "name/" */
    bool hourly;                          /* backup_files rather than remote_files */
    List *(*list)(Store *, const char *); /* the storage front's listing */
};

/* Indexes every parsable path of `list` in one transaction. 0, or -1 after a rollback
 * (reported unless a stop ended it). */
int remote_insert_listing(const struct switch_conf *swi, DataType type, const RemotePass &pass, List *list,
                          const std::string &store) {
    std::string name = remote_name(swi);
    SkipReport skipped;
    std::vector<std::pair<std::string, time_t>> items;
    size_t n = list_len(list);
    for (size_t i = 0; i < n; i++) {
        const char *path = cstr((const char *)list_get(list, (long)i));
        time_t ts = remote_path_time(name, path, pass.tmpl);
        if (ts > 0) {
            items.emplace_back(path, ts);
            continue;
        }
        if (pass.hourly)
            log_debug("Couldn't parse remote backup file path '%s'!", path);
        else
            log_debug("Couldn't parse remote %s file '%s'!", pass.word, path);
        skipped.add(path);
    }
    log_debug_verbose("Start sqlite transaction");
    log_debug_verbose("Insert new %s files", pass.word);
    if (index_db_record_listing(swi->uuid, type, store.c_str(), pass.hourly, items) != 0)
        return -1;
    if (skipped.count() > 0)
        log_warn("Left %ld remote %s files of switch '%s' alone whose names could not be parsed, such as '%s'",
                 skipped.count(), pass.word, swi->name, skipped.first().c_str());
    return 0;
}

/* Lists the pass's objects of the switch and indexes them. 0 (an empty listing indexes
 * nothing), or -1 when the listing or the insert failed. A failed listing never reads as an
 * empty one: that would sweep every row. */
int remote_list_and_insert(Store *store, const std::string &store_uuid, const struct switch_conf *swi, DataType type,
                           const RemotePass &pass) {
    log_debug_verbose("List remote %s files", pass.word);
    std::string name = remote_name(swi);
    ListPtr list(pass.list(store, name.c_str()));
    if (!list) {
        if (!is_killed()) {
            if (pass.hourly)
                log_debug("Couldn't list remote backup files!");
            else
                log_err("Couldn't list remote files!");
        }
        return -1;
    }
    if (list_len(list.get()) == 0)
        return 0;
    return remote_insert_listing(swi, type, pass, list.get(), store_uuid);
}

} // namespace

int reindex_remote_switch(const struct switch_conf *swi, DataType type) {
    log_assert(swi != NULL);
    const char *word = data_types[type];
    log_debug_verbose("Mark all %s files as outdated", word);
    if (db_remote_set_upd_status(swi->uuid, type, 0) != 0) {
        log_debug("Couldn't update files status for switch '%s'!", swi->uuid);
        return -1;
    }
    const RemotePass pass = {word, remote_tmpls[type], false, type == DATA_CDR ? store_list_cdr : store_list_pcap};
    int rc = 0;
    StoreSettings settings;
    if (!read_store_settings(settings)) {
        rc = -1;
    } else {
        log_debug_verbose("Initialize remote storage");
        const std::string &store_uuid = settings.store(type);
        if (!store_uuid.empty()) {
            StorePtr store(store_init(settings.pg_cfg, store_uuid.c_str()));
            rc = store ? remote_list_and_insert(store.get(), store_uuid, swi, type, pass) : -1;
        }
    }
    return end_pass(0, swi, type, rc);
}

/* ==========================================================================================
 * Full re-index
 * ======================================================================================== */

namespace {

/* One step of the full re-index of a switch. */
struct ReindexStep {
    int (*run)(struct switch_conf *swi);
    bool remote; /* a failure while a stop is requested ends the run quietly with 0 */
};

int reindex_step_local_cdr(struct switch_conf *swi) { return reindex_local_switch(swi, DATA_CDR); }
int reindex_step_local_pcap(struct switch_conf *swi) { return reindex_local_switch(swi, DATA_PCAP); }
int reindex_step_remote_cdr(struct switch_conf *swi) { return reindex_remote_switch(swi, DATA_CDR); }
int reindex_step_remote_pcap(struct switch_conf *swi) { return reindex_remote_switch(swi, DATA_PCAP); }

/* The five steps of one switch (only the two local ones without `remote`): 0, 1 when a stop
 * ended a remote step, -1 on failure (reported). */
int reindex_switch(struct switch_conf *swi, bool remote) {
    static const ReindexStep steps[] = {
        {reindex_step_local_cdr, false},  {reindex_step_local_pcap, false},   {reindex_step_remote_cdr, true},
        {reindex_step_remote_pcap, true}, {db_backup_reindex_switch, true},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]) && (remote || !steps[i].remote); i++) {
        const char *name = swi->name, *uuid = swi->uuid;
        switch (i) {
        case 0: log_debug("Re-indexing CDR files of switch '%s' (%s)", name, uuid); break;
        case 1: log_debug("Re-indexing PCAP files of switch '%s' (%s)", name, uuid); break;
        case 2: log_debug("Re-indexing remote CDR files of switch '%s' (%s)", name, uuid); break;
        case 3: log_debug("Re-indexing remote PCAP files of switch '%s' (%s)", name, uuid); break;
        default: log_debug("Re-indexing temporary CDR backup files of switch '%s' (%s)", name, uuid); break;
        }
        if (steps[i].run(swi) == 0)
            continue;
        if (steps[i].remote && is_killed())
            return 1;
        switch (i) {
        case 0: log_err("Failed to re-index local CDR files for switch '%s'!", uuid); break;
        case 1: log_err("Failed to re-index local PCAP files for switch '%s'!", uuid); break;
        case 2: log_err("Failed to re-index remote CDR files for switch '%s'!", uuid); break;
        case 3: log_err("Failed to re-index remote PCAP files for switch '%s'!", uuid); break;
        default: log_err("Failed to re-index remote backup files for switch '%s'!", uuid); break;
        }
        return -1;
    }
    return 0;
}

/* True when a storage named in the (read) settings has no row in storage_connections: an
 * update that failed, or one a reload has not run yet. Every remote insert for it would fail. */
bool storages_missing(void) {
    StoreSettings settings;
    if (!read_store_settings(settings) || settings.unread)
        return false;
    return index_db_storages_missing(settings.cdr_store.c_str(), settings.pcap_store.c_str()) == 1;
}

} // namespace

int db_reindex(void) {
    // The remote passes write rows that refer to the storages named in the settings: an
    // update that failed (or has not run yet after a reload) is retried first, instead of
    // failing every remote insert of the run.
    if (storages_missing()) {
        log_info("Storages named in the settings are missing from the index; updating them");
        if (db_update_storages() != 0)
            log_err("Couldn't update remote storage connection settings!");
    }
    // Defaults that stand in for unread settings name no storage: the remote passes would
    // take that for a fact and sweep every remote and backup row.
    StoreSettings settings;
    bool remote = !(read_store_settings(settings) && settings.unread);
    if (!remote) {
        errno = 0;
        log_warn("The service settings could not be read; remote rows are left as they are");
    }
    ListPtr list(switch_list());
    if (!list) {
        log_err("Couldn't retrieve list of switches!");
        return -1;
    }
    size_t n = list_len(list.get());
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = (struct switch_conf *)list_get(list.get(), (long)i);
        int rc = reindex_switch(swi, remote);
        if (rc < 0 && index_db_switch_gone(swi->uuid) == 1) {
            // Deleted while its passes ran: its rows went with it, nothing is left to index.
            errno = 0;
            log_warn("Switch '%s' (%s) was removed during the re-index; skipped", swi->name, swi->uuid);
            continue;
        }
        if (rc < 0)
            return -1;
        if (rc > 0)
            break;
    }
    return 0;
}

/* ==========================================================================================
 * Hourly CDR backup rows
 * ======================================================================================== */

namespace {

/* Hourly CDR archives below "name/". */
const char *const backup_tmpl = "%Y/%m/%d/%H.tar.gz";

} // namespace

int db_backup_insert(sqlite3 *db, const struct switch_conf *swi, time_t ts, const char *path, const char *store_uuid,
                     int upd) {
    log_assert(db != NULL);
    log_assert(swi != NULL);
    log_assert(ts > 0);
    log_assert(!zstr(path));
    log_assert(!zstr(store_uuid));
    return index_db_insert_hourly(db, cstr(swi->uuid), store_uuid, ts, path, upd);
}

int db_backup_set_upd_status(const struct switch_conf *swi, const char *store_uuid, int reset) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    return index_db_hourly_set_flags(cstr(swi->uuid), store_uuid, reset);
}

int db_backup_delete_missing(const struct switch_conf *swi, const char *store_uuid) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    return index_db_hourly_sweep(cstr(swi->uuid), store_uuid);
}

int db_backup_reindex_switch(struct switch_conf *swi) {
    log_assert(swi != NULL);
    StoreSettings settings;
    if (!read_store_settings(settings))
        return -1;
    const std::string &store_uuid = settings.cdr_store;
    if (store_uuid.empty())
        return 0;
    StorePtr store(store_init(settings.pg_cfg, store_uuid.c_str()));
    if (!store) {
        log_debug("Couldn't configure remote storage!");
        return -1;
    }
    int rc = -1;
    if (db_backup_set_upd_status(swi, store_uuid.c_str(), 0) != 0) {
        log_debug("Couldn't mark entries for update!");
    } else {
        const RemotePass pass = {"backup", backup_tmpl, true, store_list_backup_cdr};
        rc = remote_list_and_insert(store.get(), store_uuid, swi, DATA_CDR, pass);
        if (rc == 0 && db_backup_delete_missing(swi, store_uuid.c_str()) != 0)
            log_debug("Couldn't delete missing entries!");
    }
    if (db_backup_set_upd_status(swi, store_uuid.c_str(), 1) != 0)
        log_debug("Couldn't reset DB update status!");
    return rc;
}

/* ==========================================================================================
 * Shared helpers of the clean-up and the backups
 * ======================================================================================== */

namespace {

const time_t DAY = 86400;
const time_t HOUR = 3600;

/* What a clean-up or backup step reads from the settings for one data type. */
struct TypeSettings {
    const struct pgsql_conf *pg_cfg = nullptr;
    std::string store;   /* the type's storage id; empty when none is set */
    std::string tempdir; /* temporary directory with a trailing '/'; empty when disabled */
    long raw = 0;        /* keep_cdr, keep_pcap */
    long archives = 0;   /* keep_cdr_archives, keep_pcap_archives */
    long remote = 0;     /* keep_cdr_remote, keep_pcap_remote */
};

/* Copies the type's settings. false (reported) while no snapshot is published. */
bool read_type_settings(DataType type, TypeSettings &out) {
    struct config *conf = config_get();
    if (conf == nullptr) {
        log_debug("No service settings available!");
        return false;
    }
    const bool cdr = type == DATA_CDR;
    out.pg_cfg = conf->pg_cfg;
    out.store = cstr(cdr ? conf->cdr_store_uuid : conf->pcap_store_uuid);
    if (!zstr(conf->tempdir))
        out.tempdir = std::string(conf->tempdir, path_len(conf->tempdir)) + "/";
    out.raw = cdr ? conf->keep_cdr : conf->keep_pcap;
    out.archives = cdr ? conf->keep_cdr_archives : conf->keep_pcap_archives;
    out.remote = cdr ? conf->keep_cdr_remote : conf->keep_pcap_remote;
    config_release(conf);
    return true;
}

/* The start of the UTC day of now minus `days` days, or 0 when that does not lie after the
 * epoch: a day whose start lies strictly below it is outdated for `days`. */
long outdated_limit(time_t now, long days) {
    const long today = (long)(now - now % DAY);
    if (days < 0)
        days = 0;
    return days < today / DAY ? today - days * DAY : 0;
}

/* The UTC calendar fields of a time, as the data layouts print them. */
struct UtcFields {
    int year, mon, mday, hour;
};

UtcFields utc_fields(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour};
}

/* The per-switch loop of the daily tasks: step(swi, type) for every switch of the list in
 * its order, CDR then PCAP, until a stop is requested; failed(swi, type) reports a failure
 * that a stop did not cause. A failed CDR step does not skip the switch's PCAP step: the
 * PCAP data would otherwise wait, unsent or undeleted, for as long as the CDR fault lasts. */
template <class Step, class Failed>
void for_each_switch_type(List *list, Step step, Failed failed) {
    size_t n = list_len(list);
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = (struct switch_conf *)list_get(list, (long)i);
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            if (step(swi, type) == 0)
                continue;
            if (is_killed())
                return;
            failed(swi, type);
        }
    }
}

/* The switch's data tree of the type (not open when it has none). */
SwitchTree tree_of(const struct switch_conf *swi, DataType type) {
    return SwitchTree(switch_dir(swi, type), data_types[type], swi->name);
}

/* Whether a pass may work in the switch's data directory of the type: false when its path
 * goes through a symbolic link that root does not own (reported at ERROR by the tree), or
 * when the directory it leads to now is, holds or lies inside another switch's directory or
 * the service's own (reported); the pass then leaves that switch and type alone. */
bool data_dir_trusted(const struct switch_conf *swi, DataType type) {
    SwitchTree tree = tree_of(swi, type);
    if (!tree.refused_link().empty())
        return false;
    if (!tree.is_open()) {
        errno = 0;
        return true; /* nothing there: each pass says so as before */
    }
    /* Where the descriptor leads, as the kernel names it. */
    char buf[PATH_MAX + 1];
    const std::string fd_link = str_format("/proc/self/fd/%d", tree.dir(tree.root()));
    ssize_t n = readlink(fd_link.c_str(), buf, sizeof(buf));
    if (n <= 0 || (size_t)n >= sizeof(buf)) {
        log_debug_error("Couldn't resolve %s directory '%s' of switch '%s'", data_types[type], tree.root().c_str(),
                        swi->name);
        return false;
    }
    return switch_dir_overlaps(swi, data_types[type], tree.root().c_str(), std::string(buf, (size_t)n).c_str()) == 0;
}

/* Appends to out the rows that read(rows) gives (an index_db read) as archived files. 0, or
 * -1 (reported, or no connection lent). */
template <class Read>
int read_archived(std::vector<ArchivedFile> &out, Read read) {
    std::vector<IndexFile> rows;
    if (read(rows) != 0)
        return -1;
    for (IndexFile &r : rows)
        out.push_back({r.id, std::move(r.path), r.archived, {r.size, r.mtime, r.ino, r.ctime}});
    return 0;
}

/* Archived files as the index records their states (id: as each record says). */
IndexFile index_row(long long id, const std::string &path, const FileState &state) {
    return {id, path, true, state.size, state.mtime, state.ino, state.ctime};
}
std::vector<IndexFile> index_rows(const std::vector<ArchivedFile> &files) {
    std::vector<IndexFile> rows;
    for (const ArchivedFile &f : files)
        rows.push_back(index_row(f.id, f.path, f.state));
    return rows;
}

} // namespace

/* ==========================================================================================
 * Retention clean-up and local compression
 * ======================================================================================== */

namespace {

/* Phase 1: unlinks every local file of the switch's days of that type outdated for `limit`,
 * then deletes their rows. A file that cannot be unlinked is
 * reported and loses its row all the same: the next re-index finds it again. The directories
 * emptied go when they lie wholly before `empty_before` (the purge of backed-up days' limit,
 * as the sweep's). 0, or -1 (reported unless a stop ended it). */
int purge_local(const struct switch_conf *swi, DataType type, long limit, long empty_before) {
    const char *word = data_types[type];
    SwitchTree tree = tree_of(swi, type);
    std::vector<std::string> removed;
    int rc = index_db_purge_local(swi->uuid, type, limit, [&](const char *path) {
        if (is_killed())
            return -1;
        /* Only a regular file reached without a link is ours to delete. */
        struct stat st;
        int found = tree.probe(path, &st);
        if (found == 0)
            removed.emplace_back(path);
        if (found != 1 || !S_ISREG(st.st_mode))
            return 0;
        log_debug_verbose("Removing outdated local file '%s'", path);
        if (tree.unlink(path) != 0)
            log_debug_error("Couldn't remove outdated local %s file '%s'!", word, path);
        else
            removed.emplace_back(path);
        errno = 0;
        return 0;
    });
    /* The directories of the days gone go too, once empty. */
    tree.remove_empty_parents(removed, type, empty_before);
    return rc;
}

/* Phase 2: of the switch's backed-up days of that type outdated for `limit`, unlinks every
 * local file that the day's verified remote archive holds as the file is now, and deletes
 * the rows of those files and of files already gone. A file that is in no verified remote
 * archive, or has changed since it was archived, stays with its row (reported once per
 * call at WARNING); the backup sends its day again. A file that cannot be unlinked is
 * reported and loses its row all the same: the next re-index finds it again. The rows are
 * read first; files are examined and removed without the connection. 0, or -1 (reported
 * unless a stop ended it). */
int purge_backed_up(const struct switch_conf *swi, DataType type, long limit) {
    const char *word = data_types[type];
    std::vector<ArchivedFile> files;
    if (read_archived(files, [&](auto &rows) { return index_db_backed_up_files(swi->uuid, type, limit, rows); }) != 0)
        return -1;
    std::vector<long long> gone, unproven;
    std::vector<std::string> removed;
    SkipReport kept, unidentified;
    SwitchTree tree = tree_of(swi, type);
    for (const ArchivedFile &f : files) {
        if (is_killed())
            return -1;
        FileState now;
        int found = file_state(tree, f.path, &now);
        if (found < 0 || found == 2 || (found == 1 && (!f.archived || !same_state(f.state, now)))) {
            kept.add(f.path.c_str());
            continue;
        }
        if (found == 1 && !state_identified(f.state)) {
            /* Size and modification time alone are what the file's owner can set back: the
             * day is compared with its remote archive first, which records the rest. */
            unproven.push_back(f.id);
            unidentified.add(f.path.c_str());
            continue;
        }
        if (found == 1) {
            /* What goes is the inode whose state was compared, in that state, from the
             * descriptor it was read from: a version renamed over the name meanwhile, or a
             * record appended to it, stays. */
            log_debug_verbose("Removing outdated local file '%s'", f.path.c_str());
            struct stat checked;
            Fd fd(tree.open_file(f.path, &checked));
            const bool same = fd.get() >= 0 && same_state(f.state, file_state_of(checked));
            int rc = same ? tree.unlink_verified(f.path, fd.get(), checked) : fd.get() < 0 && errno == ENOENT ? 1 : 0;
            if (rc == 0) {
                kept.add(f.path.c_str());
                errno = 0;
                continue;
            }
            if (rc < 0)
                log_debug_error("Couldn't remove outdated local %s file '%s'!", word, f.path.c_str());
            errno = 0;
        }
        gone.push_back(f.id);
        removed.push_back(f.path);
    }
    /* The directories of the days gone go too, once empty. */
    tree.remove_empty_parents(removed, type, limit);
    errno = 0;
    if (kept.count() > 0)
        log_warn("Kept %ld outdated local %s files of switch '%s' that no verified remote archive holds as they "
                 "are now, such as '%s'",
                 kept.count(), word, swi->name, kept.first().c_str());
    if (unidentified.count() > 0)
        log_info("Kept %ld outdated local %s files of switch '%s' whose archived state has no inode and change time, "
                 "such as '%s': their days are compared with their remote archives before they are purged",
                 unidentified.count(), word, swi->name, unidentified.first().c_str());
    log_debug_verbose("Deleting outdated entries from the database");
    int rc = index_db_drop_local_rows(gone);
    /* The rows of the files gone go first: they are gone whether or not this flag holds. */
    return index_db_flag_changed_local(unproven) == 0 ? rc : -1;
}

/* Phase 4: deletes from the type's storage every remote archive of the switch's days
 * outdated for `limit`, then their rows of that storage. The paths are read first; the
 * connection is not held while the storage is contacted, and the storage (its settings in
 * PostgreSQL) is opened only when there is an archive to delete. A failed delete ends the
 * phase before any row is deleted. 0, or -1. */
int purge_remote(const struct switch_conf *swi, DataType type, const TypeSettings &settings, long limit) {
    const char *word = data_types[type];
    const char *store_uuid = settings.store.c_str();
    std::vector<std::string> paths;
    if (index_db_remote_paths_before(swi->uuid, type, store_uuid, limit, paths) != 0)
        return -1;
    StorePtr store;
    if (!paths.empty()) {
        store.reset(store_init(settings.pg_cfg, store_uuid));
        if (!store)
            return -1;
    }
    for (const std::string &path : paths) {
        if (is_killed())
            return -1;
        log_debug_verbose("Removing outdated remote file '%s'", path.c_str());
        if (store_delete(store.get(), path.c_str()) != 0) {
            if (!is_killed())
                log_debug("Couldn't remove outdated remote %s file '%s'!", word, path.c_str());
            return -1;
        }
    }
    return index_db_drop_remote_before(swi->uuid, type, store_uuid, limit);
}

/* The switch's data directory of that type, without trailing '/', in dir. false (reported)
 * when it is unset or "/": compression and its removals must never start from "/". */
bool data_dir(const struct switch_conf *swi, DataType type, std::string &dir) {
    dir = switch_dir(swi, type);
    if (!dir.empty())
        return true;
    log_debug("Switch '%s' has no %s directory!", cstr(swi->uuid), data_types[type]);
    return false;
}

/* Indexes the new archive of the CDR day of ts. After a stop request no connection is lent
 * and the insert is skipped: the complete file is on disk and the re-index at the next start
 * finds it. 0, or -1 (reported). */
int index_cdr_archive(const struct switch_conf *swi, time_t ts, const std::string &path) {
    SqliteBorrowed db;
    if (db.get() == nullptr || db_local_insert(db.get(), swi->uuid, DATA_CDR, ts, path.c_str(), 1, 0) == 0)
        return 0;
    log_debug("Couldn't insert new CDR archive into the database!");
    return -1;
}

/* The compression of one CDR day (see db_local_compress_cdr); the raw files it had to leave
 * are added to kept, the reason of a failure is put in why. */
int compress_cdr_day(struct switch_conf *swi, time_t ts, std::vector<std::string> &kept, std::string &why) {
    std::string dir;
    if (!data_dir(swi, DATA_CDR, dir)) {
        why = "the switch has no CDR directory";
        return -1;
    }
    SwitchTree tree = tree_of(swi, DATA_CDR);
    const std::string day_dir = day_dir_path(dir, DATA_CDR, ts);
    const std::string archive = cdr_day_archive_path(dir, ts);
    std::string archive_name;
    log_debug_verbose("Compressing outdated CDR directory '%s'", day_dir.c_str());
    bool packed = keep_archived_minutes(tree, archive, day_dir, why) == 0;
    if (packed) {
        Fd in(tree.open_dir(day_dir)), out(in.get() < 0 ? Fd() : tree.open_dir(archive.substr(0, archive.rfind('/'))));
        archive_name = get_basename(archive.c_str());
        packed = in.get() >= 0 && out.get() >= 0 &&
                 compress_cdr_dir_at(in.get(), out.get(), archive_name.c_str(), AR_OUT_DURABLE, day_dir.c_str()) == 0;
        errno = 0;
    }
    if (!packed) {
        if (!is_killed())
            log_debug("Couldn't compress CDR directory '%s'", day_dir.c_str());
        if (why.empty())
            why = str_format("directory '%s' cannot be packed into '%s'", day_dir.c_str(), archive.c_str());
        return -1;
    }
    if (index_cdr_archive(swi, ts, archive) != 0) {
        why = str_format("archive '%s' cannot be indexed: %s", archive.c_str(), sqlite_last_failure());
        return -1;
    }
    Fd made(tree.open_file(archive));
    errno = 0;
    if (made.get() < 0) {
        why = str_format("archive '%s' cannot be read back", archive.c_str());
        return -1;
    }
    remove_archived_minutes(tree, made.get(), archive, day_dir, kept);
    return 0;
}

/* The compression of one PCAP day (see db_local_compress_pcap). A raw minute file whose
 * compressed name is taken by another version is compressed into a kept path (reported at
 * WARNING); a raw file is removed only once a compressed file of exactly its content is in
 * place, and is otherwise added to kept (reported at WARNING).
 *
 * The day goes in three steps, so that its minutes share one flush of each directory and one
 * transaction: every minute is compressed (each file's content on disk before its rename),
 * then the directories written are flushed and the compressed files indexed, and only then
 * are the raw files compared with their compressed copies and removed. A failure in the
 * first step still finishes the minutes compressed before it; a failure after it, or a stop,
 * removes no raw file (the re-index at the next start finds the compressed files). */
int compress_pcap_day(struct switch_conf *swi, time_t ts, std::vector<std::string> &kept, std::string &why) {
    std::string dir;
    if (!data_dir(swi, DATA_PCAP, dir)) {
        why = "the switch has no PCAP directory";
        return -1;
    }
    SwitchTree tree = tree_of(swi, DATA_PCAP);
    struct Minute {
        std::string raw, compressed;
    };
    std::vector<Minute> done;
    std::set<std::string> written_dirs;
    int rc = 0;
    const time_t day = ts - ts % DAY;
    const std::string day_dir = day_dir_path(dir, DATA_PCAP, day);
    struct stat st;
    int day_found = tree.probe(day_dir, &st);
    if (day_found == 1 && S_ISLNK(st.st_mode))
        tree.report_link(day_dir); /* never walked into */
    if (day_found != 1 || !S_ISDIR(st.st_mode))
        return 0;
    Fd in(tree.open_dir(day_dir));
    for (time_t t = day; t < day + DAY; t += 60) {
        if (is_killed())
            return -1;
        std::string path = minute_path(dir, DATA_PCAP, t);
        std::string gz = path + ".gz";
        int found = tree.probe(path, &st); /* a link is never compressed through */
        if (found < 0) {
            why = str_format("'%s' cannot be looked at", path.c_str());
            rc = -1;
            break;
        }
        if (found == 0 || !S_ISREG(st.st_mode) || hollow_file_left(path.c_str(), st))
            continue;
        log_debug_verbose("Compressing outdated PCAP file '%s'", path.c_str());
        std::string target = gz;
        const std::string raw_name = get_basename(path.c_str());
        /* Where the compressed minute goes: gz, or when another version is there the first
         * free kept path (none when one of them holds it already). */
        auto find_place = [&]() {
            Fd raw(tree.open_file(path));
            errno = 0;
            return raw.get() < 0 ? -1
                                 : find_version(
                                       tree, gz,
                                       [&](int copy) { return ar_is_copy_of_fd(copy, raw.get(), raw_name.c_str()); },
                                       &target, true);
        };
        found = tree.probe(gz, &st);
        if (found > 0)
            found = find_place();
        else if (found == 0)
            found = 1;
        bool written = false;
        /* A file put at the name chosen meanwhile (a restore by hand) is never replaced: the
         * place is found again. */
        for (int tries = 0; found == 1 && !written && tries < 8; tries++) {
            Fd out(tree.open_dir(target.substr(0, target.rfind('/')), true));
            const std::string target_name = get_basename(target.c_str());
            int made = in.get() >= 0 && out.get() >= 0
                           ? compress_at(in.get(), raw_name.c_str(), out.get(), target_name.c_str(), AR_OUT_NOREPLACE,
                                         path.c_str())
                           : -1;
            errno = 0;
            written = made == 0;
            if (made != 1)
                break;
            log_warn("'%s' appeared while PCAP file '%s' was compressed: it stays", target.c_str(), path.c_str());
            found = find_place();
        }
        if (found < 0 || (found == 1 && !written)) {
            if (is_killed())
                return -1;
            log_debug("Couldn't compress PCAP file '%s'", path.c_str());
            why = str_format("'%s' cannot be compressed", path.c_str());
            rc = -1;
            break;
        }
        if (written && target != gz)
            log_warn("PCAP file '%s' differs from its compressed copy '%s': both are kept, the new one as '%s'",
                     path.c_str(), gz.c_str(), target.c_str());
        if (written) {
            /* A kept path's directory may be new: its entry in the day directory too. */
            written_dirs.insert(target.substr(0, target.rfind('/')));
            written_dirs.insert(day_dir);
        }
        done.push_back({std::move(path), std::move(target)});
    }
    for (const std::string &written_dir : written_dirs)
        if (tree.sync(written_dir) != 0) {
            why = str_format("directory '%s' cannot be flushed to disk", written_dir.c_str());
            return -1;
        }
    if (!done.empty() && index_db_add_local([&](IndexLocalWriter &rows) {
            for (const Minute &minute : done)
                if (rows.insert(swi->uuid, DATA_PCAP, day, minute.compressed.c_str(), true) != 0)
                    return -1;
            return 0;
        }) != 0) {
        if (is_killed())
            return -1;
        log_debug("Couldn't insert new PCAP archive into the database!");
        why = str_format("the compressed files of directory '%s' cannot be indexed: %s", day_dir.c_str(),
                         sqlite_last_failure());
        return -1;
    }
    for (const Minute &minute : done)
        remove_compressed_minute(tree, minute.raw, minute.compressed, kept);
    return rc;
}

/* The compression of one day of the type. */
int compress_day(struct switch_conf *swi, DataType type, time_t day, std::vector<std::string> &kept,
                 std::string &why) {
    /* A day archive it adds to changes a file the re-index may have compared. */
    unmark_compared(swi, type);
    return type == DATA_CDR ? compress_cdr_day(swi, day, kept, why) : compress_pcap_day(swi, day, kept, why);
}

/* Deletes the switch's raw rows of the days in [from, to) but those of `failed`, and indexes
 * again, as raw, the files in kept that a compression had to leave, in one transaction. 0,
 * or -1 (reported). */
int delete_raw_rows(const struct switch_conf *swi, DataType type, long from, long to, const std::vector<long> &failed,
                    const std::vector<std::string> &kept) {
    const std::string dir = switch_dir(swi, type);
    std::vector<IndexFound> raw;
    for (const std::string &path : kept) {
        time_t ts;
        const LocalKind *kind = local_kind_of(dir, type, path.c_str(), &ts);
        if (kind != nullptr && !kind->compressed)
            raw.push_back({ts, path, false});
    }
    return index_db_replace_raw_rows(swi->uuid, type, from, to, failed, raw);
}

/* Phase 3: compresses every day of the switch outdated for `limit` that still has raw rows,
 * then deletes the raw rows of the days compressed, except those of files a compression had
 * to leave. The days are read first and the connection is given back while they are
 * compressed (the compressors borrow it for their inserts). A day that cannot be compressed
 * (an existing archive of it that cannot be read, for one) is reported at ERROR and left as
 * it is, rows and all, and the other days go on. 0, or -1 after a stop or a database
 * failure. */
int compress_outdated(struct switch_conf *swi, DataType type, long limit) {
    const char *word = data_types[type];
    std::vector<long> days;
    if (index_db_raw_days(swi->uuid, type, limit, days) != 0)
        return -1;
    std::vector<std::string> kept;
    std::vector<long> failed;
    for (long day : days) {
        if (is_killed())
            return -1;
        if (day <= 0)
            continue;
        std::string why;
        if (compress_day(swi, type, day, kept, why) == 0)
            continue;
        if (is_killed())
            return -1;
        const UtcFields d = utc_fields(day);
        log_err("Couldn't compress the %s day %d-%02d-%02d of switch '%s': %s; the day is left as it is", word, d.year,
                d.mon, d.mday, swi->name, why.c_str());
        failed.push_back(day);
    }
    if (delete_raw_rows(swi, type, LONG_MIN, limit, failed, kept) == 0)
        return 0;
    if (!is_killed())
        log_err("Couldn't record the compression of the %s days of switch '%s': %s", word, swi->name,
                sqlite_last_failure());
    return -1;
}

/* The moment this process started: a temporary file last written before it was left by a
 * run that was cut short, and no step of this run is writing it. */
const struct timespec process_start = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}();

/* Whether the entry name of the directory at is a temporary file of an earlier run: a name
 * that only this program's temporary files have, a regular file of mode 0600 (as created)
 * last written before this process started. */
bool stale_temp_file(int at, const char *name) {
    if (!temp_file_name(name))
        return false;
    struct stat st;
    bool stale = fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                 (st.st_mode & 07777) == 0600 &&
                 (st.st_mtim.tv_sec < process_start.tv_sec ||
                  (st.st_mtim.tv_sec == process_start.tv_sec && st.st_mtim.tv_nsec < process_start.tv_nsec));
    errno = 0;
    return stale;
}

/* The directories below a data directory of each type where this program makes temporary
 * files, as templates of their path after "dir/"; the data directory itself is one too (the
 * copies of remote archives, and PCAP backup archives without a temporary directory). CDR:
 * beside day archives and daily backup archives, beside hourly backup archives, beside
 * restored minute files. PCAP: beside compressed and restored minute files. The directories
 * of minute files count with their kept directories. */
struct TempPlace {
    const char *tmpl;  /* what the directory's path, followed by `added`, must be exactly */
    const char *added; /* a month directory is completed to its first day: a time needs one */
};
const TempPlace temp_places[2][3] = {{{"%Y/%m/%d", "/01"}, {"%Y/%m/%d", ""}, {"%Y/%m/%d/%H", ""}},
                                     {{"%Y%m%d", ""}, {nullptr, nullptr}, {nullptr, nullptr}}};
/* The depth below the data directory of the deepest of them: a kept directory of the last. */
const short temp_place_depth[2] = {5, 2};

/* Whether rel, a directory's path below a data directory of the type ("" for the data
 * directory), is one where this program makes temporary files. */
bool temp_place(DataType type, const std::string &rel) {
    if (rel.empty())
        return true;
    const std::string home = home_path(rel + "/-");
    const std::string dir = home.substr(0, home.size() - 2);
    for (const TempPlace &place : temp_places[type])
        if (place.tmpl != nullptr && parse_exact((dir + place.added).c_str(), place.tmpl) > 0)
            return true;
    return false;
}

/* Removes what earlier runs left behind below dir: with type NULL dir is the temporary
 * directory, where only dir itself is looked at, else a data directory of *type of the switch
 * named `name`. There, the temporary files that runs cut short left in the places where this
 * program makes them (a file they left under its private name on its way out is put back
 * instead), and, with `empty_before` above 0, the empty directories of days (and
 * CDR months and years) that lie wholly before it: purges take the directories they empty,
 * but earlier runs left theirs (rmdir only, never through a link). Each directory is looked
 * at once in the life of the process: later runs of this process leave none of either behind,
 * and walks of large trees are not repeated. */
void remove_leftovers(const std::string &dir, const DataType *type, const char *name, long empty_before) {
    static std::mutex mutex;
    static std::set<std::string> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (dir.empty() || !done.insert(dir).second)
            return;
    }
    /* The temporary directory is no switch's, but is walked the same way. */
    SwitchTree tree(dir, type == nullptr ? "temporary" : data_types[*type], name);
    if (!tree.is_open()) {
        errno = 0;
        return;
    }
    const int depth = type == nullptr ? 0 : temp_place_depth[*type];
    tree.walk(
        dir,
        [&](const SwitchTree::Entry &ent) {
            /* A private name lives only inside one removal: one found at the first clean-up
             * of the process is an earlier run's. */
            const bool removing = type != nullptr && ent.type == DT_REG && !removal_home(ent.name).empty();
            if (!removing && (ent.type != DT_REG || !stale_temp_file(ent.dir_fd, ent.name)))
                return 0;
            const std::string parent = ent.path.substr(0, ent.path.size() - strlen(ent.name) - 1);
            const std::string rel = parent.size() > dir.size() ? parent.substr(dir.size() + 1) : "";
            if (type != nullptr && !temp_place(*type, rel))
                return 0;
            /* A file that a run cut short was removing goes back: only the file verified was
             * to go, and which one this is, is no longer known. */
            if (removing) {
                if (tree.put_back(ent.path) == 0)
                    log_warn("Put back '%s' that an earlier run left on its way out", ent.path.c_str());
                return 0;
            }
            if (unlinkat(ent.dir_fd, ent.name, 0) == 0)
                log_info("Removed temporary file '%s' that an earlier run left behind", ent.path.c_str());
            else if (errno != ENOENT)
                log_debug_error("Couldn't remove temporary file '%s'!", ent.path.c_str());
            errno = 0;
            return 0;
        },
        [](const std::string &, int) {},
        [&](const std::string &walked) {
            if (type == nullptr || empty_before <= 0 || walked.size() <= dir.size())
                return;
            const time_t end = data_dir_span_end(*type, walked.substr(dir.size() + 1));
            if (end > 0 && end <= empty_before && tree.rmdir(walked) == 0)
                log_debug_verbose("Removed empty directory '%s' of a day gone", walked.c_str());
            errno = 0;
        },
        depth);
    errno = 0;
}

} // namespace

namespace {

/* One day compressed on its own: what it keeps and why it fails are reported inside. */
int compress_one_day(struct switch_conf *swi, DataType type, time_t ts) {
    log_assert(swi != NULL);
    log_assert(ts > 0);
    std::vector<std::string> kept;
    std::string why;
    return compress_day(swi, type, ts, kept, why);
}

} // namespace

int db_local_compress_cdr(struct switch_conf *swi, time_t ts) { return compress_one_day(swi, DATA_CDR, ts); }

int db_local_compress_pcap(struct switch_conf *swi, time_t ts) { return compress_one_day(swi, DATA_PCAP, ts); }

int cleanup_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    if (!data_dir_trusted(swi, type))
        return -1;
    IndexPass pass; /* the statements of each day compressed are prepared once */
    TypeSettings settings;
    if (!read_type_settings(type, settings))
        return -1;
    const long raw = settings.raw, archives = settings.archives, remote = settings.remote;
    /* The directories of days past the purge of backed-up days are empty once their days are
     * gone. */
    const long backed_up = outdated_limit(now, max(raw, archives));
    remove_leftovers(switch_dir(swi, type), &type, swi->name, raw != 0 && archives != 0 ? backed_up : 0);
    if (!settings.tempdir.empty())
        remove_leftovers(settings.tempdir.substr(0, settings.tempdir.size() - 1), nullptr, "", 0);
    if (is_killed())
        return -1;
    if (raw != 0 && archives != 0 && (remote != 0 || settings.store.empty()) &&
        purge_local(swi, type, outdated_limit(now, max(max(raw, archives), remote)), backed_up) != 0)
        return -1;
    if (raw != 0 && archives != 0 && purge_backed_up(swi, type, backed_up) != 0)
        return -1;
    if (raw != 0 && (archives == 0 || raw < archives) && compress_outdated(swi, type, outdated_limit(now, raw)) != 0)
        return -1;
    if (remote != 0 && !settings.store.empty() &&
        purge_remote(swi, type, settings, outdated_limit(now, remote)) != 0)
        return -1;
    return 0;
}

int db_cleanup(time_t now) {
    ListPtr list(switch_list());
    if (!list) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    for_each_switch_type(
        list.get(), [&](struct switch_conf *swi, DataType type) { return cleanup_switch(swi, type, now); },
        [](struct switch_conf *swi, DataType type) {
            log_debug("%s cleanup failed for switch '%s'!", type == DATA_CDR ? "CDR" : "PCAP", swi->uuid);
        });
    return 0;
}

/* ==========================================================================================
 * Daily backup
 * ======================================================================================== */

namespace {

/* A day's last minute file may still be written when the day ends: a day is sent once it
 * has been over this long (a file that still changes later makes the day due again). */
const time_t day_settle = 5 * 60;

/* The day a turn sends. */
struct DueDay {
    time_t day = 0;
    bool compressed = false; /* the flag of one of the day's local rows */
    bool mixed = false;      /* the day has raw and compressed local rows */
};

/* The state (inode and change time included) of each local file of a day, by path, as the
 * comparison with the day's remote archive found it: what is sent must be what was compared. */
using Compared = std::map<std::string, FileState>;


/* A compressed file made locally from files that a verified remote archive holds: it is
 * recorded as held by that archive too, in place of those of its files that are gone, so
 * the day is neither sent again nor taken for one whose archive holds more than is local.
 * 0, or -1 (reported). */
int carry_archived_to_compressed(const struct switch_conf *swi, DataType type,
                                 const std::vector<ArchivedFile> *archived) {
    std::vector<ArchivedFile> compressed;
    if (read_archived(compressed, [&](auto &rows) { return index_db_compressed_unarchived(swi->uuid, type, rows); }) !=
        0)
        return -1;
    if (compressed.empty())
        return 0;
    /* Without the caller's list, the archived states as recorded now. */
    std::vector<ArchivedFile> recorded;
    if (archived == nullptr) {
        if (read_archived(recorded, [&](auto &rows) { return index_db_archived_of_switch(swi->uuid, type, rows); }) !=
            0)
            return -1;
        archived = &recorded;
    }
    std::unordered_map<std::string, const ArchivedFile *> by_path;
    for (const ArchivedFile &a : *archived)
        by_path.emplace(a.path, &a);
    std::vector<ArchivedFile> carried; /* id: the day row */
    std::vector<long long> dropped;
    SwitchTree tree = tree_of(swi, type);
    for (ArchivedFile &c : compressed) {
        if (is_killed())
            return -1;
        std::vector<const ArchivedFile *> raw;
        if (file_state(tree, c.path, &c.state) != 1 || !compressed_is_archived(tree, c.path, by_path, raw))
            continue;
        FileState after;
        if (file_state(tree, c.path, &after) != 1 || !same_state(c.state, after))
            continue;
        for (const ArchivedFile *r : raw) {
            FileState unused;
            if (file_state(tree, r->path, &unused) == 0)
                dropped.push_back(r->id);
        }
        carried.push_back(std::move(c));
    }
    if (carried.empty())
        return 0;
    return index_db_carry_archived(dropped, index_rows(carried));
}

int check_archived_files(const struct switch_conf *swi, DataType type) {
    const char *word = data_types[type];
    std::vector<ArchivedFile> files;
    if (read_archived(files, [&](auto &rows) { return index_db_archived_of_switch(swi->uuid, type, rows); }) != 0)
        return -1;
    std::vector<long long> changed;
    std::vector<ArchivedFile> unchanged;
    SwitchTree tree = tree_of(swi, type);
    for (ArchivedFile &f : files) {
        if (is_killed())
            return -1;
        FileState now;
        int found = file_state(tree, f.path, &now);
        /* A file that is gone loses its local row with the re-index; its archived state
         * stays true of the remote archive. One that cannot be examined now (reported) is
         * looked at again next time; the clean-up examines it itself before deleting it. */
        if (found <= 0 || (found == 1 && same_state(f.state, now))) {
            unchanged.push_back(std::move(f));
            continue;
        }
        log_info("Local %s file '%s' of switch '%s' changed after its day was backed up: the day is due again", word,
                 f.path.c_str(), swi->name);
        changed.push_back(f.id);
    }
    if (index_db_flag_changed(changed) != 0)
        return -1;
    return carry_archived_to_compressed(swi, type, &unchanged);
}

/* Which kinds of local files the day of `due` has, in due->mixed and, when it has one kind
 * only, due->compressed. 0, or -1 (reported). */
int day_kinds(const struct switch_conf *swi, DataType type, DueDay *due) {
    long compressed = 0, raw = 0;
    if (index_db_day_kinds(swi->uuid, type, (long)due->day, &compressed, &raw) != 0)
        return -1;
    due->mixed = compressed > 0 && raw > 0;
    if (!due->mixed)
        due->compressed = compressed > 0;
    return 0;
}

/* The due days of one backup_switch call: read in one query over the range of days, oldest
 * first, and handed out one a turn. A day that becomes due after its place in the range was
 * read is found by a read of the rest of the range once the days read are handed out. */
class DueDays {
public:
    /* The oldest day of the switch and type in [from, today) that has local rows and no
     * backup. 1 with *due filled, 0 when there is none, -1 on failure (reported). `today`
     * is the same in every call. */
    int next(const struct switch_conf *swi, DataType type, long today, long from, DueDay *due) {
        if (!read_ || from < from_) {
            if (read_range(swi, type, today, from) != 0)
                return -1;
        }
        while (at_ < days_.size() && (long)days_[at_].day < from)
            at_++;
        if (at_ == days_.size()) {
            if (!handed_)
                return 0;
            if (read_range(swi, type, today, from) != 0)
                return -1;
            if (days_.empty())
                return 0;
        }
        *due = days_[at_++];
        handed_ = true;
        if (due->day <= 0) {
            log_debug("Invalid %s day %ld of switch '%s' in the database!", data_types[type], (long)due->day,
                      swi->uuid);
            return -1;
        }
        return day_kinds(swi, type, due) == 0 ? 1 : -1;
    }

private:
    int read_range(const struct switch_conf *swi, DataType type, long today, long from) {
        days_.clear();
        at_ = 0;
        handed_ = false;
        read_ = false;
        std::vector<IndexDueDay> days;
        if (index_db_due_days(swi->uuid, type, today, from, days) != 0)
            return -1;
        for (const IndexDueDay &d : days)
            days_.push_back({(time_t)d.day, d.compressed, false});
        read_ = true;
        from_ = from;
        return 0;
    }

    std::vector<DueDay> days_;
    size_t at_ = 0;
    bool read_ = false;   /* days_ holds the due days of [from_, today) as read */
    long from_ = 0;
    bool handed_ = false; /* a day of days_ was handed out */
};

/* A day that has raw and compressed local files of the type (a compression cut short, or
 * minute files that came back later) would lose the files of one kind: the archive holds one
 * kind only, and the other goes with the day's local purge. So the day is compressed
 * completely first (a CDR day whose directory is gone has nothing left to compress) and its
 * raw rows go. 0, or -1 (the day then stays as it was, or partly compressed). */
int compress_rest_of_day(struct switch_conf *swi, DataType type, time_t day) {
    const char *word = data_types[type];
    log_info("The %s day %ld of switch '%s' has raw and compressed files: compressing the rest before its backup",
             word, (long)day, swi->name);
    if (type == DATA_CDR) {
        SwitchTree tree = tree_of(swi, DATA_CDR);
        const std::string day_dir = day_dir_path(tree.root(), DATA_CDR, day);
        struct stat st;
        int found = tree.probe(day_dir, &st);
        if (found <= 0)
            return found;
    }
    std::vector<std::string> kept;
    std::string why;
    if (compress_day(swi, type, day, kept, why) != 0) {
        if (!is_killed())
            log_debug("Couldn't compress the rest of the %s day %ld of switch '%s': %s", word, (long)day, swi->name,
                      why.c_str());
        return -1;
    }
    if (is_killed()) /* the compressors skip their inserts after a stop */
        return -1;
    if (delete_raw_rows(swi, type, (long)day, (long)(day + DAY), {}, kept) != 0)
        return -1;
    /* The archive would miss what changed meanwhile; the next cycle packs it. */
    if (!kept.empty())
        log_debug("The %s day %ld of switch '%s' changed while it was compressed; its backup waits for the next "
                  "cycle",
                  word, (long)day, swi->name);
    return kept.empty() ? 0 : -1;
}

/* Removes a temporary file of the temporary directory. */
void remove_temp_file(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        log_debug_error("Couldn't remove temporary file '%s'!", path.c_str());
    errno = 0;
}

/* The switch's local files of the day of that kind (index_db_day_files) with their state now.
 * Files that are no regular files are left out: no archive takes them. 0, or -1 (reported). */
int files_with_state(SwitchTree &tree, const struct switch_conf *swi, DataType type, time_t day, int kind,
                     std::vector<ArchivedFile> &out) {
    std::vector<ArchivedFile> rows;
    if (read_archived(rows, [&](auto &r) { return index_db_day_files(swi->uuid, type, (long)day, kind, r); }) != 0)
        return -1;
    for (ArchivedFile &f : rows) {
        int found = file_state(tree, f.path, &f.state);
        if (found < 0)
            return -1;
        if (found == 1)
            out.push_back(std::move(f));
    }
    return 0;
}

/* Those files of `before` that are, after the upload of their day's archive, as they were
 * before its build, as the index records them: the archive just verified holds them. A file
 * that changed meanwhile may be in the archive with either content: it is left out (reported),
 * so its day stays due. */
std::vector<IndexFile> still_as_built(SwitchTree &tree, const struct switch_conf *swi, DataType type,
                                      const std::vector<ArchivedFile> &before) {
    std::vector<IndexFile> same;
    for (const ArchivedFile &f : before) {
        FileState after;
        if (file_state(tree, f.path, &after) == 1 && same_state(f.state, after))
            same.push_back(index_row(f.id, f.path, f.state));
        else
            log_info("Local %s file '%s' of switch '%s' changed while its day was sent: the day stays due",
                     data_types[type], f.path.c_str(), swi->name);
    }
    return same;
}

/* Whether every file of `compared` is, now that the day's archive is built, in the state it
 * had when the day was compared with its remote archive: the archive then holds what was
 * compared (a file changed or replaced since has another inode or change time, whatever its
 * size and modification time say). A file gone, or changed, is reported; one that a link
 * keeps from view is carried from the remote archive's copy and not looked at. */
bool still_as_compared(SwitchTree &tree, const struct switch_conf *swi, DataType type, const Compared &compared) {
    for (const auto &[path, state] : compared) {
        FileState now;
        int found = file_state(tree, path, &now);
        if (found < 0 && tree.behind_link(path))
            continue;
        if (found != 1 || !same_state(state, now)) {
            log_info("Local %s file '%s' of switch '%s' changed after its day was compared with its remote archive",
                     data_types[type], path.c_str(), swi->name);
            return false;
        }
    }
    return true;
}

std::atomic<quillo_before_pack_cb *> before_pack_hook{nullptr};

/* One turn of backup_switch for the day `due`: builds the day's archive, uploads it, removes
 * a temporary archive whatever the upload gave, and indexes the uploaded object together
 * with the local files it holds. The archive replaces the remote one only when every file
 * the comparison with that archive looked at (`compared`) is still as it was then. 0, 1 when
 * one of them changed (nothing uploaded: the day needs comparing again), or -1 with *why
 * naming the step that failed (reported at DEBUG unless a stop caused it). */
int backup_day(const struct switch_conf *swi, DataType type, Store *store, const std::string &store_uuid,
               const std::string &tempdir, const DueDay &due, const char **why, const Carried &carried, int copy,
               const Compared &compared) {
    const char *word = data_types[type];
    const UtcFields d = utc_fields(due.day);
    SwitchTree tree = tree_of(swi, type);
    const std::string name = remote_name(swi);
    std::string remote;
    std::vector<ArchivedFile> files;
    if (quillo_before_pack_cb *hook = before_pack_hook.load())
        hook(type, due.day);
    *why = "its local files could not be examined";
    if (files_with_state(tree, swi, type, due.day, due.compressed ? 1 : 0, files) != 0)
        return -1;
    *why = "its archive could not be built";
    if (type == DATA_CDR)
        remote = str_format("%s/%d/%02d/%02d.tar.gz", name.c_str(), d.year, d.mon, d.mday);
    else
        remote = str_format("%s/%d/%02d/%d%02d%02d.tar", name.c_str(), d.year, d.mon, d.year, d.mon, d.mday);
    std::string label;
    Fd archive(open_day_archive(tree, type, due.day, due.compressed, tempdir,
                                str_format("temp_%s_%d%02d%02d.tar%s", name.c_str(), d.year, d.mon, d.mday,
                                           type == DATA_CDR ? ".gz" : ""),
                                carried, copy, label));
    if (archive.get() < 0)
        return -1;
    if (!still_as_compared(tree, swi, type, compared))
        return 1;
    log_debug_verbose("Uploading backup file to '%s'", remote.c_str());
    int rc = store_upload_fd(store, archive.get(), label.c_str(), remote.c_str());
    archive.reset();
    if (rc != 0) {
        *why = "its upload failed";
        if (!is_killed())
            log_debug("Couldn't upload %s backup file to 'storage://%s'", word, remote.c_str());
        return -1;
    }
    *why = "its remote file could not be recorded";
    /* What was carried is held as it was: the day is merged with the archive again before it
     * is ever sent anew. What was recorded for the day before goes: the new archive replaced
     * the old one. */
    std::vector<IndexFile> held_as_carried;
    for (const auto &entry : carried)
        held_as_carried.push_back(index_row(0, entry.second.path, entry.second.state));
    rc = index_db_record_archived(swi->uuid, type, (long)due.day, remote.c_str(), store_uuid.c_str(),
                                  still_as_built(tree, swi, type, files), held_as_carried);
    if (rc != 0 && !is_killed())
        log_debug("Couldn't insert remote %s file 'storage://%s' into the database!", word, remote.c_str());
    return rc;
}


std::atomic<quillo_remote_copy_cb *> remote_copy_hook{nullptr};

/* Before a day that has a remote archive on the storage is sent again, which replaces that
 * archive: makes sure the day's local files include everything that archive holds. When
 * every file recorded as archived is still here as it was archived, they do. Otherwise (some
 * are gone or changed since, or nothing is known of what the archive holds, as when a
 * listing found it) the archive is
 * downloaded. When it holds every local file of the day as it is (a day backed up before
 * its files were recorded, or whose record was lost), that is recorded and nothing needs
 * sending. Otherwise the minute files it holds that the day lacks locally, or has in
 * another version, are restored into the day (another version beside the local one), and
 * the day is indexed anew. *compared gets the state of each local file as the comparison
 * found it (the files recorded as archived when they all are, else every file of the day;
 * nothing when the day has no remote archive); `again` (a file changed after an earlier
 * comparison) downloads the archive whatever the recorded states say. 0 when nothing was to
 * be done, 1 after a restore, 2 when the remote archive holds the day already, -1 with *why
 * (reported at DEBUG unless a stop caused it). */
int keep_remote_content(const struct switch_conf *swi, DataType type, Store *store, const std::string &store_uuid,
                        const std::string &tempdir, time_t day, const char **why, Fd *copy, Carried *carried,
                        Compared *compared, bool again) {
    const char *word = data_types[type];
    *why = "what its remote archive holds could not be read";
    std::vector<ArchivedFile> remotes, archived;
    if (read_archived(remotes, [&](auto &rows) {
            return index_db_day_remote(swi->uuid, type, store_uuid.c_str(), (long)day, rows);
        }) != 0)
        return -1;
    if (remotes.empty())
        return 0;
    if (read_archived(archived, [&](auto &rows) { return index_db_day_archived(swi->uuid, type, (long)day, rows); }) !=
        0)
        return -1;
    SwitchTree tree = tree_of(swi, type);
    /* Every file the remote archive holds is still here, unchanged: sending the day drops
     * nothing. A file gone, or one changed since (its state flagged, or found changed now:
     * the re-index that flags changes may have run a while ago), needs the comparison. */
    bool all_here = !again && !archived.empty();
    for (const ArchivedFile &a : archived) {
        FileState st;
        int found = file_state(tree, a.path, &st);
        if (found < 0 && !tree.behind_link(a.path))
            return -1;
        all_here = all_here && found == 1 && a.archived && same_state(a.state, st);
        if (found == 1)
            (*compared)[a.path] = st;
    }
    if (all_here)
        return 0;
    compared->clear();
    const UtcFields d = utc_fields(day);
    const std::string &dir = tree.root();
    const std::string day_dir = day_dir_path(dir, type, day);
    const std::string fixed = (tempdir.empty() ? dir + "/" : tempdir) +
                              str_format("temp_%s_%d%02d%02d_remote.tar%s", remote_name(swi).c_str(), d.year, d.mon,
                                         d.mday, type == DATA_CDR ? ".gz" : "");
    std::vector<ArchivedFile> files, beyond;
    if (files_with_state(tree, swi, type, day, -1, files) != 0)
        return -1;
    /* A file that changes from here on is found changed before the day is sent. */
    for (const ArchivedFile &f : files)
        (*compared)[f.path] = f.state;
    const std::string base = type == DATA_CDR ? day_dir.substr(0, day_dir.rfind('/')) : dir;
    bool held = false;
    for (const ArchivedFile &r : remotes) {
        log_info("Restoring the files of remote archive '%s' that switch '%s' no longer has, before its %s day is "
                 "sent again",
                 r.path.c_str(), swi->name, word);
        /* The copy is checked and restored from the descriptor it was downloaded into: a file
         * put in its place meanwhile is never read. */
        std::string local;
        Fd fd(tempdir.empty() ? tree.create_temp(fixed, local) : temp_file_create(fixed, local));
        if (fd.get() < 0) {
            log_debug_error("Couldn't create temporary file '%s'!", (fixed + TEMP_MARK "XXXXXX").c_str());
            return -1;
        }
        int rc = store_download(store, r.path.c_str(), fd.get());
        if (quillo_remote_copy_cb *hook = remote_copy_hook.load(); rc == 0 && hook != nullptr)
            hook(local.c_str());
        /* The directories may have been moved or replaced during the download: none opened
         * before it is written into. */
        tree.forget(dir);
        if (rc == 0 && !files.empty() &&
            archive_holds_day(tree, fd.get(), local, type, base, cdr_day_archive_path(dir, day), files, beyond)) {
            log_info("Remote archive '%s' holds every local %s file of its day as it is: recorded, nothing to send",
                     r.path.c_str(), word);
            held = true;
        } else if (rc == 0) {
            std::string reason;
            Carried behind_links;
            rc = type == DATA_CDR ? restore_cdr_minutes(tree, fd.get(), local, day_dir, reason, true, &behind_links)
                                  : restore_pcap_minutes(tree, fd.get(), local, &behind_links);
            if (rc != 0 && !reason.empty() && !is_killed())
                log_debug("%s", reason.c_str());
            /* What cannot be put back, the new archive takes from this copy as it is. */
            if (rc == 0 && !behind_links.empty() && copy->get() >= 0) {
                log_debug("A second remote archive of the day holds files behind a link");
                rc = -1;
            } else if (rc == 0 && !behind_links.empty()) {
                log_warn("%zu files of remote archive '%s' lie behind a link in the %s directory of switch '%s': "
                         "the day's new archive carries them from it as they are",
                         behind_links.size(), r.path.c_str(), word, swi->name);
                *copy = std::move(fd);
                *carried = std::move(behind_links);
            }
        }
        fd.reset();
        if (tempdir.empty() && tree.unlink(local) != 0)
            log_debug_error("Couldn't remove temporary file '%s'!", local.c_str());
        else if (!tempdir.empty())
            remove_temp_file(local);
        errno = 0;
        if (rc != 0) {
            if (!is_killed())
                log_debug("Couldn't restore the files of remote archive '%s'", r.path.c_str());
            return -1;
        }
        if (held) {
            /* What the archive holds beyond the local files is recorded too, so that the day
             * is merged with it again before it is ever sent anew. */
            *why = "what its remote archive holds could not be recorded";
            return index_db_record_archived(swi->uuid, type, (long)day, nullptr, nullptr,
                                            still_as_built(tree, swi, type, files), index_rows(beyond)) == 0
                       ? 2
                       : -1;
        }
    }
    *why = "the files restored from its remote archive could not be indexed";
    auto walk = [&](IndexLocalWriter &rows) { return reindex_local_walk(rows, swi, type, tree, day_dir); };
    if (index_db_add_local(walk) != 0)
        return -1;
    /* The restored files, as they were made. */
    std::vector<ArchivedFile> now;
    if (files_with_state(tree, swi, type, day, -1, now) != 0)
        return -1;
    for (const ArchivedFile &f : now)
        compared->emplace(f.path, f.state);
    return 1;
}

} // namespace

void quillo_set_remote_copy_hook(quillo_remote_copy_cb *hook) { remote_copy_hook.store(hook); }

void quillo_set_before_pack_hook(quillo_before_pack_cb *hook) { before_pack_hook.store(hook); }

int backup_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    if (!data_dir_trusted(swi, type))
        return -1;
    IndexPass pass; /* the statements of each day sent are prepared once */
    StorePtr store;
    std::string store_uuid;
    /* Each day is tried once per call, oldest first: one that fails stays due for the next
     * call and holds back none of the later ones. */
    long after = 0;
    int result = 0;
    DueDays due_days;
    /* Files that changed since their backup, or were compressed from backed-up files, as
     * they are now: the clean-up that ran just before may have compressed some. Right after
     * the re-index compared them, only what was compressed since is looked at. */
    if (check_archived_files_reported(swi, type, take_compared(swi, type)) != 0) {
        /* A change that could not be recorded would go unnoticed by the comparison before a
         * re-send: no day is sent (nor any remote archive replaced) until it succeeds. */
        if (!is_killed())
            log_err("No %s day of switch '%s' is backed up in this cycle: its days stay due", data_types[type],
                    swi->name);
        return -1;
    }
    for (;;) {
        if (is_killed())
            return -1;
        /* Settings are read every turn: a reload takes effect at the next day. */
        TypeSettings settings;
        if (!read_type_settings(type, settings))
            return -1;
        if (settings.store != store_uuid) {
            store.reset();
            store_uuid = settings.store;
        }
        if (store_uuid.empty())
            return result;
        if (!store) {
            store.reset(store_init(settings.pg_cfg, store_uuid.c_str()));
            if (!store)
                return -1;
        }
        const long today = (long)((now - day_settle) - (now - day_settle) % DAY);
        const long last = settings.remote < 1 ? 0 : outdated_limit(now, settings.remote);
        DueDay due;
        int found = due_days.next(swi, type, today, max(last, after), &due);
        if (found < 0)
            return -1;
        if (found == 0)
            return result;
        after = (long)due.day + DAY;
        /* Before a remote archive is replaced, every entry it holds is in the new archive:
         * as a local file (at its path, or as a kept version beside it), or carried from the
         * old archive entry by entry where it cannot be put back (a link on its way). Whether
         * the day needs that comparison is decided from what the remote archive holds: its
         * archived states, those of files changed since kept and flagged until then. */
        const char *why = "";
        int rc = 0;
        /* A file that changed after the comparison (the re-index's, or this one's) makes the
         * day compared again before anything is sent, a few times at most. */
        for (int compares = 0;; compares++) {
            Fd copy;
            Carried carried;
            Compared compared;
            rc = keep_remote_content(swi, type, store.get(), store_uuid, settings.tempdir, due.day, &why, &copy,
                                     &carried, &compared, compares > 0);
            if (rc == 2) /* the remote archive holds the day already */
                break;
            if (rc > 0) /* files came back: the kinds of the day's files may have changed */
                rc = day_kinds(swi, type, &due);
            if (rc == 0 && due.mixed) {
                /* The compression replaces compared files by what holds them: it starts only
                 * from what was compared, and what it made is what is sent. */
                why = "its raw and compressed files could not be joined";
                SwitchTree tree = tree_of(swi, type);
                if (!still_as_compared(tree, swi, type, compared)) {
                    rc = 1;
                } else {
                    rc = compress_rest_of_day(swi, type, due.day);
                    due.compressed = true;
                    /* The carried entries' names were chosen before the compression made
                     * its files: they are chosen again. */
                    if (rc == 0 && !carried.empty())
                        rc = 1;
                }
                std::vector<ArchivedFile> made;
                if (rc == 0 && !compared.empty() && files_with_state(tree, swi, type, due.day, -1, made) != 0)
                    rc = -1;
                if (rc == 0 && !compared.empty()) {
                    compared.clear();
                    for (const ArchivedFile &f : made)
                        compared[f.path] = f.state;
                }
            }
            if (rc == 0 && !carried.empty() && type == DATA_CDR && due.compressed) {
                why = "files of its remote archive lie behind a link and its local archive cannot take them";
                rc = -1;
            }
            if (rc == 0)
                rc = backup_day(swi, type, store.get(), store_uuid, settings.tempdir, due, &why, carried, copy.get(),
                                compared);
            if (rc != 1)
                break;
            why = "its files kept changing while it was compared with its remote archive";
            if (compares == 2) {
                rc = -1;
                break;
            }
            log_info("Comparing the %s day %ld of switch '%s' with its remote archive again before it is sent",
                     data_types[type], (long)due.day, swi->name);
        }
        if (rc == 2)
            continue;
        if (rc != 0) {
            if (is_killed())
                return -1;
            const UtcFields d = utc_fields(due.day);
            log_write_formatted(ERROR, "Couldn't back up the %s day %d-%02d-%02d of switch '%s' (%s): %s; it stays due",
                                data_types[type], d.year, d.mon, d.mday, swi->name, swi->uuid, why);
            result = -1;
        }
    }
}

int db_backup(time_t now) {
    /* Just after midnight the day before is not due yet: rather than leave it to the next
     * day's cycle (or send it while its last minute file may still grow, and again later),
     * the backup waits the few minutes until it is, as long as no stop is requested. */
    const time_t settled = now - now % DAY + day_settle;
    if (now < settled) {
        log_info("Waiting %ld seconds until the day before has been over for %ld minutes", (long)(settled - now),
                 (long)(day_settle / 60));
        if (wake_up_at(settled - now) == 0)
            return 0;
        now = settled;
    }
    ListPtr list(switch_list());
    if (!list) {
        log_err("Couldn't retrieve list of switches!");
        return -1;
    }
    for_each_switch_type(
        list.get(),
        [&](struct switch_conf *swi, DataType type) {
            log_info("Starting %s data backup for switch '%s' (%s)", type == DATA_CDR ? "CDR" : "PCAP", swi->name,
                     swi->uuid);
            return backup_switch(swi, type, now);
        },
        [](struct switch_conf *swi, DataType type) {
            log_err("%s backup failed for switch '%s'!", type == DATA_CDR ? "CDR" : "PCAP", swi->uuid);
        });
    return 0;
}

/* ==========================================================================================
 * Hourly CDR backup
 * ======================================================================================== */

namespace {

/* Builds (in the temporary directory `tempdir`, else in the hour's day directory), uploads
 * and records the hourly archive of hour_dir. 0, or -1 (reported unless a stop caused it). */
int send_hour(const struct switch_conf *swi, SwitchTree &tree, Store *store, const std::string &store_uuid,
              const std::string &tempdir, time_t hour, const std::string &hour_dir, const std::string &remote) {
    const UtcFields d = utc_fields(hour);
    log_debug_verbose("Creating a temporary backup of CDR directory '%s'", hour_dir.c_str());
    Fd in(tree.open_dir(hour_dir));
    errno = 0;
    Fd archive(build_temp_archive(
        tree, tempdir, hour_dir.substr(0, hour_dir.rfind('/')),
        str_format("temp_%s_%d%02d%02d%02d.tar.gz", remote_name(swi).c_str(), d.year, d.mon, d.mday, d.hour),
        [&](int out, const char *out_name, int temp) {
            return in.get() < 0 ? -1 : compress_cdr_dir_at(in.get(), out, out_name, temp, hour_dir.c_str());
        }));
    if (archive.get() < 0) {
        if (!is_killed())
            log_debug("Failed to compress directory '%s'!", hour_dir.c_str());
        return -1;
    }
    if (store_upload_fd(store, archive.get(), hour_dir.c_str(), remote.c_str()) != 0) {
        if (!is_killed())
            log_debug("Failed to upload temporary CDR archive '%s'!", hour_dir.c_str());
        return -1;
    }
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    if (db_backup_insert(db.get(), swi, hour, remote.c_str(), store_uuid.c_str(), 0) != 0) {
        log_debug("Failed to insert temporary CDR archive into the database!");
        return -1;
    }
    return 0;
}

} // namespace

int db_backup_exists(const struct switch_conf *swi, const char *store_uuid, time_t ts) {
    log_assert(swi != NULL);
    log_assert(!zstr(store_uuid));
    log_assert(ts > 0);
    return index_db_hourly_exists(cstr(swi->uuid), store_uuid, ts);
}

int db_create_temp_backup(struct switch_conf *swi, time_t now) {
    log_assert(swi != NULL);
    TypeSettings settings;
    if (!read_type_settings(DATA_CDR, settings))
        return -1;
    if (settings.store.empty())
        return 0;
    StorePtr store(store_init(settings.pg_cfg, settings.store.c_str()));
    if (!store) {
        log_debug("Couldn't connect to remote storage!");
        return -1;
    }
    const UtcFields d = utc_fields(now);
    SwitchTree tree = tree_of(swi, DATA_CDR);
    const std::string name = remote_name(swi);
    const std::string hour_dir = hour_dir_path(tree.root(), now);
    std::string remote = str_format("%s/%d/%02d/%02d/%02d.tar.gz", name.c_str(), d.year, d.mon, d.mday, d.hour);
    struct stat st;
    int found = tree.probe(hour_dir, &st);
    if (found <= 0)
        return found;
    if (!S_ISDIR(st.st_mode)) {
        if (S_ISLNK(st.st_mode))
            tree.report_link(hour_dir);
        else
            log_debug("'%s' is not a directory!", hour_dir.c_str());
        return 0;
    }
    if (db_backup_exists(swi, settings.store.c_str(), now) == 1)
        return 0;
    return send_hour(swi, tree, store.get(), settings.store, settings.tempdir, now, hour_dir, remote);
}

int db_backup_cleanup(struct switch_conf *swi) {
    log_assert(swi != NULL);
    TypeSettings settings;
    if (!read_type_settings(DATA_CDR, settings))
        return -1;
    if (settings.store.empty())
        return 0;
    const char *store_uuid = settings.store.c_str();
    StorePtr store(store_init(settings.pg_cfg, store_uuid));
    if (!store) {
        log_debug("Couldn't configure remote storage!");
        return -1;
    }
    std::vector<std::string> paths;
    if (index_db_hourly_held_paths(swi->uuid, store_uuid, paths) != 0)
        return -1;
    for (const std::string &path : paths) {
        if (is_killed())
            return -1;
        log_debug_verbose("Removing outdated temporary backup file '%s'", path.c_str());
        /* A delete that fails loses its row all the same: the next re-index lists the object
         * again and the next clean-up retries. */
        if (store_delete(store.get(), path.c_str()) != 0 && is_killed())
            return -1;
    }
    return index_db_drop_hourly_held(swi->uuid, store_uuid);
}

int db_hourly_cdr_backup(time_t now) {
    ListPtr list(switch_list());
    if (!list) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    const time_t hour = now - now % HOUR - HOUR;
    size_t n = list_len(list.get());
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = (struct switch_conf *)list_get(list.get(), (long)i);
        log_debug_verbose("Starting hourly CDR backup for switch '%s' (%s)", swi->name, swi->uuid);
        if (db_create_temp_backup(swi, hour) != 0) {
            if (is_killed())
                break;
            log_debug("Failed to create hourly CDR backup file for switch '%s'", swi->uuid);
        }
        log_debug_verbose("Starting hourly backup cleanup routine for switch '%s' (%s)", swi->name, swi->uuid);
        if (db_backup_cleanup(swi) != 0) {
            if (is_killed())
                break;
            log_debug("Failed to cleanup outdated hourly CDR backup files for switch '%s'!", swi->uuid);
        }
    }
    return 0;
}
