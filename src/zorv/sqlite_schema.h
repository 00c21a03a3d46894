/*
 * The local index database's schema script. sqlite_init runs it, statement by statement in
 * one transaction, on a file that has no readable db_info row. The script must end with the
 * semicolon of its last statement: the runner prepares whatever text is left after each
 * statement as the next one.
 *
 * Every new schema version increments SQLITE_DB_VER_NUMBER by 1 and the default of
 * db_info.version with it, and adds to sqlite_db_upgrades the script that brings a database
 * of the version before it up to it in place. The stored version is read and logged at
 * start, and an older database is upgraded then.
 */
#ifndef __SQLITE_SCHEMA_H__
#define __SQLITE_SCHEMA_H__

#define SQLITE_DB_VER_STR "8"
#define SQLITE_DB_VER_NUMBER 8

/* Local files whose content the verified remote archive of their day holds, as they were
 * when that archive was made (size in bytes, modification time in nanoseconds since the
 * epoch; inode and change time: see below). A local file that has no row here, or whose state
 * differs from its row, is in no verified remote archive. The rows of a day go when one of its
 * remote files is deleted: nothing is then known of what the storage holds. */
#define SQLITE_ARCHIVED_FILES_SCHEMA                                                              \
    "CREATE TABLE archived_files (\n"                                                             \
    "    id INTEGER PRIMARY KEY,\n"                                                               \
    "    index_id INTEGER NOT NULL REFERENCES data_index(id) ON DELETE CASCADE,\n"                \
    "    path TEXT NOT NULL CHECK ((TRIM(path) = '') IS FALSE),\n"                                \
    "    size INTEGER NOT NULL CHECK (size >= 0),\n"                                              \
    "    mtime INTEGER NOT NULL,\n"                                                               \
    "    UNIQUE (index_id, path)\n"                                                               \
    ");\n"                                                                                        \
    "\n"                                                                                          \
    "CREATE TRIGGER remote_files_on_delete_archived AFTER DELETE ON remote_files\n"               \
    "BEGIN\n"                                                                                     \
    "    DELETE FROM archived_files WHERE index_id = OLD.index_id;\n"                             \
    "END;\n"

/* An archived state that no longer holds: the local file changed after its day's remote
 * archive was made. It stays, flagged, until the day is compared with that archive again (and
 * sent, which replaces every state of the day): what the remote archive holds is still known,
 * so no version it holds is dropped by sending the day anew. */
#define SQLITE_ARCHIVED_CHANGED_SCHEMA "ALTER TABLE archived_files ADD COLUMN changed BOOLEAN DEFAULT NULL;\n"

/* What the owner of an archived file cannot set back: its inode number and change time (in
 * nanoseconds since the epoch) when its day's remote archive was made. A file whose size and
 * modification time are as recorded but whose inode or change time differ is another file, or
 * was written since. NULL in a row recorded before they were kept: such a row is compared by
 * size and modification time alone until its day is compared with its archive again. */
#define SQLITE_ARCHIVED_IDENTITY_SCHEMA                                                           \
    "ALTER TABLE archived_files ADD COLUMN ino INTEGER DEFAULT NULL;\n"                          \
    "ALTER TABLE archived_files ADD COLUMN ctime INTEGER DEFAULT NULL;\n"

/* What the archive holds for the file: the SHA-256 (32 bytes) of its content as the daemon read
 * it (a compressed minute file's content is the file inside it; a CDR day archive's, the
 * names and content digests of its entries, in order). It is what a record proves: a size and
 * a time only say where to look. NULL in a row recorded before it was kept: such a row proves
 * nothing, as one without inode and change time, and its day is compared with its remote
 * archive before any decision rests on it. */
#define SQLITE_ARCHIVED_DIGEST_SCHEMA "ALTER TABLE archived_files ADD COLUMN digest BLOB DEFAULT NULL;\n"

/* The searches of the daily cycle and of the triggers and cascades that tables without an
 * index of their own would answer by reading the whole table: the rows of a day (local files,
 * whose delete trigger and cascade look them up by day row for every deleted row; with the
 * compression flag, so that the raw files of a day are found, and its kinds counted, from the
 * index alone), a remote file by its storage and path, and the hourly backups of a storage
 * (the cascade when the storage goes). */
#define SQLITE_SEARCH_INDEXES_SCHEMA                                                              \
    "CREATE INDEX local_files_index_id ON local_files (index_id, compressed);\n"                 \
    "CREATE INDEX remote_files_storage_path ON remote_files (storage_uuid, path);\n"             \
    "CREATE INDEX backup_files_storage ON backup_files (storage_uuid);\n"

inline constexpr char sqlite_db_schema[] =
    "BEGIN TRANSACTION;\n"
    "\n"
    "-- Database information: exactly one row, holding the schema version.\n"
    "-- Each new schema version increments the version number by 1; the version is checked\n"
    "-- at start.\n"
    "CREATE TABLE db_info (\n"
    "    id BOOLEAN NOT NULL PRIMARY KEY DEFAULT TRUE CHECK (id),\n"
    "    version INTEGER NOT NULL DEFAULT " SQLITE_DB_VER_STR "\n"
    ");\n"
    "\n"
    "INSERT INTO db_info DEFAULT VALUES;\n"
    "\n"
    "-- The softswitches of this host; every indexed file refers to one.\n"
    "CREATE TABLE switch_connections (\n"
    "    uuid TEXT PRIMARY KEY NOT NULL CHECK ((TRIM(uuid) = '') IS FALSE),\n"
    "    -- identification for search\n"
    "    name TEXT UNIQUE NOT NULL CHECK ((TRIM(name) = '') IS FALSE),\n"
    "    -- working directory of CDR files\n"
    "    cdr_dir TEXT UNIQUE NOT NULL CHECK ((TRIM(cdr_dir) = '') IS FALSE),\n"
    "    -- working directory of PCAP files\n"
    "    pcap_dir TEXT UNIQUE NOT NULL CHECK ((TRIM(pcap_dir) = '') IS FALSE),\n"
    "    -- set when the switch was found automatically\n"
    "    detected BOOLEAN NOT NULL DEFAULT FALSE\n"
    ");\n"
    "\n"
    "-- Remote storages that remote files refer to; uuid is the storage's identifier in the\n"
    "-- cluster's PostgreSQL tables.\n"
    "CREATE TABLE storage_connections (\n"
    "    uuid TEXT PRIMARY KEY NOT NULL CHECK ((TRIM(uuid) = '') IS FALSE)\n"
    ");\n"
    "\n"
    "-- One row per switch, data type and day; every local or remote file refers to one.\n"
    "CREATE TABLE data_index (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    switch_uuid TEXT NOT NULL REFERENCES switch_connections(uuid) ON DELETE CASCADE,\n"
    "    type CHARACTER VARYING(16) NOT NULL CHECK (type = 'cdr' OR type = 'pcap'),\n"
    "    -- the time stamp\n"
    "    ts INTEGER NOT NULL CHECK (ts > 0),\n"
    "    has_backup BOOLEAN NOT NULL DEFAULT FALSE,\n"
    "    UNIQUE (switch_uuid, type, ts)\n"
    ");\n"
    "\n"
    "-- Files on this host.\n"
    "CREATE TABLE local_files (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    index_id INTEGER NOT NULL REFERENCES data_index(id) ON DELETE CASCADE,\n"
    "    -- path from the switch's CDR or PCAP directory\n"
    "    path TEXT UNIQUE NOT NULL CHECK ((TRIM(path) = '') IS FALSE),\n"
    "    -- compression flag: NULL stands for false\n"
    "    compressed BOOLEAN DEFAULT NULL CHECK (compressed),\n"
    "    -- re-indexing flag\n"
    "    updated BOOLEAN DEFAULT NULL\n"
    ");\n"
    "\n"
    "CREATE TRIGGER local_files_on_delete AFTER DELETE ON local_files\n"
    "BEGIN\n"
    "    DELETE FROM data_index WHERE id = OLD.index_id\n"
    "        AND NOT EXISTS(SELECT 1 FROM local_files WHERE index_id = OLD.index_id)\n"
    "        AND NOT EXISTS(SELECT 1 FROM remote_files WHERE index_id = OLD.index_id);\n"
    "END;\n"
    "\n"
    "-- Files on remote storage.\n"
    "CREATE TABLE remote_files (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    index_id INTEGER NOT NULL REFERENCES data_index(id) ON DELETE CASCADE,\n"
    "    storage_uuid TEXT NOT NULL REFERENCES storage_connections(uuid) ON DELETE CASCADE,\n"
    "    -- path from the storage's working directory\n"
    "    path TEXT NOT NULL CHECK ((TRIM(path) = '') IS FALSE),\n"
    "    -- re-indexing flag\n"
    "    updated BOOLEAN DEFAULT NULL,\n"
    "    UNIQUE (index_id, storage_uuid, path)\n"
    ");\n"
    "\n"
    "CREATE TRIGGER remote_files_on_insert AFTER INSERT ON remote_files\n"
    "BEGIN\n"
    "    UPDATE data_index SET has_backup = TRUE WHERE id = NEW.index_id;\n"
    "END;\n"
    "\n"
    "CREATE TRIGGER remote_files_on_delete AFTER DELETE ON remote_files\n"
    "BEGIN\n"
    "    UPDATE data_index SET has_backup = FALSE WHERE id = OLD.index_id;\n"
    "    DELETE FROM data_index WHERE id = OLD.index_id AND NOT EXISTS(SELECT 1 FROM local_files WHERE index_id = OLD.index_id);\n"
    "END;\n"
    "\n"
    "-- Hourly CDR backups. They refer to no index row and no local or remote file; the index\n"
    "-- row of the same day, if any, is the one whose ts is this row's ts - (ts % 86400).\n"
    "CREATE TABLE backup_files (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    switch_uuid TEXT NOT NULL REFERENCES switch_connections(uuid) ON DELETE CASCADE,\n"
    "    storage_uuid TEXT NOT NULL REFERENCES storage_connections(uuid) ON DELETE CASCADE,\n"
    "    -- aligned to hours\n"
    "    ts INTEGER NOT NULL CHECK (ts > 0),\n"
    "    -- path from the storage's working directory\n"
    "    path TEXT NOT NULL CHECK ((TRIM(path) = '') IS FALSE),\n"
    "    -- re-indexing flag\n"
    "    updated BOOLEAN DEFAULT NULL,\n"
    "    UNIQUE (switch_uuid, storage_uuid, path)\n"
    ");\n"
    "\n"
    "-- Search requests.\n"
    "CREATE TABLE search_requests (\n"
    "    uuid TEXT PRIMARY KEY NOT NULL CHECK ((TRIM(uuid) = '') IS FALSE),\n"
    "    server_name TEXT DEFAULT NULL CHECK (server_name IS NULL OR (TRIM(server_name) = '') IS FALSE),\n"
    "    type CHARACTER VARYING(16) NOT NULL CHECK (type = 'cdr' OR type = 'pcap'),\n"
    "    created INTEGER NOT NULL CHECK (created > 0),\n"
    "    started INTEGER DEFAULT NULL CHECK (started > 0),\n"
    "    finished INTEGER DEFAULT NULL CHECK (finished > 0),\n"
    "    exp_time INTEGER DEFAULT NULL CHECK (exp_time > 0),\n"
    "    status CHARACTER VARYING(16) DEFAULT NULL CHECK (status = 'created' OR status = 'processing' OR status = 'complete' OR status = 'failed'),\n"
    "    error TEXT DEFAULT NULL,\n"
    "    is_empty BOOLEAN DEFAULT NULL,\n"
    "    is_downloaded BOOLEAN DEFAULT NULL,\n"
    "    arg_switch_name TEXT DEFAULT NULL CHECK (server_name IS NOT NULL OR (TRIM(arg_switch_name) = '') IS FALSE),\n"
    "    arg_start_time INTEGER DEFAULT NULL CHECK (arg_start_time > 0),\n"
    "    arg_end_time INTEGER DEFAULT NULL CHECK (arg_end_time > 0),\n"
    "    arg_fields TEXT DEFAULT NULL CHECK (type = 'cdr' OR arg_fields IS NULL),\n"
    "    arg_ani TEXT DEFAULT NULL,\n"
    "    arg_dnis TEXT DEFAULT NULL,\n"
    "    arg_ingress_trunk_id TEXT DEFAULT NULL CHECK (type = 'cdr' OR arg_ingress_trunk_id IS NULL),\n"
    "    arg_egress_trunk_id TEXT DEFAULT NULL CHECK (type = 'cdr' OR arg_egress_trunk_id IS NULL),\n"
    "    arg_ingress_call_id TEXT DEFAULT NULL CHECK (type = 'cdr' OR arg_ingress_call_id IS NULL),\n"
    "    arg_egress_call_id TEXT DEFAULT NULL CHECK (type = 'cdr' OR arg_egress_call_id IS NULL),\n"
    "    arg_call_id TEXT DEFAULT NULL CHECK (type = 'cdr' OR (TRIM(arg_call_id) = '') IS FALSE),\n"
    "    out_path TEXT DEFAULT NULL CHECK (out_path IS NULL OR (TRIM(out_path) = '') IS FALSE),\n"
    "    out_filename TEXT DEFAULT NULL CHECK (out_filename IS NULL OR (TRIM(out_filename) = '') IS FALSE)\n"
    ");\n"
    "\n" SQLITE_ARCHIVED_FILES_SCHEMA
    "\n" SQLITE_SEARCH_INDEXES_SCHEMA
    "\n" SQLITE_ARCHIVED_CHANGED_SCHEMA
    "\n" SQLITE_ARCHIVED_IDENTITY_SCHEMA
    "\n" SQLITE_ARCHIVED_DIGEST_SCHEMA
    "\n"
    "END TRANSACTION;";

/* One in-place upgrade: the script that brings a database of version `from` to from + 1,
 * in one transaction that also writes the new version. */
struct SqliteDbUpgrade {
    long from;
    const char *script;
};

inline constexpr SqliteDbUpgrade sqlite_db_upgrades[] = {
    {3, "BEGIN TRANSACTION;\n" SQLITE_ARCHIVED_FILES_SCHEMA "UPDATE db_info SET version = 4;\n"
        "END TRANSACTION;"},
    {4, "BEGIN TRANSACTION;\n" SQLITE_SEARCH_INDEXES_SCHEMA "UPDATE db_info SET version = 5;\n"
        "END TRANSACTION;"},
    {5, "BEGIN TRANSACTION;\n" SQLITE_ARCHIVED_CHANGED_SCHEMA "UPDATE db_info SET version = 6;\n"
        "END TRANSACTION;"},
    {6, "BEGIN TRANSACTION;\n" SQLITE_ARCHIVED_IDENTITY_SCHEMA "UPDATE db_info SET version = 7;\n"
        "END TRANSACTION;"},
    {7, "BEGIN TRANSACTION;\n" SQLITE_ARCHIVED_DIGEST_SCHEMA "UPDATE db_info SET version = 8;\n"
        "END TRANSACTION;"},
};

#endif /* __SQLITE_SCHEMA_H__ */
