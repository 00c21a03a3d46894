/*
 * The service's passes over the switches' data, as the control threads call them: the file
 * index (re-index and per-minute indexing), the retention clean-up and local compression, the
 * daily backup and the hourly CDR backup. The switch registry is in switch_db.h, discovery in
 * switch_detector.h.
 */
#ifndef __QUILLO_H__
#define __QUILLO_H__

#include <sqlite3.h>
#include <time.h>

#include "cdr_pcap.h"
#include "switch_db.h"
#include "switch_detector.h"
#include "switch_tree.h"

/* ------------------------------------------------------------------------------------------
 * File index (quillo.cpp): which data of which switch exist where.
 *
 * data_index holds one row per switch, data type and UTC day (ts - ts % 86400) that has
 * local or remote data; local_files the full local paths of that day's files, remote_files
 * the object paths (below a storage's work directory) of its remote archives,
 * storage_connections the storages named in the service settings.
 *
 * Local layouts the index recognises (dir = the switch's cdr_dir or pcap_dir, times UTC):
 *   dir/YYYY/MM/DD/HH/YYYYMMDDHHMM.cdr    raw CDR minute file
 *   dir/YYYY/MM/DD.tar.gz                 CDR day archive          (compressed)
 *   dir/YYYYMMDD/YYYYMMDDHHMM.pcap        raw PCAP minute file
 *   dir/YYYYMMDD/YYYYMMDDHHMM.pcap.gz     compressed PCAP minute    (compressed)
 * Remote layouts: name/YYYY/MM/DD.tar.gz (CDR day), name/YYYY/MM/YYYYMMDD.tar (PCAP day).
 * A path is recognised only in exactly this form: zero-padded fields, directories that
 * agree with the file name, a valid date after 1970-01-01. Anything else found in a tree or
 * a listing is left alone (not indexed, never deleted through the index) and reported.
 *
 * A local re-index pass compares: it reads the switch's local rows of one type first, walks
 * the directory, writes only the rows of files that are new or found under another day or
 * compression flag than their row says (at rest: `updated` NULL), and deletes the rows of
 * files it did not find, all in one transaction; nothing is marked or swept. A remote pass is
 * mark and sweep over the `updated` flag of remote_files (backup_files for the hourly
 * archives): NULL at rest and on every ordinary insert; the pass marks the rows of one switch
 * and type false, writes every object the listing shows with true, deletes the rows still
 * false only after a complete, committed pass, and always ends by setting the flags back to
 * NULL. Rows that other workers insert meanwhile carry NULL and are never swept. The
 * statements themselves live in the library's index_db module.
 *
 * Thread-safety: every function may run on any thread. Functions that take a sqlite3 *
 * run on the read-write connection the caller has borrowed (sqlite_open); every other one
 * borrows it per step itself and must not be called while the caller holds it. Once a stop
 * has been requested no connection is lent and the passes end with -1 (see each function).
 * Broken preconditions (noted at each function) are fatal.
 * ---------------------------------------------------------------------------------------- */

/* Makes storage_connections hold exactly the CDR and PCAP storage ids of the current
 * settings; dropping a storage drops its remote_files and backup_files rows (schema
 * cascade). 0, or -1 (reported at DEBUG; also when no connection is lent). */
int db_update_storages(void);

/* Sets the updated flag of the switch's local (local 1) or remote (local 0) rows of one type
 * to false (reset 0, the mark) or NULL (reset 1); remote rows on every storage. 0 or -1.
 * Empty switch_uuid is fatal. */
int db_set_upd_status(int local, const char *switch_uuid, DataType type, int reset);
/* The sweep: deletes the switch's local or remote rows of one type whose flag is false.
 * 0 or -1. Empty switch_uuid is fatal. */
int db_delete_missing(int local, const char *switch_uuid, DataType type);
#define db_local_set_upd_status(uuid, type, reset) db_set_upd_status(1, (uuid), (type), (reset))
#define db_remote_set_upd_status(uuid, type, reset) db_set_upd_status(0, (uuid), (type), (reset))
#define db_local_delete_missing(uuid, type) db_delete_missing(1, (uuid), (type))
#define db_remote_delete_missing(uuid, type) db_delete_missing(0, (uuid), (type))

/* Row primitives, on a connection the caller holds. The day row of (switch, type, day of ts)
 * is created when missing.
 * db_local_insert: path is the full local path; compressed marks an archive. With updated
 * set (re-index passes) a row of the same path is updated in place (it keeps its id) with
 * the day, compressed and flag true; otherwise an existing row is left unchanged and a new
 * one gets NULL. 0, or -1 reported at DEBUG.
 * db_remote_insert: path below the storage's work directory; an existing row of the same
 * storage and path keeps its id and gets the day and the flag (true with updated, else NULL)
 * anew; the day becomes backed up (has_backup, schema trigger). 0 or -1.
 * Fatal: NULL db, empty switch_uuid, path or store_uuid, ts <= 0. */
int db_local_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path,
                    int compressed, int updated);
int db_remote_insert(sqlite3 *db, const char *switch_uuid, DataType type, time_t ts, const char *path,
                     int updated, const char *store_uuid);

/* One local pass: walks the switch's CDR or PCAP directory and brings its local rows of that
 * type in line with the files found (one transaction for the read of the rows, the walk, the
 * writes and the deletes; the connection is held for the whole walk). Only the rows of files
 * that are new, or found under another day or compression flag than their row says, are
 * written, and those of files gone are deleted: a file found as its row says costs no write.
 * A missing or empty directory leaves no row of that type. 0; -1 when the read of the rows,
 * the walk, an insert or the commit failed or a stop was requested, in which case no row was
 * added or swept. After a successful pass, files of backed-up days whose size or
 * modification time is no longer what their verified day archive holds make their day due
 * again (see below). NULL swi is fatal. */
int reindex_local_switch(struct switch_conf *swi, DataType type);
/* One remote pass: lists the switch's day archives of that type on the type's storage and
 * brings its remote rows of that type in line with the listing. Without a storage set for the
 * type every remote row of that type goes. 0; -1 when the mark, the storage, the listing, an
 * insert or the commit failed or a stop was requested, in which case no row was added or
 * swept (a failed listing is never taken for an empty one). NULL swi is fatal. */
int reindex_remote_switch(const struct switch_conf *swi, DataType type);

/* Per-minute indexing of the minute that contains now: adds the raw minute files of that
 * minute and of the four minutes before it, looked up by name in the switch's CDR hour
 * directories <cdr_dir>/YYYY/MM/DD/HH or PCAP day directories <pcap_dir>/YYYYMMDD, that the
 * index lacks (existing rows are left unchanged); other files of those directories are left
 * to the full re-index. Its cost does not depend on how full the directories are. 0 when
 * done or when the minute's directory is missing or cannot be examined; -1 when it is not a
 * directory, an insert failed, or a stop was requested (nothing of that call is then added).
 * NULL swi is fatal. */
int db_populate_switch(struct switch_conf *swi, DataType type, time_t now);
/* Per-minute indexing of every switch for the minute before the one that contains now
 * (CDR, then PCAP; a CDR failure skips that switch's PCAP), in one transaction in which a
 * failed switch and type undoes only its own rows. 0, or -1 when the switch list cannot be
 * had. now <= 0 is fatal. */
int db_populate(time_t now);

/* Full re-index, switch by switch: local CDR, local PCAP, remote CDR, remote PCAP, then the
 * hourly backup rows. The first failure ends the run with -1 (reported at ERROR). 0 when
 * every switch is done, or when a stop request ended the run between switches or during a
 * remote step; a local step ended by a stop is a failure. Callers run one at a time. */
int db_reindex(void);

/* ------------------------------------------------------------------------------------------
 * Hourly CDR backup rows (quillo.cpp): backup_files, one row per hourly CDR archive
 * name/YYYY/MM/DD/HH.tar.gz on the CDR storage, with the same updated flag as above. Mark,
 * sweep and reset cover only the rows of one switch on one storage.
 * ---------------------------------------------------------------------------------------- */

/* Writes the row of path (hour of ts) on a connection the caller holds; an existing row of
 * the same switch, storage and path keeps its id. upd: flag true (re-index) or NULL. 0 or -1.
 * Fatal: NULL db or swi, ts <= 0, empty path or store_uuid. */
int db_backup_insert(sqlite3 *db, const struct switch_conf *swi, time_t ts, const char *path,
                     const char *store_uuid, int upd);
/* Mark (reset 0: false) or reset (1: NULL) of the switch's rows on that storage; borrows the
 * connection. 0 or -1. Fatal: NULL swi, empty store_uuid. */
int db_backup_set_upd_status(const struct switch_conf *swi, const char *store_uuid, int reset);
/* Sweep of the switch's rows on that storage still false; borrows the connection. 0 or -1. */
int db_backup_delete_missing(const struct switch_conf *swi, const char *store_uuid);
/* Remote pass over the switch's hourly CDR archives on the CDR storage; nothing without a
 * CDR storage (0). 0, or -1 as reindex_remote_switch. NULL swi is fatal. */
int db_backup_reindex_switch(struct switch_conf *swi);

/* ------------------------------------------------------------------------------------------
 * Retention clean-up, local compression, daily and hourly backups (quillo.cpp).
 *
 * Retention periods are days, per data type, from the service settings: raw (keep_cdr,
 * keep_pcap: minute files stay uncompressed), archives (keep_*_archives: local data stays on
 * the host) and remote (keep_*_remote: remote day archives stay); 0 switches a rule off. For
 * d days a day is outdated when its start lies strictly before the start of the UTC day of
 * `now` minus d days (never, when that lies before the epoch). Every function that decides by
 * the date takes `now` from its caller.
 *
 * Local data goes only in these ways: a raw day is replaced by its compressed form once that
 * form is complete on disk; a local file past the archives retention goes once the verified
 * remote archive of its day holds it as it is now (or, when no storage is set for the type
 * or the remote retention is shorter, past the longest of the three periods, backed up or
 * not). A day counts as backed up when a remote archive of it is indexed, which happens only
 * after a verified upload or when a listing shows it; what a verified upload held (each
 * file's size and modification time) is recorded beside it (archived_files), and a local
 * compressed file made of such files counts as held too. Nothing is recorded for an archive
 * that only a listing showed. A backed-up day with a local file that its archive does not
 * hold so (one that came late, changed, or was restored) is due again; its next archive
 * holds every file of the day, those of the old archive that are no longer local included,
 * and replaces the old one only once the new one is verified. Temporary archives never
 * outlive their upload.
 *
 * Thread-safety: as the file index above. The clean-up and the daily backup run on the daily
 * backup thread, the hourly backup on its own thread; each borrows the read-write connection
 * per step and never across an archive build, an upload or a remote delete. Once a stop has
 * been requested they end early with -1 (db_cleanup, db_backup and db_hourly_cdr_backup with
 * 0) without reporting the stop as a failure. NULL swi, and ts <= 0 where noted, are fatal.
 * ---------------------------------------------------------------------------------------- */

/* The four clean-up phases of one switch and type, in this order, each when its periods are
 * set: local purge of days outdated for max(raw, archives, remote) (only when remote is set
 * or no storage is), purge of the files of backed-up days outdated for max(raw, archives)
 * that the day's verified archive holds as they are now (the others stay, reported at
 * WARNING), compression of raw days outdated for raw (only when raw < archives or archives
 * is 0), deletion of the remote archives on the type's storage of days outdated for remote.
 * 0 when every phase that ran succeeded; -1 at the first failure (later phases then wait for
 * the next run). A failed remote delete keeps every remote row of the phase. A switch that is
 * no longer registered (when the call starts, or before a remote delete) is left alone from
 * then on, at INFO, with 0. */
int cleanup_switch(struct switch_conf *swi, DataType type, time_t now);
/* cleanup_switch for every switch, CDR then PCAP (a CDR failure does not skip that switch's
 * PCAP). 0, or -1 when the switch list cannot be had. */
int db_cleanup(time_t now);
/* Packs the CDR day directory <cdr_dir>/YYYY/MM/DD of ts into <cdr_dir>/YYYY/MM/DD.tar.gz,
 * indexes the archive and removes the minute files and the directories left empty (files
 * that are no minute files stay, reported). An existing day archive is never replaced by one
 * with fewer minutes: the minute files it holds that the directory lacks are first restored
 * into the directory. 0 once the archive is in place and indexed (also when the directory
 * could not be removed, or when a stop prevented the insert); -1 otherwise, with the
 * directory left as it was. ts <= 0 is fatal. */
int db_local_compress_cdr(struct switch_conf *swi, time_t ts);
/* Compresses each raw minute file <pcap_dir>/YYYYMMDD/YYYYMMDDHHMM.pcap of the day of ts into
 * "<file>.gz" beside it, indexes it and removes the raw file. Only the day's 1440 minute
 * names are looked at. 0, or -1 at the first failure (that raw file stays). ts <= 0 is
 * fatal. */
int db_local_compress_pcap(struct switch_conf *swi, time_t ts);

/* Sends the switch's due days of that type (a local file that no verified remote archive
 * holds as it is now), oldest first, one archive per day, to the type's storage, and indexes
 * each uploaded archive with the files it holds. Due days have ended five minutes or more
 * before now (a softswitch may still be writing its last minute file at midnight) and, with
 * a remote retention set, lie not before the day the remote purge would delete. A day whose
 * remote archive holds files that are no longer local first gets them back from it (a
 * version that differs from the local one beside it, unless the local one merely extends
 * it), and one whose remote archive holds every local file as it is is recorded so and not
 * sent; a day
 * with both raw and compressed local files is first compressed completely, so that its
 * archive holds all of them. Each day is tried once per call: a day that fails is reported
 * at ERROR (switch, day, reason), stays due and local, and the later days are still sent.
 * Where the index knows no remote archive of a day, the storage is asked whether one stands
 * at its path, and one that does is compared as above, never replaced unread; a storage other
 * than the one the switch's remote files of the type were last listed from in this run is
 * listed (reindex_remote_switch) once, when the call starts, before any day is sent to it.
 * The call ends early, at INFO, when the switch is removed (or removed and added again) or the type's storage changes while it
 * runs: its remaining days wait for the next call; a switch no longer registered when the
 * call starts is left alone, at INFO.
 * 0 when every due day was sent, no storage is set for the type, or the call ended early
 * for those reasons; -1 when a day failed, the storage could not be reached or listed, or a
 * stop was requested. */
int backup_switch(struct switch_conf *swi, DataType type, time_t now);
/* backup_switch for every switch, CDR then PCAP (a CDR failure does not skip that switch's
 * PCAP). When now lies in the first five minutes of a day, it first waits (interrupted by a
 * stop request, then 0 at once) until the day before is due and goes on with that time. 0,
 * or -1 when the switch list cannot be had. */
int db_backup(time_t now);
/* 1 when the switch has a backup_files row on that storage for the hour of ts; 0 otherwise,
 * also on failure. Fatal: NULL swi, empty store_uuid, ts <= 0. */
int db_backup_exists(const struct switch_conf *swi, const char *store_uuid, time_t ts);
/* Sends the CDR hour directory <cdr_dir>/YYYY/MM/DD/HH of now to the CDR storage as
 * name/YYYY/MM/DD/HH.tar.gz and records it, unless the hour has no directory or a backup
 * already. A switch no longer registered when the call starts, or when the archive is about
 * to be uploaded, is left alone (at INFO). 0 when done or nothing was needed (or no CDR
 * storage is set, or the switch is no longer registered); -1 on failure. */
int db_create_temp_backup(struct switch_conf *swi, time_t now);
/* Deletes the switch's hourly backups on the CDR storage whose day has a verified daily CDR
 * archive that holds every local CDR file of the day as recorded, and their rows (a failed
 * remote delete is retried after the next re-index lists the object again). 0, or -1. */
int db_backup_cleanup(struct switch_conf *swi);
/* For every switch: the hourly backup of the hour before the one that contains now, then the
 * hourly clean-up. 0, or -1 when the switch list cannot be had. */
int db_hourly_cdr_backup(time_t now);

#endif /* __QUILLO_H__ */
