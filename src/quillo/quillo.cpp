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
 * What a pass keeps or recovers has a module of its own: the per-minute listing
 * (minute_listing), the remote listings with their memo (remote_listing), and what runs cut
 * short left behind (leftovers); the jobs of one day are DayCompression and DayResend.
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

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "daemon.h"
#include "day_archive.h"
#include "day_compress.h"
#include "day_resend.h"
#include "fs.h"
#include "index_db.h"
#include "leftovers.h"
#include "local_index.h"
#include "minute_listing.h"
#include "remote_listing.h"
#include "sqlite.h"
#include "storage.h"
#include "switch_pass.h"
#include "switch_tree.h"
#include "test_point.h"
#include "utils.h"
#include "xstring.h"

/* ==========================================================================================
 * Shared helpers of the index passes
 * ======================================================================================== */

namespace {

/* The end of every mark-and-sweep pass over remote (local 0) rows, after a successful mark,
 * and of a failed local (1) pass: the sweep when the pass was complete (rc 0), the reset in
 * every case, each on a connection borrowed for it. Neither failure changes the pass's
 * result rc, which is returned. */
int end_pass(int local, const struct switch_conf *swi, DataType type, int rc) {
    log_as_function(local ? "reindex_local_switch" : "reindex_remote_switch");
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

namespace {

/* reindex_local_switch within the pass over all switches `over` (NULL: the switch alone). */
int reindex_local_switch(const SwitchesPass *over, struct switch_conf *swi, DataType type) {
    log_assert(swi != NULL);
    /* Left alone, rows and all (reported by the tree); the other switches and types go on. */
    std::optional<SwitchPass> pass = SwitchPass::open_within(over, swi, type, SwitchPass::Needs::TREE);
    if (!pass)
        return 0;
    const unsigned long changes = service_state().compared.drop(*pass);
    const std::string &dir = pass->dir();
    /* The rows are read first and compared with what the walk finds: a file found as its row
     * says is not written, and the rows of files not found are deleted, all in the pass's
     * transaction. */
    int rc = index_db_reindex_local(swi->uuid, type, [&](IndexLocalWriter &rows) {
        return dir.empty() ? 0 : reindex_local_walk(rows, *pass, dir);
    });
    /* A failed pass changed nothing: its flags are reset on their own. */
    if (rc != 0)
        end_pass(1, swi, type, rc);
    /* The pass itself has done its work: a failed comparison leaves the clean-up's own check
     * of every file it would delete. */
    if (rc == 0 && check_archived_files_reported(*pass) == 0)
        service_state().compared.mark(*pass, changes);
    return rc;
}

} // namespace

int reindex_local_switch(struct switch_conf *swi, DataType type) { return reindex_local_switch(nullptr, swi, type); }

/* ==========================================================================================
 * Per-minute indexing
 * ======================================================================================== */

int db_populate_switch(struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    const time_t minute = now - now % 60;
    /* Opened before the pass's transaction: the trust check reads the switch registry. A
     * directory it leaves alone (reported) cannot be examined: nothing to index. */
    std::optional<SwitchPass> sw = SwitchPass::open(swi, type, SwitchPass::Needs::TREE);
    if (!sw)
        return 0;
    MinutePass pass;
    int rc = index_db_add_local_groups(
        [&](const IndexGroup &group) { return pass.index(group, *sw, minute) == 0 ? 0 : -1; });
    pass.end(rc, nullptr);
    return rc;
}

int db_populate(time_t now) {
    log_assert(now > 0);
    std::optional<SwitchesPass> all = SwitchesPass::read();
    if (!all) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    const time_t minute = now - now % 60 - 60;
    const size_t n = all->size();
    std::set<std::string> uuids;
    /* Each switch and type opened before the pass's transaction; one left alone is not looked
     * at. */
    std::vector<std::optional<SwitchPass>> opened;
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = all->at(i);
        uuids.insert(swi->uuid);
        for (DataType type : {DATA_CDR, DATA_PCAP})
            opened.push_back(all->open(swi, type, SwitchPass::Needs::TREE));
    }
    MinutePass pass;
    /* One transaction for every switch, one savepoint for each directory: a failure undoes
     * that directory's rows only, and the pass costs one commit. */
    int failed_pass = index_db_add_local_groups([&](const IndexGroup &group) {
        for (size_t i = 0; i < opened.size() / 2 && !is_killed(); i++) {
            struct switch_conf *swi = all->at(i);
            std::optional<SwitchPass> &cdr = opened[2 * i], &pcap = opened[2 * i + 1];
            const char *failed = "CDR";
            int rc = cdr ? pass.index(group, *cdr, minute) : 0;
            if (rc == 0) {
                failed = "PCAP";
                rc = pcap ? pass.index(group, *pcap, minute) : 0;
            }
            if (rc == -2) /* a failure ended the transaction */
                break;
            if (rc != 0 && !is_killed())
                log_debug("Failed to re-index recent %s data for switch '%s'!", failed, swi->uuid);
        }
        return is_killed() ? -1 : 0;
    });
    pass.end(failed_pass, &uuids);
    return 0;
}

/* ==========================================================================================
 * Remote re-index
 * ======================================================================================== */

int reindex_remote_switch(const struct switch_conf *swi, DataType type) {
    log_assert(swi != NULL);
    const char *word = data_types[type];
    log_debug_verbose("Mark all %s files as outdated", word);
    if (db_remote_set_upd_status(swi->uuid, type, 0) != 0) {
        log_debug("Couldn't update files status for switch '%s'!", swi->uuid);
        return -1;
    }
    const RemotePass pass = {word, false, type == DATA_CDR ? store_list_cdr : store_list_pcap};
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
        if (rc == 0)
            note_listed(swi, type, store_uuid);
    }
    return end_pass(0, swi, type, rc);
}

/* ==========================================================================================
 * Full re-index
 * ======================================================================================== */

namespace {

/* One step of the full re-index of a switch. */
struct ReindexStep {
    int (*run)(const SwitchesPass &all, struct switch_conf *swi);
    bool remote; /* a failure while a stop is requested ends the run quietly with 0 */
};

int reindex_step_local_cdr(const SwitchesPass &all, struct switch_conf *swi) {
    return reindex_local_switch(&all, swi, DATA_CDR);
}
int reindex_step_local_pcap(const SwitchesPass &all, struct switch_conf *swi) {
    return reindex_local_switch(&all, swi, DATA_PCAP);
}
int reindex_step_remote_cdr(const SwitchesPass &, struct switch_conf *swi) {
    return reindex_remote_switch(swi, DATA_CDR);
}
int reindex_step_remote_pcap(const SwitchesPass &, struct switch_conf *swi) {
    return reindex_remote_switch(swi, DATA_PCAP);
}
int reindex_step_hourly(const SwitchesPass &, struct switch_conf *swi) { return db_backup_reindex_switch(swi); }

/* The five steps of one switch (only the two local ones without `remote`): 0, 1 when a stop
 * ended a remote step, -1 on failure (reported). */
int reindex_switch(const SwitchesPass &all, struct switch_conf *swi, bool remote) {
    static const ReindexStep steps[] = {
        {reindex_step_local_cdr, false},  {reindex_step_local_pcap, false}, {reindex_step_remote_cdr, true},
        {reindex_step_remote_pcap, true}, {reindex_step_hourly, true},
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
        if (steps[i].run(all, swi) == 0)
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
    std::optional<SwitchesPass> all = SwitchesPass::read();
    if (!all) {
        log_err("Couldn't retrieve list of switches!");
        return -1;
    }
    size_t n = all->size();
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = all->at(i);
        int rc = reindex_switch(*all, swi, remote);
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
        const RemotePass pass = {"backup", true, store_list_backup_cdr};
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

/* The per-switch loop of the daily tasks: step(swi, type) for every switch of the list in
 * its order, CDR then PCAP, until a stop is requested; failed(swi, type) reports a failure
 * that a stop did not cause. A failed CDR step does not skip the switch's PCAP step: the
 * PCAP data would otherwise wait, unsent or undeleted, for as long as the CDR fault lasts. */
template <class Step, class Failed>
void for_each_switch_type(const SwitchesPass &all, Step step, Failed failed) {
    size_t n = all.size();
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = all.at(i);
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            if (step(swi, type) == 0)
                continue;
            if (is_killed())
                return;
            failed(swi, type);
        }
    }
}

} // namespace

/* ==========================================================================================
 * Retention clean-up and local compression
 * ======================================================================================== */

namespace {

/* Unlinks the minute files of the switch's days of that type outdated for `limit` that every
 * step leaves alone (data_file_left): no row leads to them, and they go with their day as
 * every other file of it. Only a regular file, reached without a link, named as a data file of
 * a day before limit in that day's directory is removed; the paths removed are appended to
 * `removed`. A file that cannot be unlinked is reported at DEBUG. */
void purge_left_minutes(SwitchPass &pass, long limit, std::vector<std::string> &removed) {
    log_as_function("cleanup_switch");
    SwitchTree &tree = pass.tree();
    const DataType type = pass.type();
    if (!tree.is_open())
        return;
    for (const std::string &day : tree.day_dirs_before(type, limit))
        tree.walk(
            day,
            [&](const SwitchTree::Entry &ent) {
                time_t ts;
                if (is_killed())
                    return -1;
                if (ent.type != DT_REG || local_kind_of(tree.root(), type, ent.path.c_str(), &ts) == nullptr ||
                    ts >= limit || !minute_left(tree, type, ent.dir_fd, ent.name, ent.path, false))
                    return 0;
                log_debug_verbose("Removing outdated local file '%s'", ent.path.c_str());
                if (unlinkat(ent.dir_fd, ent.name, 0) == 0)
                    removed.push_back(ent.path);
                else if (errno != ENOENT)
                    log_debug_error("Couldn't remove outdated local %s file '%s'!", pass.word(), ent.path.c_str());
                errno = 0;
                return 0;
            },
            [](const std::string &, int) {});
    errno = 0;
}

/* Phase 1: unlinks every local file of the switch's days of that type outdated for `limit`,
 * then deletes their rows, and unlinks the minute files of those days that have none
 * (purge_left_minutes). A file that cannot be unlinked is
 * reported and loses its row all the same: the next re-index finds it again. The directories
 * emptied go when they lie wholly before `empty_before` (the purge of backed-up days' limit,
 * as the sweep's). 0, or -1 (reported unless a stop ended it). */
int purge_local(SwitchPass &pass, long limit, long empty_before) {
    log_as_function("cleanup_switch");
    const struct switch_conf *swi = pass.swi();
    const DataType type = pass.type();
    const char *word = data_types[type];
    SwitchTree &tree = pass.tree();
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
        /* Left alone, as if the index never had it (its row goes with the others). */
        if (data_file_left(tree, type, path, st)) {
            service_state().left.add(path);
            return 0;
        }
        log_debug_verbose("Removing outdated local file '%s'", path);
        if (tree.unlink(path) != 0)
            log_debug_error("Couldn't remove outdated local %s file '%s'!", word, path);
        else
            removed.emplace_back(path);
        errno = 0;
        return 0;
    });
    if (rc == 0)
        purge_left_minutes(pass, limit, removed);
    /* The directories of the days gone go too, once empty. */
    tree.remove_empty_parents(removed, type, empty_before);
    return rc;
}

/* Whether the local file f, open at fd, holds the content its record says its remote archive
 * holds: the digest of its bytes, read now, is the record's. */
bool holds_recorded_content(SwitchTree &tree, DataType type, const ArchivedFile &f, int fd) {
    time_t ts;
    const LocalKind *kind = local_kind_of(tree.root(), type, f.path.c_str(), &ts);
    std::string digest;
    return kind != nullptr && content_digest_fd(fd, kind->compressed != 0, type, &digest) == 0 &&
           digest == f.state.digest;
}

/* Phase 2: of the switch's backed-up days of that type outdated for `limit`, unlinks every
 * local file that the day's verified remote archive holds as the file is now, and deletes
 * the rows of those files and of files already gone. A file that is in no verified remote
 * archive, or has changed since it was archived, stays with its row (reported once per
 * call at WARNING); the backup sends its day again. A file that cannot be unlinked is
 * reported and loses its row all the same: the next re-index finds it again. The rows are
 * read first; files are examined and removed without the connection. 0, or -1 (reported
 * unless a stop ended it). */
int purge_backed_up(SwitchPass &pass, long limit) {
    const struct switch_conf *swi = pass.swi();
    const DataType type = pass.type();
    const char *word = data_types[type];
    std::vector<ArchivedFile> files;
    if (read_archived(files, [&](auto &rows) { return index_db_backed_up_files(swi->uuid, type, limit, rows); }) != 0)
        return -1;
    std::vector<long long> gone, unproven;
    std::vector<std::string> removed;
    SkipReport kept, unidentified;
    SwitchTree &tree = pass.tree();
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
            log_as_function("cleanup_switch");
            log_debug_verbose("Removing outdated local file '%s'", f.path.c_str());
            struct stat checked;
            Fd fd(tree.open_file(f.path, &checked));
            const bool same = fd.get() >= 0 && same_state(f.state, file_state_of(checked));
            const int error = errno;
            const bool proven = same && holds_recorded_content(tree, type, f, fd.get());
            /* Its state but other content: its day is compared with its remote archive. */
            if (same && !proven)
                unproven.push_back(f.id);
            int rc = proven ? tree.unlink_verified(f.path, fd.get(), checked) : fd.get() < 0 && error == ENOENT ? 1 : 0;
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
    {
        log_as_function("cleanup_switch");
        log_debug_verbose("Deleting outdated entries from the database");
    }
    int rc = index_db_drop_local_rows(gone);
    /* The rows of the files gone go first: they are gone whether or not this flag holds. */
    return index_db_flag_changed_local(unproven) == 0 ? rc : -1;
}

/* Phase 4: deletes from the type's storage every remote archive of the switch's days
 * outdated for `limit`, then their rows of that storage. The paths are read first; the
 * connection is not held while the storage is contacted, and the storage (its settings in
 * PostgreSQL) is opened only when there is an archive to delete. Each delete is made only
 * while the switch is still registered: the archives of a switch removed meanwhile (its rows
 * went with it) stay, and the phase ends with 0. A failed delete ends the phase before any
 * row is deleted. 0, or -1. */
int purge_remote(SwitchPass &pass, long limit) {
    log_as_function("cleanup_switch");
    const struct switch_conf *swi = pass.swi();
    const DataType type = pass.type();
    const char *word = data_types[type];
    const char *store_uuid = pass.settings().store.c_str();
    std::vector<std::string> paths;
    if (index_db_remote_paths_before(swi->uuid, type, store_uuid, limit, paths) != 0)
        return -1;
    Store *store = nullptr;
    if (!paths.empty()) {
        store = pass.store();
        if (store == nullptr)
            return -1;
    }
    for (const std::string &path : paths) {
        if (is_killed())
            return -1;
        test_point(TEST_POINT_BEFORE_REMOTE_DELETE, type, 0, path.c_str());
        if (const int registered = pass.registered(); registered != 1)
            return registered == 0 ? 0 : -1;
        log_debug_verbose("Removing outdated remote file '%s'", path.c_str());
        if (store_delete(store, path.c_str()) != 0) {
            if (!is_killed())
                log_debug("Couldn't remove outdated remote %s file '%s'!", word, path.c_str());
            return -1;
        }
    }
    return index_db_drop_remote_before(swi->uuid, type, store_uuid, limit);
}

/* Phase 3: compresses every day of the switch outdated for `limit` that still has raw rows,
 * then deletes the raw rows of the days compressed, except those of files a compression had
 * to leave. The days are read first and the connection is given back while they are
 * compressed (the compressors borrow it for their inserts). A day that cannot be compressed
 * (an existing archive of it that cannot be read, for one) is reported at ERROR and left as
 * it is, rows and all, and the other days go on. 0, or -1 after a stop or a database
 * failure. */
int compress_outdated(SwitchPass &pass, long limit) {
    struct switch_conf *swi = pass.swi();
    const DataType type = pass.type();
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
        /* A minute file left alone that the re-index took by its name holds back no day. */
        long raw = 0;
        const int dropped = drop_left_minutes(pass, day, 0, &raw);
        if (dropped > 0 && raw == 0)
            continue;
        DayCompression compression(pass, day);
        int rc = dropped < 0 ? -1 : compression.run();
        kept.insert(kept.end(), compression.kept().begin(), compression.kept().end());
        if (rc == 0)
            continue;
        if (is_killed())
            return -1;
        const UtcFields d = utc_fields(day);
        failed.push_back(day);
        /* Beside a day archive left alone the raw files stay raw: said once, with the archive. */
        if (compression.archive_left())
            continue;
        log_err("Couldn't compress the %s day %d-%02d-%02d of switch '%s': %s; the day is left as it is", word, d.year,
                d.mon, d.mday, swi->name,
                dropped < 0 ? "its minute files left alone cannot be told" : compression.why().c_str());
    }
    if (delete_raw_rows(swi, type, LONG_MIN, limit, failed, kept) == 0)
        return 0;
    if (!is_killed())
        log_err("Couldn't record the compression of the %s days of switch '%s': %s", word, swi->name,
                sqlite_last_failure());
    return -1;
}

/* One day compressed on its own: what it keeps and why it fails are reported inside. A data
 * directory the passes leave alone is not compressed either. */
int compress_one_day(struct switch_conf *swi, DataType type, time_t ts) {
    log_assert(swi != NULL);
    log_assert(ts > 0);
    std::optional<SwitchPass> pass = SwitchPass::open(swi, type, SwitchPass::Needs::TREE);
    if (!pass)
        return -1;
    return DayCompression(*pass, ts).run();
}

} // namespace

int db_local_compress_cdr(struct switch_conf *swi, time_t ts) { return compress_one_day(swi, DATA_CDR, ts); }

int db_local_compress_pcap(struct switch_conf *swi, time_t ts) { return compress_one_day(swi, DATA_PCAP, ts); }

namespace {

/* cleanup_switch within the pass over all switches `over` (NULL: the switch alone). */
int cleanup_switch(const SwitchesPass *over, struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    SwitchPass::Refused refused;
    std::optional<SwitchPass> pass = SwitchPass::open_within(over, swi, type, SwitchPass::Needs::SETTINGS, &refused);
    if (!pass)
        return refused == SwitchPass::Refused::UNREGISTERED ? 0 : -1;
    const TypeSettings &settings = pass->settings();
    const long raw = settings.raw, archives = settings.archives, remote = settings.remote;
    /* The directories of days past the purge of backed-up days are empty once their days are
     * gone. */
    const long backed_up = outdated_limit(now, max(raw, archives));
    std::vector<std::string> put_back;
    remove_leftovers(pass->dir(), &type, swi->name, raw != 0 && archives != 0 ? backed_up : 0, &pass->tree(),
                     &put_back);
    if (index_put_back(*pass, put_back) != 0)
        return -1;
    if (!settings.tempdir.empty())
        remove_leftovers(settings.tempdir.substr(0, settings.tempdir.size() - 1), nullptr, "", 0);
    if (is_killed())
        return -1;
    if (raw != 0 && archives != 0 && (remote != 0 || settings.store.empty()) &&
        purge_local(*pass, outdated_limit(now, max(max(raw, archives), remote)), backed_up) != 0)
        return -1;
    if (raw != 0 && archives != 0 && purge_backed_up(*pass, backed_up) != 0)
        return -1;
    if (raw != 0 && (archives == 0 || raw < archives) && compress_outdated(*pass, outdated_limit(now, raw)) != 0)
        return -1;
    if (remote != 0 && !settings.store.empty() && purge_remote(*pass, outdated_limit(now, remote)) != 0)
        return -1;
    return 0;
}

} // namespace

int cleanup_switch(struct switch_conf *swi, DataType type, time_t now) {
    return cleanup_switch(nullptr, swi, type, now);
}

int db_cleanup(time_t now) {
    std::optional<SwitchesPass> all = SwitchesPass::read();
    if (!all) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    for_each_switch_type(
        *all, [&](struct switch_conf *swi, DataType type) { return cleanup_switch(&*all, swi, type, now); },
        [](struct switch_conf *swi, DataType type) {
            log_debug("%s cleanup failed for switch '%s'!", type_name(type), swi->uuid);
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

/* The due days of one backup_switch call: read in one query over the range of days, oldest
 * first, and handed out one a turn. A day that becomes due after its place in the range was
 * read is found by a read of the rest of the range once the days read are handed out. */
class DueDays {
public:
    /* The oldest day of the pass's switch and type in [from, today) that has local rows and
     * no backup. 1 with *due filled, 0 when there is none, -1 on failure (reported). `today`
     * is the same in every call. */
    int next(const SwitchPass &pass, long today, long from, DueDay *due) {
        const struct switch_conf *swi = pass.swi();
        const DataType type = pass.type();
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

/* 1 when the switch (this record's uuid) is no longer registered, reported at INFO: removed
 * during its backup, or removed and added again, it has no rows left to compare its days
 * with. 0 while it is, -1 when that cannot be read (reported). */
int switch_removed(const SwitchPass &pass) {
    const struct switch_conf *swi = pass.swi();
    const int gone = index_db_switch_gone(swi->uuid);
    if (gone == 1)
        log_info("Switch '%s' (%s) was removed during its backup; none of its days is sent", swi->name, swi->uuid);
    else if (gone < 0)
        log_debug("Couldn't tell whether switch '%s' (%s) is still registered", swi->name, swi->uuid);
    return gone;
}

/* The due day without the rows of its minute files left alone (drop_left_minutes): 1 when it
 * is still due (its kinds read anew when a row went), 0 when it is not, -1 on failure
 * (reported). */
int settle_left_minutes(SwitchPass &pass, DueDay *due) {
    long others = 0;
    const int dropped = drop_left_minutes(pass, due->day, -1, &others);
    if (dropped <= 0)
        return dropped < 0 ? -1 : 1;
    std::vector<IndexDueDay> still;
    if (index_db_due_days(pass.swi()->uuid, pass.type(), (long)due->day + DAY, (long)due->day, still) != 0)
        return -1;
    if (still.empty())
        return 0;
    return day_kinds(pass.swi(), pass.type(), due) == 0 ? 1 : -1;
}

/* backup_switch within the pass over all switches `over` (NULL: the switch alone). */
int backup_switch(const SwitchesPass *over, struct switch_conf *swi, DataType type, time_t now) {
    log_assert(swi != NULL);
    SwitchPass::Refused refused;
    std::optional<SwitchPass> pass = SwitchPass::open_within(over, swi, type, SwitchPass::Needs::SETTINGS, &refused);
    if (!pass)
        return refused == SwitchPass::Refused::UNREGISTERED ? 0 : -1;
    /* Each day is tried once per call, oldest first: one that fails stays due for the next
     * call and holds back none of the later ones. */
    long after = 0;
    int result = 0;
    DueDays due_days;
    /* Files that changed since their backup, or were compressed from backed-up files, as
     * they are now: the clean-up that ran just before may have compressed some. Right after
     * the re-index compared them, only what was compressed since is looked at. */
    if (check_archived_files_reported(*pass, service_state().compared.take(*pass)) != 0) {
        /* A change that could not be recorded would go unnoticed by the comparison before a
         * re-send: no day is sent (nor any remote archive replaced) until it succeeds. */
        if (!is_killed())
            log_err("No %s day of switch '%s' is backed up in this cycle: its days stay due", data_types[type],
                    swi->name);
        return -1;
    }
    /* The storage the call sends to: its days are compared with what the index knows of it,
     * which is settled here, once. */
    const std::string store = pass->settings().store;
    RemoteView view(*pass);
    if (!store.empty()) {
        if (pass->store() == nullptr)
            return -1;
        if (const int gone = switch_removed(*pass); gone != 0)
            return gone < 0 ? -1 : result;
        if (const int current = view.settle(store, reindex_remote_switch); current <= 0)
            return current < 0 ? -1 : result;
    }
    for (bool first = true;; first = false) {
        if (is_killed())
            return -1;
        /* Settings are read every turn: a reload takes effect at the next day, but for the
         * storage, whose objects the days would be compared with unread. */
        if (!first && !pass->refresh_settings())
            return -1;
        const TypeSettings &settings = pass->settings();
        if (settings.store != store)
            return storage_changed(*pass, result);
        if (settings.store.empty())
            return result;
        if (pass->store() == nullptr)
            return -1;
        const long today = (long)((now - day_settle) - (now - day_settle) % DAY);
        const long last = settings.remote < 1 ? 0 : outdated_limit(now, settings.remote);
        DueDay due;
        int found = due_days.next(*pass, today, max(last, after), &due);
        if (found < 0)
            return -1;
        if (found == 0)
            return result;
        after = (long)due.day + DAY;
        /* A minute file left alone that the re-index took by its name holds back no day. */
        if (const int settled = settle_left_minutes(*pass, &due); settled <= 0) {
            if (settled < 0)
                return -1;
            continue;
        }
        if (const int gone = switch_removed(*pass); gone != 0)
            return gone < 0 ? -1 : result;
        DayResend resend(*pass, view, due);
        if (resend.run() != DayResend::Result::STAYS_DUE)
            continue;
        if (is_killed())
            return -1;
        if (switch_removed(*pass) == 1)
            return result;
        const UtcFields d = utc_fields(due.day);
        log_write_formatted(ERROR, "Couldn't back up the %s day %d-%02d-%02d of switch '%s' (%s): %s; it stays due",
                            data_types[type], d.year, d.mon, d.mday, swi->name, swi->uuid, resend.why().c_str());
        result = -1;
    }
}

} // namespace

int backup_switch(struct switch_conf *swi, DataType type, time_t now) { return backup_switch(nullptr, swi, type, now); }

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
    std::optional<SwitchesPass> all = SwitchesPass::read();
    if (!all) {
        log_err("Couldn't retrieve list of switches!");
        return -1;
    }
    for_each_switch_type(
        *all,
        [&](struct switch_conf *swi, DataType type) {
            log_info("Starting %s data backup for switch '%s' (%s)", type_name(type), swi->name, swi->uuid);
            return backup_switch(&*all, swi, type, now);
        },
        [](struct switch_conf *swi, DataType type) {
            log_err("%s backup failed for switch '%s'!", type_name(type), swi->uuid);
        });
    return 0;
}

/* ==========================================================================================
 * Hourly CDR backup
 * ======================================================================================== */

namespace {

/* Builds (in the temporary directory of the settings, else in the hour's day directory),
 * uploads and records the hourly archive of hour_dir, which is uploaded only while the switch
 * is still registered. 0 (also for a switch removed meanwhile), or -1 (reported unless a stop
 * caused it). */
int send_hour(SwitchPass &pass, Store *store, time_t hour, const std::string &hour_dir, const std::string &remote) {
    const struct switch_conf *swi = pass.swi();
    SwitchTree &tree = pass.tree();
    const std::string &store_uuid = pass.settings().store;
    log_debug_verbose("Creating a temporary backup of CDR directory '%s'", hour_dir.c_str());
    Fd in(tree.open_dir(hour_dir));
    errno = 0;
    Fd archive(build_temp_archive(
        tree, pass.settings().tempdir, hour_dir.substr(0, hour_dir.rfind('/')),
        temp_hour_archive_name(remote_name(swi), hour),
        [&](int out, const char *out_name, int temp) {
            return in.get() < 0 ? -1 : compress_cdr_dir_at(in.get(), out, out_name, temp, hour_dir.c_str());
        }));
    if (archive.get() < 0) {
        if (!is_killed())
            log_debug("Failed to compress directory '%s'!", hour_dir.c_str());
        return -1;
    }
    if (const int registered = pass.registered(); registered != 1)
        return registered == 0 ? 0 : -1;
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

namespace {

/* db_create_temp_backup within the pass over all switches `over` (NULL: the switch alone). */
int db_create_temp_backup(const SwitchesPass *over, struct switch_conf *swi, time_t now) {
    log_assert(swi != NULL);
    /* No storage is nothing to do, whatever the directory; one the trust check leaves alone
     * (reported) is one that cannot be examined. */
    TypeSettings configured;
    if (!read_type_settings(DATA_CDR, configured))
        return -1;
    if (configured.store.empty())
        return 0;
    SwitchPass::Refused refused;
    std::optional<SwitchPass> pass =
        SwitchPass::open_within(over, swi, DATA_CDR, SwitchPass::Needs::SETTINGS, &refused);
    if (!pass)
        return refused == SwitchPass::Refused::UNREGISTERED ? 0 : -1;
    const TypeSettings &settings = pass->settings();
    if (settings.store.empty())
        return 0;
    Store *store = pass->store();
    if (store == nullptr) {
        log_debug("Couldn't connect to remote storage!");
        return -1;
    }
    SwitchTree &tree = pass->tree();
    const std::string name = remote_name(swi);
    const std::string hour_dir = hour_dir_path(tree.root(), now);
    std::string remote = remote_hour_path(name, now);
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
    return send_hour(*pass, store, now, hour_dir, remote);
}

} // namespace

int db_create_temp_backup(struct switch_conf *swi, time_t now) { return db_create_temp_backup(nullptr, swi, now); }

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
    std::optional<SwitchesPass> all = SwitchesPass::read();
    if (!all) {
        log_debug("Couldn't retrieve list of switches!");
        return -1;
    }
    const time_t hour = now - now % HOUR - HOUR;
    size_t n = all->size();
    for (size_t i = 0; i < n && !is_killed(); i++) {
        struct switch_conf *swi = all->at(i);
        log_debug_verbose("Starting hourly CDR backup for switch '%s' (%s)", swi->name, swi->uuid);
        if (db_create_temp_backup(&*all, swi, hour) != 0) {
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
