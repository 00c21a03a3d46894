#define MODULE "SQLite"

#include "log.h"

#include "sqlite.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "application.h"
#include "daemon.h"
#include "fs.h"
#include "sqlite_schema.h"
#include "utils.h"

namespace {

/* One lendable connection. */
struct sqlite_connection {
    sqlite3 *db = nullptr;
    int locked = 0;   /* 1 while lent to a thread */
    long waiting = 0; /* threads waiting to borrow it */
    std::mutex mutex; /* guards locked and waiting */
    std::condition_variable cond;
};

sqlite_connection *con_rw = nullptr;
sqlite_connection *con_readonly = nullptr;
std::atomic<sig_atomic_t> initialized{0};

/* The reason of this thread's last failed statement (sqlite_last_failure). */
thread_local std::string last_failure;

/* Set by sqlite_set_writes_fail. */
std::atomic<bool> writes_fail{false};

/* The only busy handling of both connections: the other connection's lock is waited out,
 * however long it is held, unless a stop is requested. A short sleep between tries keeps a
 * long transaction of the other connection from costing a whole core. */
int busy_cb(void *, int) {
    if (is_killed())
        return 0;
    msleep(1);
    return 1;
}

/* SQLite's default file system with one difference: its existence and access checks leave
 * errno as they found it. SQLite looks for a rollback journal and a write-ahead log beside
 * the database before nearly every statement, takes the answer from the check's result
 * alone, and would otherwise leave the ENOENT of a journal that is not there behind every
 * successful statement, for the next report of an unrelated failure to show as its cause.
 * Every other call goes to the default file system as it is, with that file system's own
 * handle; the files it opens are its own. */
sqlite3_vfs *base_vfs = nullptr;
sqlite3_vfs errno_keeping_vfs;

int vfs_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
    return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}
int vfs_delete(sqlite3_vfs *, const char *name, int sync_dir) { return base_vfs->xDelete(base_vfs, name, sync_dir); }
int vfs_access(sqlite3_vfs *, const char *name, int flags, int *res) {
    const int saved = errno;
    int rc = base_vfs->xAccess(base_vfs, name, flags, res);
    errno = saved;
    return rc;
}
int vfs_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
    return base_vfs->xFullPathname(base_vfs, name, n, out);
}
void *vfs_dl_open(sqlite3_vfs *, const char *name) { return base_vfs->xDlOpen(base_vfs, name); }
void vfs_dl_error(sqlite3_vfs *, int n, char *msg) { base_vfs->xDlError(base_vfs, n, msg); }
void (*vfs_dl_sym(sqlite3_vfs *, void *handle, const char *symbol))(void) {
    return base_vfs->xDlSym(base_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs *, void *handle) { base_vfs->xDlClose(base_vfs, handle); }
int vfs_randomness(sqlite3_vfs *, int n, char *out) { return base_vfs->xRandomness(base_vfs, n, out); }
int vfs_sleep(sqlite3_vfs *, int us) { return base_vfs->xSleep(base_vfs, us); }
int vfs_current_time(sqlite3_vfs *, double *now) { return base_vfs->xCurrentTime(base_vfs, now); }
int vfs_get_last_error(sqlite3_vfs *, int n, char *msg) { return base_vfs->xGetLastError(base_vfs, n, msg); }
int vfs_current_time_int64(sqlite3_vfs *, sqlite3_int64 *now) { return base_vfs->xCurrentTimeInt64(base_vfs, now); }
int vfs_set_system_call(sqlite3_vfs *, const char *name, sqlite3_syscall_ptr call) {
    return base_vfs->xSetSystemCall(base_vfs, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs *, const char *name) {
    return base_vfs->xGetSystemCall(base_vfs, name);
}
const char *vfs_next_system_call(sqlite3_vfs *, const char *name) { return base_vfs->xNextSystemCall(base_vfs, name); }

/* The name of that file system for sqlite3_open_v2, registered on first use (on the main
 * thread, by sqlite_init or sqlite_init_readonly); NULL, SQLite's default, when it cannot be. */
const char *errno_keeping_vfs_name(void) {
    static const char *const name = "halvesta-errno-keeping";
    if (base_vfs != nullptr)
        return name;
    sqlite3_vfs *base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 3)
        return nullptr;
    sqlite3_vfs &vfs = errno_keeping_vfs;
    vfs = sqlite3_vfs{};
    vfs.iVersion = 3;
    vfs.szOsFile = base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = name;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_get_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    vfs.xSetSystemCall = vfs_set_system_call;
    vfs.xGetSystemCall = vfs_get_system_call;
    vfs.xNextSystemCall = vfs_next_system_call;
    base_vfs = base;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
        base_vfs = nullptr;
        return nullptr;
    }
    return name;
}

/* The system error behind SQLite's last failure on db: the failed call's errno for an I/O
 * error or a file that could not be opened, else 0 (a constraint, a lock, a malformed
 * statement, a misuse: nothing a system call said). */
int failure_errno(sqlite3 *db) {
    const int primary = sqlite3_extended_errcode(db) & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ? sqlite3_system_errno(db) : 0;
}

/* Prepares the first statement of sql (nbytes as sqlite3_prepare_v2 takes them) into out,
 * the rest of the text into *tail when asked. SQLite's result code: SQLITE_OK leaves out
 * empty for a text of blanks or comments only. */
int prepare_first(sqlite3 *db, const char *sql, int nbytes, SqliteStmtPtr &out, const char **tail = nullptr) {
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, nbytes, &raw, tail);
    out.reset(raw);
    return rc;
}

/* Prepares a fixed statement, steps it once and finalizes it; the step's result code, or
 * the failed preparation's. */
int sqlite_run_once(sqlite3 *db, const char *sql) {
    SqliteStmtPtr stmt;
    int rc = prepare_first(db, sql, -1, stmt);
    if (rc != SQLITE_OK)
        return rc;
    if (!stmt)
        return SQLITE_MISUSE;
    return sqlite3_step(stmt.get());
}

/* Opens, or creates (mode 0644), the local database file for SQLite as a regular file of
 * this user, never through a symbolic link under its name: SQLite itself would create the
 * file a dangling link points to, or open any file a link leads to. False with errno. */
bool database_file_usable(const char *path) {
    int fd = own_file_open(path, O_RDWR, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

sqlite_connection *sqlite_connection_init(int readonly) {
    const char *sqlite_db = app_cfg_get_sqlite_db();
    log_assert(!zstr(sqlite_db));

    sqlite_connection *con = new (std::nothrow) sqlite_connection;
    check_mem(con);

    if (!readonly && !database_file_usable(sqlite_db))
        log_panic("Couldn't open SQLite database '%s' in %s mode: %s", sqlite_db, "Read-Write",
                  "not a regular file of this user");
    const char *vfs = errno_keeping_vfs_name();
    int rc;
    if (readonly)
        rc = sqlite3_open_v2(sqlite_db, &con->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs);
    else
        rc = sqlite3_open_v2(sqlite_db, &con->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    if (rc != SQLITE_OK)
        log_panic("Couldn't open SQLite database '%s' in %s mode: %s", sqlite_db,
                  readonly ? "Read-Only" : "Read-Write", con->db ? sqlite3_errmsg(con->db) : "<null>");

    if (sqlite_run_once(con->db, "PRAGMA foreign_keys = ON") != SQLITE_DONE)
        log_panic("Couldn't enable foreign keys for SQLite connection: %s", sqlite3_errmsg(con->db));

    sqlite3_busy_handler(con->db, busy_cb, nullptr);
    return con;
}

void sqlite_connection_destroy(sqlite_connection *&con) {
    if (con == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(con->mutex);
        log_assert(!con->locked && !con->waiting);
    }
    sqlite3_close(con->db);
    delete con;
    con = nullptr;
}

/* Lends con to the calling thread, waiting while it is lent; NULL once a stop is requested.
 * Waiters are woken by the give-back only. */
sqlite3 *sqlite_connection_borrow(sqlite_connection *con) {
    std::unique_lock<std::mutex> lk(con->mutex);
    while (!is_killed()) {
        if (!con->locked) {
            con->locked = 1;
            return con->db;
        }
        con->waiting++;
        con->cond.wait(lk);
        con->waiting--;
    }
    return nullptr;
}

/* Reads the stored schema version; 1 with *version set, 0 when db_info cannot be read. */
int sqlite_read_version(sqlite3 *db, long *version) {
    SqliteStmtPtr stmt;
    if (prepare_first(db, "SELECT version FROM db_info LIMIT 1", -1, stmt) != SQLITE_OK || !stmt)
        return 0;
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        return 0;
    *version = sqlite_get_long(stmt.get(), 0, 0);
    return 1;
}

/* Runs a script one statement at a time; every script holds its own transaction, so a
 * failure part-way (fatal, `what` naming the work) commits nothing. */
void sqlite_run_script(sqlite3 *db, const char *sql, const char *what) {
    while (*sql != '\0') {
        SqliteStmtPtr stmt;
        const char *tail = nullptr;
        if (prepare_first(db, sql, -1, stmt, &tail) != SQLITE_OK)
            log_panic("Failed to prepare SQLite statement: %s", sqlite3_errmsg(db));
        if (!stmt)
            break; /* nothing but white space or comments left */
        int rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_DONE)
            log_panic("Failed to %s: (%d) %s", what, rc, sqlite3_errmsg(db));
        sql = tail;
    }
}

/* Brings a database of an older schema version up to the current one in place, one version
 * at a time. A version without an upgrade is left as it is (reported). */
void sqlite_upgrade_schema(sqlite3 *db, long version) {
    while (version < SQLITE_DB_VER_NUMBER) {
        const SqliteDbUpgrade *step = nullptr;
        for (const SqliteDbUpgrade &u : sqlite_db_upgrades)
            if (u.from == version)
                step = &u;
        if (step == nullptr) {
            log_warn("No upgrade of SQLite DB version %ld to version %d is known", version, SQLITE_DB_VER_NUMBER);
            return;
        }
        log_info("Upgrading SQLite DB from version %ld to version %ld", version, version + 1);
        sqlite_run_script(db, step->script, "upgrade SQLite DB");
        version++;
    }
}

void sqlite_check_schema(sqlite3 *db) {
    long version = 0;
    if (sqlite_read_version(db, &version)) {
        log_debug_verbose("SQLite DB version number: '%d'", (int)version);
        sqlite_upgrade_schema(db, version);
        return;
    }
    log_debug("Failed to identify DB version; trying to create a new database");
    sqlite_run_script(db, sqlite_db_schema, "create SQLite DB");
}

/* The report of a statement that could not be prepared or bound; errno is the failure's. */
void report_prepare_failure(sqlite3 *db, const char *sql) {
    log_debug("Couldn't prepare SQLite statement '%s': %s", sql, sqlite3_errmsg(db));
    last_failure = sqlite3_errmsg(db);
    errno = failure_errno(db);
}

/* The report of a step that did not give what its caller expects. The errno of the failure,
 * for the caller to leave once it is done with the statement. */
int report_step_failure(const char *module, sqlite3_stmt *stmt) {
    sqlite3 *db = sqlite3_db_handle(stmt);
    log_debug_as(module, "SQLite statement '%s' failed: %s", sqlite3_sql(stmt), sqlite3_errmsg(db));
    last_failure = sqlite3_errmsg(db);
    return failure_errno(db);
}

/* Steps stmt, unless the test setting fails its write: SQLITE_FULL then, reported as a step
 * that meets a full disk is (errno ENOSPC in *failed_errno). Otherwise sqlite3_step's result,
 * a failure reported with its errno in *failed_errno. */
int step_reported(const char *module, sqlite3_stmt *stmt, int *failed_errno) {
    if (writes_fail.load() && !sqlite3_stmt_readonly(stmt)) {
        last_failure = sqlite3_errstr(SQLITE_FULL);
        log_debug_as(module, "SQLite statement '%s' failed: %s", sqlite3_sql(stmt), last_failure.c_str());
        *failed_errno = ENOSPC;
        return SQLITE_FULL;
    }
    int rc = sqlite3_step(stmt);
    *failed_errno = rc != SQLITE_ROW && rc != SQLITE_DONE ? report_step_failure(module, stmt) : 0;
    return rc;
}

/* Prepares the one statement of sql (nbytes as sqlite3_prepare_v2 takes them); NULL when
 * it cannot, or when the text holds no statement (reported). */
SqliteStmtPtr prepare_reported(sqlite3 *db, const char *sql, int nbytes) {
    SqliteStmtPtr stmt;
    int rc = prepare_first(db, sql, nbytes, stmt);
    if (rc == SQLITE_OK && !stmt)
        rc = SQLITE_MISUSE; /* a text of blanks or comments only */
    if (rc != SQLITE_OK) {
        report_prepare_failure(db, sql);
        return nullptr;
    }
    return stmt;
}

/* Prepares cmd and binds the non-NULL texts to consecutive placeholders, without copying. */
sqlite3_stmt *sqlite_prepare_bound(sqlite3 *db, const StrBuf *cmd, const char *const *args, size_t count) {
    log_assert(db != NULL);
    log_assert(strbuf_len(cmd) > 0);

    /* The byte count includes the terminator, which spares SQLite a copy of the text. */
    SqliteStmtPtr stmt = prepare_reported(db, cmd->str, (int)(cmd->len + 1));
    if (!stmt)
        return nullptr;
    int pos = 1;
    for (size_t i = 0; i < count; i++) {
        if (args[i] != nullptr && sqlite_detail::bind_text(stmt.get(), pos++, args[i]) != 0) {
            report_prepare_failure(db, cmd->str);
            return nullptr;
        }
    }
    return stmt.release();
}

/* One transaction on a held connection: rolled back when the guard goes away uncommitted. */
class TransactionGuard {
public:
    explicit TransactionGuard(sqlite3 *db) : db_(db) {}
    ~TransactionGuard() {
        if (open_)
            sqlite_rollback_transaction(db_);
    }
    TransactionGuard(const TransactionGuard &) = delete;
    TransactionGuard &operator=(const TransactionGuard &) = delete;
    int begin() {
        open_ = sqlite_begin_transaction(db_) == 0;
        return open_ ? 0 : -1;
    }
    /* 0 once committed; -1 when the commit failed, the transaction left to the rollback. */
    int commit() {
        if (sqlite_end_transaction(db_) != 0)
            return -1;
        open_ = false;
        return 0;
    }

private:
    sqlite3 *db_;
    bool open_ = false;
};

} // namespace

void sqlite_init(void) {
    log_assert(!initialized);
    /* The read-write open creates a missing file before the read-only open needs it. */
    con_rw = sqlite_connection_init(0);
    con_readonly = sqlite_connection_init(1);
    sqlite_check_schema(con_rw->db);
    initialized = 1;
}

void sqlite_init_readonly(void) {
    log_assert(!initialized);
    con_readonly = sqlite_connection_init(1);
    long version = 0;
    if (!sqlite_read_version(con_readonly->db, &version))
        log_panic("Failed to identify DB version: %s", sqlite3_errmsg(con_readonly->db));
    log_debug_verbose("SQLite DB version number: '%d'", (int)version);
    initialized = 1;
}

void sqlite_shutdown(void) {
    if (!initialized)
        return;
    sqlite_connection_destroy(con_rw);
    sqlite_connection_destroy(con_readonly);
    initialized = 0;
}

sqlite3 *sqlite_open(void) {
    log_assert(initialized);
    return sqlite_connection_borrow(con_rw != nullptr ? con_rw : con_readonly);
}

sqlite3 *sqlite_open_readonly(void) {
    log_assert(initialized);
    return sqlite_connection_borrow(con_readonly);
}

void sqlite_close_real(sqlite3 *db, const char *function, const char *file, long line) {
    log_assert(initialized);
    if (db == nullptr)
        return;
    sqlite_connection *con = nullptr;
    if (con_rw != nullptr && con_rw->db == db)
        con = con_rw;
    else if (con_readonly != nullptr && con_readonly->db == db)
        con = con_readonly;
    else
        log_panic("Attempted to close unrecognized SQLite db at %s() in %s:%ld!", function, file, line);

    std::lock_guard<std::mutex> lk(con->mutex);
    if (!con->locked)
        log_panic("Attempted to release unlocked SQLite db at %s() in %s:%ld!", function, file, line);
    con->locked = 0;
    if (con->waiting > 0)
        con->cond.notify_all();
}

int sqlite_begin_transaction(sqlite3 *db) {
    log_assert(initialized);
    log_assert(db != NULL);
    if (sqlite_run_once(db, "BEGIN TRANSACTION;") != SQLITE_DONE) {
        log_debug("Failed to begin SQLite transaction: %s", sqlite3_errmsg(db));
        errno = failure_errno(db);
        return -1;
    }
    return 0;
}

int sqlite_end_transaction(sqlite3 *db) {
    log_assert(initialized);
    log_assert(db != NULL);
    if (sqlite_run_once(db, "END TRANSACTION;") != SQLITE_DONE) {
        log_debug("Failed to end SQLite transaction: %s", sqlite3_errmsg(db));
        errno = failure_errno(db);
        return -1;
    }
    return 0;
}

void sqlite_rollback_transaction(sqlite3 *db) {
    log_assert(initialized);
    log_assert(db != NULL);
    sqlite_run_once(db, "ROLLBACK TRANSACTION;");
}

sqlite3_stmt *sqlite_prepare_args(sqlite3 *db, const StrBuf *cmd, std::initializer_list<const char *> args) {
    return sqlite_prepare_bound(db, cmd, args.begin(), args.size());
}

sqlite3_stmt *sqlite_prepare_real(sqlite3 *db, const StrBuf *cmd, int count, ...) {
    log_assert(db != NULL);
    log_assert(strbuf_len(cmd) > 0);
    int num_args = count;
    log_assert(num_args >= 0);

    std::vector<const char *> texts;
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < num_args; i++)
        texts.push_back(va_arg(ap, const char *));
    va_end(ap);
    return sqlite_prepare_bound(db, cmd, texts.data(), texts.size());
}

char *sqlite_get(sqlite3_stmt *stmt, long col) {
    log_assert(stmt != NULL);
    log_assert(col >= 0);
    if (sqlite3_column_type(stmt, (int)col) == SQLITE_NULL)
        return nullptr;
    const char *text = (const char *)sqlite3_column_text(stmt, (int)col);
    if (text == nullptr)
        return nullptr;
    const char *end = text + strlen(text);
    while (text < end && isspace((unsigned char)*text))
        text++;
    while (end > text && isspace((unsigned char)end[-1]))
        end--;
    if (end == text)
        return nullptr;
    char *copy = strndup(text, (size_t)(end - text));
    check_mem(copy);
    return copy;
}

long sqlite_get_long(sqlite3_stmt *stmt, long col, long nulval) {
    log_assert(stmt != NULL);
    log_assert(col >= 0);
    if (sqlite3_column_type(stmt, (int)col) == SQLITE_NULL)
        return nulval;
    return (long)sqlite3_column_int64(stmt, (int)col);
}

int sqlite_get_bool(sqlite3_stmt *stmt, long col) {
    log_assert(stmt != NULL);
    log_assert(col >= 0);
    if (sqlite3_column_type(stmt, (int)col) == SQLITE_NULL)
        return 0;
    return sqlite3_column_int64(stmt, (int)col) != 0;
}

StrBuf *sqlite_get_strbuf(sqlite3_stmt *stmt, long col) {
    log_assert(stmt != NULL);
    log_assert(col >= 0);
    StrBuf *sbuf = strbuf_init((const char *)sqlite3_column_text(stmt, (int)col));
    strbuf_strip(sbuf);
    return sbuf;
}

namespace sqlite_detail {

int bind_text(sqlite3_stmt *stmt, int pos, const char *text) {
    return sqlite3_bind_text(stmt, pos, text, -1, SQLITE_STATIC) == SQLITE_OK ? 0 : -1;
}

int bind_int64(sqlite3_stmt *stmt, int pos, sqlite3_int64 value) {
    return sqlite3_bind_int64(stmt, pos, value) == SQLITE_OK ? 0 : -1;
}

int bind_null(sqlite3_stmt *stmt, int pos) { return sqlite3_bind_null(stmt, pos) == SQLITE_OK ? 0 : -1; }

int bind_blob(sqlite3_stmt *stmt, int pos, const std::string &bytes) {
    if (bytes.empty())
        return bind_null(stmt, pos);
    return sqlite3_bind_blob64(stmt, pos, bytes.data(), bytes.size(), SQLITE_STATIC) == SQLITE_OK ? 0 : -1;
}

} // namespace sqlite_detail

const char *sqlite_last_failure(void) { return last_failure.c_str(); }

void sqlite_set_writes_fail(bool fail) { writes_fail.store(fail); }

sqlite3_stmt *sqlite_prepare_text(sqlite3 *db, const char *sql) {
    log_assert(db != NULL);
    log_assert(sql != NULL);
    return prepare_reported(db, sql, -1).release();
}

int sqlite_step_in(const char *module, sqlite3_stmt *stmt) {
    log_assert(stmt != NULL);
    int failed_errno = 0;
    int rc = step_reported(module, stmt, &failed_errno);
    if (rc == SQLITE_ROW)
        return 1;
    if (rc == SQLITE_DONE)
        return 0;
    errno = failed_errno;
    return -1;
}

int sqlite_step_done_in(const char *module, sqlite3_stmt *stmt) {
    log_assert(stmt != NULL);
    int failed_errno = 0;
    int rc = step_reported(module, stmt, &failed_errno);
    if (rc == SQLITE_ROW)
        failed_errno = report_step_failure(module, stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE)
        errno = failed_errno;
    return rc == SQLITE_DONE ? 0 : -1;
}

int sqlite_run_in(const char *module, sqlite3 *db, const StrBuf *cmd, std::initializer_list<const char *> args) {
    SqliteStmtPtr stmt(sqlite_prepare_args(db, cmd, args));
    return stmt ? sqlite_step_done_in(module, stmt.get()) : -1;
}

int sqlite_run_text_in(const char *module, sqlite3 *db, const char *sql) {
    SqliteStmtPtr stmt(sqlite_prepare_text(db, sql));
    return stmt ? sqlite_step_done_in(module, stmt.get()) : -1;
}

int sqlite_run_borrowed_in(const char *module, const StrBuf *cmd, std::initializer_list<const char *> args) {
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    return sqlite_run_in(module, db.get(), cmd, args);
}

int sqlite_in_transaction(const std::function<int(sqlite3 *db)> &work) {
    SqliteBorrowed db;
    if (db.get() == nullptr)
        return -1;
    TransactionGuard txn(db.get());
    if (txn.begin() != 0 || work(db.get()) != 0)
        return -1;
    return txn.commit();
}
