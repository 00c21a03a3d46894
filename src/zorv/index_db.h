/*
 * The statements of the local index (see sqlite_schema.h) behind the service's passes: each
 * call says what it records or reads, the SQL stays here. Values (a switch's uuid, the data
 * type's word, days, paths) are always bound, never printed into a statement's text. A call
 * that runs one statement per file or per day prepares it once for the whole call (or for the
 * life of its writer object), and one whose statements must hold together opens and ends its
 * transaction itself: on failure nothing of it is kept.
 *
 * Connections: the calls that take a sqlite3 * run on the read-write connection the caller
 * holds (borrowed with sqlite_open, inside the caller's transaction when there is one); every
 * other call borrows it for its own length and must not be called while the caller holds it.
 * Once a stop has been requested nothing is lent and those calls give -1 (or what each says).
 * Every statement failure is reported at DEBUG by the sqlite helpers.
 *
 * Days are the UTC day starts of data_index.ts; hours those of backup_files.ts. A switch's uuid
 * must not be empty (fatal).
 *
 * Thread-safety: as the connection's: any thread, one call at a time per thread. The statement
 * hook is set while no call runs.
 */
#ifndef __ZORV_INDEX_DB_H__
#define __ZORV_INDEX_DB_H__

#include <sqlite3.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "switch_tree.h"

/* A local file row as the reads give it: id (local_files, archived_files or data_index id, as
 * each read says), path, and the size, modification time (ns), inode and change time (ns) and
 * content digest that the file's verified remote archive holds; `archived` is false when the
 * read has none for it. An inode or change time of 0 is not known (a row recorded before they
 * were kept); a row recorded before digests were kept reads with neither, so that it proves
 * nothing until its day is compared with its archive again. */
struct IndexFile {
    long long id = 0;
    std::string path;
    bool archived = false;
    long long size = 0;
    long long mtime = 0;
    long long ino = 0;
    long long ctime = 0;
    std::string digest; /* the SHA-256 of the content the archive holds; empty when not known */
};

/* A due day of the backup: the day and the compression flag of one of its local rows. */
struct IndexDueDay {
    long day = 0;
    bool compressed = false;
};

/* A file found on disk for the local rows: its time (the day row is that of its day), path
 * and whether it is a compressed file. */
struct IndexFound {
    time_t ts = 0;
    std::string path;
    bool compressed = false;
};

/* Every statement of this module reaches TEST_POINT_INDEX_STATEMENT (test_point.h) with its
 * name (a fixed text, one per statement) each time it is prepared (flag 1) and each time it is
 * run for a set of bound values (flag 0): the costs a pass pays, counted by name. */

/* ---- Statements of a pass ----
 * While an IndexPass lives, every statement of this module that its thread runs is prepared
 * once and kept, reset after each use, until the object goes away: a pass that runs the same
 * statements for each day (the backup, the clean-up) prepares each of them once. The kept
 * statements stay with the read-write connection while it is given back between steps and
 * are finalized when the object goes away. An IndexPass made while another lives on the same
 * thread does nothing. */
class IndexPass {
public:
    IndexPass();
    ~IndexPass();
    IndexPass(const IndexPass &) = delete;
    IndexPass &operator=(const IndexPass &) = delete;
    struct Kept;

private:
    std::unique_ptr<Kept> kept_;
};

/* ---- Storages and switches ---- */

/* Adds the two storage ids (as they are, an empty one too) and drops every other row of
 * storage_connections (their remote and hourly rows go with them). 0 or -1. */
int index_db_set_storages(const char *cdr_store, const char *pcap_store);
/* 1 when a non-empty one of the ids has no storage row, 0 otherwise, also on failure. */
int index_db_storages_missing(const char *cdr_store, const char *pcap_store);
/* 1 when no switch with this uuid is registered, 0 when one is, -1 when that cannot be told. */
int index_db_switch_gone(const char *switch_uuid);

/* ---- Mark and sweep of local (local 1) or remote (0) rows of a switch and type ---- */

/* Sets the updated flag of the rows to false (reset 0) or NULL (reset 1). 0 or -1. */
int index_db_set_flags(int local, const char *switch_uuid, DataType type, int reset);
/* Deletes the rows whose flag is false. 0 or -1. */
int index_db_sweep(int local, const char *switch_uuid, DataType type);

/* ---- Local rows ---- */

/* How a writer treats a file that already has a row (same path): kept as it is (ADD), or
 * moved to the file's day and compression flag, with the flag true (FOUND, the marking
 * re-index) or at rest (COMPARED, a re-index that compares with the rows it read first). */
typedef enum IndexWrite { INDEX_ADD, INDEX_FOUND, INDEX_COMPARED } IndexWrite;

/* Writes local rows on a held connection: its statements are prepared once for its life and
 * the day row of (switch, type, day) is looked up, or made, once for a run of files of the
 * same day. */
class IndexLocalWriter {
public:
    IndexLocalWriter(sqlite3 *db, IndexWrite mode);
    ~IndexLocalWriter();
    IndexLocalWriter(const IndexLocalWriter &) = delete;
    IndexLocalWriter &operator=(const IndexLocalWriter &) = delete;
    /* The row of the file path (ts > 0). With COMPARED, a file found as the rows read say
     * (same day, same flag) is not written. 0, or -1. */
    int insert(const char *switch_uuid, DataType type, time_t ts, const char *path, bool compressed);
    /* After a rollback: a day row made since may be gone. */
    void forget_days();
    /* The local rows of files below the directory dir (full path, no trailing "/"), read on
     * the writer's connection through the index of paths: how many there are, or their paths
     * below dir (appended to below). 0 or -1. */
    int count_below(const std::string &dir, long long *count);
    int paths_below(const std::string &dir, std::vector<std::string> &below);
    /* A mark of the database's rows: it differs from an earlier one whenever a row was
     * written or deleted since on the writer's connection, or another connection committed.
     * 0 or -1. */
    int change_mark(std::pair<long long, long long> *mark);
    struct State;

private:
    friend int index_db_reindex_local(const char *, DataType, const std::function<int(IndexLocalWriter &)> &);
    std::unique_ptr<State> state_;
};

/* The full local pass of a switch and type as one transaction: its rows are read, walk(rows)
 * hands every file it finds to rows.insert (COMPARED: only files not found as their rows say
 * are written), then the rows of files it did not hand are deleted (a failure of that delete
 * is reported and does not fail the pass). 0; -1 when the read, walk or the commit failed
 * (nothing of the pass is then kept). */
int index_db_reindex_local(const char *switch_uuid, DataType type, const std::function<int(IndexLocalWriter &)> &walk);
/* Adds rows (ADD) for the files walk(rows) hands to rows.insert, in one transaction. 0; -1
 * when walk or the commit failed (nothing kept). */
int index_db_add_local(const std::function<int(IndexLocalWriter &)> &walk);
/* Adds the rows of several groups of files in one transaction, each group in a savepoint:
 * groups(group) calls group(walk) for each, and a group whose walk fails (or whose savepoint
 * cannot be set or ended) gives -1 and keeps nothing, the others staying. group gives -2 at
 * once, running nothing, once the transaction is no longer open (a failure ended it). 0; -1 when groups failed or
 * the commit failed (nothing kept). */
using IndexGroup = std::function<int(const std::function<int(IndexLocalWriter &)> &walk)>;
int index_db_add_local_groups(const std::function<int(const IndexGroup &group)> &groups);

/* Deletes the raw rows of the switch's days in [from, to) of that type, except those of the
 * days in `except`, and adds (ADD, raw) the rows of `kept`, in one transaction. 0 or -1. */
int index_db_replace_raw_rows(const char *switch_uuid, DataType type, long from, long to,
                              const std::vector<long> &except, const std::vector<IndexFound> &kept);
/* Deletes the local rows of these ids in one transaction. 0 (also for none) or -1. */
int index_db_drop_local_rows(const std::vector<long long> &ids);

/* ---- Remote and hourly rows ---- */

/* Rows of one listed object, on a held connection: the remote row of path below the storage
 * (day row made when missing; flag true with updated, else NULL), or the hourly row of the
 * hour of ts. An existing row of the same storage and path keeps its id. 0 or -1. */
int index_db_insert_remote(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path,
                           int updated, const char *store_uuid);
int index_db_insert_hourly(sqlite3 *db, const char *switch_uuid, const char *store_uuid, time_t ts, const char *path,
                           int updated);
/* The rows of a storage listing, in one transaction: remote rows of the type (hourly false)
 * or hourly rows (true), flag true, each statement prepared once. `items` pairs each path
 * with its time; "Commit the sqlite transaction" is logged (DEBUG_VERBOSE) as the commit
 * begins. 0; -1 when an insert or the commit failed or a stop was requested (nothing kept). */
int index_db_record_listing(const char *switch_uuid, DataType type, const char *store_uuid, bool hourly,
                            const std::vector<std::pair<std::string, time_t>> &items);
/* The hourly rows: mark (reset 0) or reset (1) of the switch's rows on the storage, the sweep
 * of those still false, whether the hour of ts has a row (1, or 0 also on failure). */
int index_db_hourly_set_flags(const char *switch_uuid, const char *store_uuid, int reset);
int index_db_hourly_sweep(const char *switch_uuid, const char *store_uuid);
int index_db_hourly_exists(const char *switch_uuid, const char *store_uuid, time_t ts);
/* Paths of the switch's hourly rows on the storage whose day has a verified CDR archive that
 * holds every local CDR file of the day as recorded; the delete of those rows. 0 or -1. */
int index_db_hourly_held_paths(const char *switch_uuid, const char *store_uuid, std::vector<std::string> &out);
int index_db_drop_hourly_held(const char *switch_uuid, const char *store_uuid);

/* ---- Clean-up reads and deletes ---- */

/* The local files of the switch's days of that type before `limit`, one path at a time to
 * each(path) (0 to go on, -1 to stop) while the connection is held, then the delete of their
 * rows. 0; -1 when a read or the delete failed or each stopped (no row deleted). */
int index_db_purge_local(const char *switch_uuid, DataType type, long limit,
                         const std::function<int(const char *path)> &each);
/* Every local file of the backed-up days before limit (id: local_files), with what their
 * verified archive holds of it. 0 or -1. */
int index_db_backed_up_files(const char *switch_uuid, DataType type, long limit, std::vector<IndexFile> &out);
/* The days before limit that have raw local rows, ascending. 0 or -1. */
int index_db_raw_days(const char *switch_uuid, DataType type, long limit, std::vector<long> &out);
/* The paths of the remote rows on the storage of the days before limit; the delete of those
 * rows. 0 or -1. */
int index_db_remote_paths_before(const char *switch_uuid, DataType type, const char *store_uuid, long limit,
                                 std::vector<std::string> &out);
int index_db_drop_remote_before(const char *switch_uuid, DataType type, const char *store_uuid, long limit);

/* ---- Backup reads ---- */

/* Due days in [from, today), oldest first: days with a local file that no verified remote
 * archive holds. 0 or -1 (out then empty). */
int index_db_due_days(const char *switch_uuid, DataType type, long today, long from, std::vector<IndexDueDay> &out);
/* How many compressed and raw local rows the day has. 0 or -1. */
int index_db_day_kinds(const char *switch_uuid, DataType type, long day, long *compressed, long *raw);
/* The local files of the day (id: local_files; no archived state): raw ones (kind 0),
 * compressed ones (1) or all (-1). 0 or -1. */
int index_db_day_files(const char *switch_uuid, DataType type, long day, int kind, std::vector<IndexFile> &out);
/* The remote rows of the day on the storage (id: remote_files). 0 or -1. */
int index_db_day_remote(const char *switch_uuid, DataType type, const char *store_uuid, long day,
                        std::vector<IndexFile> &out);
/* Every archived state of the day (id: archived_files); one flagged changed reads as not
 * archived. 0 or -1. */
int index_db_day_archived(const char *switch_uuid, DataType type, long day, std::vector<IndexFile> &out);
/* The archived states, not flagged changed, of the switch's days of that type that still have
 * local files (id: archived_files). 0 or -1. */
int index_db_archived_of_switch(const char *switch_uuid, DataType type, std::vector<IndexFile> &out);
/* Local compressed files of backed-up days that no archived state covers (id: the day row).
 * 0 or -1. */
int index_db_compressed_unarchived(const char *switch_uuid, DataType type, std::vector<IndexFile> &out);

/* ---- Archived states ---- */

/* In one transaction: with remote_path, the remote row of the day's uploaded archive (flag
 * NULL); then every archived state of the day is replaced by `held` and `extra` (path, size,
 * mtime, inode, change time and digest of each); a state of `extra` never takes the place of one of
 * `held` at the same path. 0 or -1 (nothing kept). */
int index_db_record_archived(const char *switch_uuid, DataType type, long day, const char *remote_path,
                             const char *store_uuid, const std::vector<IndexFile> &held,
                             const std::vector<IndexFile> &extra);
/* In one transaction: deletes the archived states of the ids `dropped` and records each of
 * `carried` (id: its day row) as archived. 0 or -1. */
int index_db_carry_archived(const std::vector<long long> &dropped, const std::vector<IndexFile> &carried);
/* Flags the archived states of these ids changed, in one transaction. 0 (also for none) or
 * -1. */
int index_db_flag_changed(const std::vector<long long> &ids);
/* As index_db_flag_changed, for the archived states of these local file rows (local_files
 * ids): their days are compared with their remote archives before they are sent or purged. */
int index_db_flag_changed_local(const std::vector<long long> &local_ids);

#endif /* __ZORV_INDEX_DB_H__ */
