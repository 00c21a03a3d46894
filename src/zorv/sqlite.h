/*
 * The local index database: two SQLite connections opened once for the whole run, a
 * read-write one for the service's index and registry work and a read-only one (opened
 * without SQLite's per-connection mutex) for the status exchange. Each connection is lent
 * to one thread at a time: borrowing blocks while it is lent and gives NULL once a stop has
 * been requested. A borrower may give the read-write connection back with a read statement
 * still open and step it again after borrowing anew; other threads run their statements in
 * between, which SQLite's serialised threading mode permits.
 *
 * Locking between the two connections is left to SQLite: a statement that meets the other
 * connection's lock retries, with a short pause, until the lock goes away or a stop is
 * requested; there is no time-out.
 *
 * Thread-safety: sqlite_init, sqlite_init_readonly and sqlite_shutdown run on the main
 * thread while no other thread uses the module; everything else may be called from any
 * thread. Use before initialisation, a second initialisation, and giving back a handle that
 * is not lent are fatal.
 */
#ifndef __ZORV_SQLITE_H__
#define __ZORV_SQLITE_H__

#include <sqlite3.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "xstring.h"

/* Opens both connections on app_cfg_get_sqlite_db() (the file is created when missing) and
 * creates the schema when the file holds no readable db_info row. Every failure is fatal. */
void sqlite_init(void);
/* Opens only the read-only connection; the file must already hold a db_info row (fatal
 * otherwise). sqlite_open then lends the read-only connection. */
void sqlite_init_readonly(void);
/* Closes both connections; neither may be lent or awaited (fatal otherwise). Nothing when
 * not initialised. */
void sqlite_shutdown(void);

/* Borrows the read-write connection (the read-only one after sqlite_init_readonly), waiting
 * while another thread holds it. NULL once a stop has been requested. */
sqlite3 *sqlite_open(void);
/* Borrows the read-only connection; NULL once a stop has been requested. */
sqlite3 *sqlite_open_readonly(void);
/* Gives a borrowed connection back (NULL ignored) without finalizing its statements or
 * ending its transaction. Fatal for a handle of neither connection or one not lent; the
 * message names the caller's function, file and line. */
void sqlite_close_real(sqlite3 *db, const char *function, const char *file, long line);
#define sqlite_close(db) sqlite_close_real((db), __func__, __FILE__, __LINE__)

/* Failures to prepare a statement, to begin or to end a transaction are this module's own
 * reports. A statement that fails when it is stepped is the caller's failure: the helpers
 * that step statements report it under their caller's module name, each a macro that hands
 * the calling file's MODULE (log.h) to the function of the same name with "_in" appended,
 * whose first argument it is. */

/* "BEGIN TRANSACTION;" / "END TRANSACTION;": 0, or -1 (reported at DEBUG). */
int sqlite_begin_transaction(sqlite3 *db);
int sqlite_end_transaction(sqlite3 *db);
/* "ROLLBACK TRANSACTION;", every failure ignored. */
void sqlite_rollback_transaction(sqlite3 *db);

/* Prepares cmd (? placeholders) and binds the count text arguments that follow, in order:
 * each non-NULL text takes the next placeholder, a NULL one is skipped and takes none.
 * The texts are not copied and must outlive the statement. Gives the statement (the
 * caller finalizes it with sqlite3_finalize) or NULL, reported at DEBUG. */
sqlite3_stmt *sqlite_prepare_real(sqlite3 *db, const StrBuf *cmd, int count, ...);
/* The same with the texts given as a list; what sqlite_prepare expands to. */
sqlite3_stmt *sqlite_prepare_args(sqlite3 *db, const StrBuf *cmd, std::initializer_list<const char *> args);
/* sqlite_prepare(db, cmd, text...): the texts after cmd, however many (none included). */
#define sqlite_prepare(db, cmd, ...) sqlite_prepare_args((db), (cmd), {__VA_ARGS__})

/* Column getters of the current row; a NULL statement or a negative column is fatal. */
/* Heap copy (free()) of the text without surrounding white space; NULL for SQL NULL and for
 * empty or blank text. */
char *sqlite_get(sqlite3_stmt *stmt, long col);
/* The 64-bit integer value; nulval for SQL NULL; 0 for text that is no number. */
long sqlite_get_long(sqlite3_stmt *stmt, long col, long nulval);
/* 1 when the value is not NULL and its integer value is not 0, else 0. */
int sqlite_get_bool(sqlite3_stmt *stmt, long col);
/* New StrBuf (strbuf_destroy) with the stripped text; empty for SQL NULL. */
StrBuf *sqlite_get_strbuf(sqlite3_stmt *stmt, long col);

/* Owning holder of a prepared statement: finalizes it when it goes away. */
struct SqliteStmtFinalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalizer>;

/* ------------------------------------------------------------------------------------------
 * Statement helpers: the one way the service borrows a connection, prepares, binds, steps
 * and runs statements, and runs work as a transaction. Those that take a connection take
 * one the caller holds (borrowed and not given back meanwhile). Every failure of a
 * statement is reported at DEBUG, with the statement's text, as "Couldn't prepare SQLite
 * statement '<text>': <error>" or "SQLite statement '<text>' failed: <error>"; binding
 * alone reports nothing. A preparation, step, begin or commit that fails leaves errno at the
 * system error behind it (an I/O error of the database or its journal) or at 0 (a
 * constraint, a lock, a malformed statement), never at a value an earlier call left.
 * Statements that succeed, these helpers' and those stepped with sqlite3_step on a lent
 * connection alike, leave errno as they found it.
 * ---------------------------------------------------------------------------------------- */

/* The connection for one scope: borrowed at construction with `borrow` (sqlite_open, or
 * sqlite_open_readonly), given back when the holder goes away. get() is NULL when nothing
 * was lent (a stop has been requested). */
class SqliteBorrowed {
public:
    explicit SqliteBorrowed(sqlite3 *(*borrow)(void) = sqlite_open) : db_(borrow()) {}
    ~SqliteBorrowed() { sqlite_close(db_); }
    SqliteBorrowed(const SqliteBorrowed &) = delete;
    SqliteBorrowed &operator=(const SqliteBorrowed &) = delete;
    sqlite3 *get() const { return db_; }

private:
    sqlite3 *db_;
};

/* Prepares the fixed statement sql, nothing bound. The statement (finalized by the caller)
 * or NULL (reported). */
sqlite3_stmt *sqlite_prepare_text(sqlite3 *db, const char *sql);

/* Bytes bound as a BLOB (SQL NULL when empty), without copying them: they must outlive the
 * statement's steps. */
struct SqliteBlob {
    const std::string &bytes;
};

/* Binds values to the consecutive parameters from pos (the first is 1): integers (bool
 * included) as 64-bit integers, nullptr as SQL NULL, texts (const char *, NULL binding SQL
 * NULL, or a std::string that is no temporary) without copying them, so they must outlive
 * the statement's steps, and SqliteBlob as above. 0, or -1 when a binding failed (not
 * reported; the parameters before it are bound). */
template <class... Values>
int sqlite_bind(sqlite3_stmt *stmt, int pos, Values &&...values);

/* Steps stmt once: 1 with a row to read, 0 at its end, -1 on failure (reported). */
int sqlite_step_in(const char *module, sqlite3_stmt *stmt);
#define sqlite_step(...) sqlite_step_in(MODULE, __VA_ARGS__)

/* Steps a statement that gives no rows and makes it ready for the next values (reset, its
 * bindings cleared) whatever the step gave. 0 when the step ended the statement, -1
 * otherwise (a row counts as a failure; reported). */
int sqlite_step_done_in(const char *module, sqlite3_stmt *stmt);
#define sqlite_step_done(...) sqlite_step_done_in(MODULE, __VA_ARGS__)

/* Steps stmt to its end, handing each row to row(stmt), which answers 0 to go on or -1 to
 * stop. 0 at the end; -1 when a step failed (reported) or row stopped. */
template <class Row>
int sqlite_each_row_in(const char *module, sqlite3_stmt *stmt, Row row);
#define sqlite_each_row(...) sqlite_each_row_in(MODULE, __VA_ARGS__)

/* Prepares cmd with the texts args bound as sqlite_prepare_args binds them and hands each
 * of its rows to row(stmt), as sqlite_each_row does. 0 at the end; -1 when the preparation
 * or a step failed (reported) or row stopped. */
template <class Row>
int sqlite_for_each_row_in(const char *module, sqlite3 *db, const StrBuf *cmd, std::initializer_list<const char *> args,
                           Row row);
#define sqlite_for_each_row(...) sqlite_for_each_row_in(MODULE, __VA_ARGS__)

/* Runs cmd, with the texts args bound as sqlite_prepare_args binds them, to its end. 0, or
 * -1 (reported). */
int sqlite_run_in(const char *module, sqlite3 *db, const StrBuf *cmd, std::initializer_list<const char *> args = {});
#define sqlite_run(...) sqlite_run_in(MODULE, __VA_ARGS__)
/* The same for the fixed statement sql, nothing bound. */
int sqlite_run_text_in(const char *module, sqlite3 *db, const char *sql);
#define sqlite_run_text(...) sqlite_run_text_in(MODULE, __VA_ARGS__)
/* Borrows the read-write connection for sqlite_run. -1 also when nothing is lent. */
int sqlite_run_borrowed_in(const char *module, const StrBuf *cmd, std::initializer_list<const char *> args = {});
#define sqlite_run_borrowed(...) sqlite_run_borrowed_in(MODULE, __VA_ARGS__)

/* Prepares sql once and runs it to its end for every item of items, after bind(stmt, item)
 * has bound that item's values. 0, or -1 at the first failure (reported); the items after
 * it are not run. */
template <class Items, class Bind>
int sqlite_run_each_in(const char *module, sqlite3 *db, const char *sql, const Items &items, Bind bind);
#define sqlite_run_each(...) sqlite_run_each_in(MODULE, __VA_ARGS__)

/* Borrows the read-write connection and runs work(db) as one transaction. 0 once work gave
 * 0 and the commit succeeded; -1 when nothing was lent (a stop), or the begin, work or the
 * commit failed. Whatever ends the transaction early, a failure, a failed commit or an
 * exception out of work (which goes on to the caller), rolls it back and gives the
 * connection back: the shared connection is never left inside an open transaction. */
int sqlite_in_transaction(const std::function<int(sqlite3 *db)> &work);

/* The reason SQLite gave for the last statement of this thread that failed to run or to be
 * prepared (sqlite3_errmsg, as "database or disk is full"), for a caller that reports its own
 * failure at a higher level; "" when none failed yet. Valid until the thread's next failure. */
const char *sqlite_last_failure(void);

/* For tests: while set, every statement that would write the database (sqlite3_stmt_readonly
 * false) fails without running, as on a file system that is full: reported as SQLite reports
 * SQLITE_FULL, errno ENOSPC. Off by default. */
void sqlite_set_writes_fail(bool fail);

/* ---- Templates of the helpers above ---- */

namespace sqlite_detail {

int bind_text(sqlite3_stmt *stmt, int pos, const char *text);
int bind_int64(sqlite3_stmt *stmt, int pos, sqlite3_int64 value);
int bind_null(sqlite3_stmt *stmt, int pos);
int bind_blob(sqlite3_stmt *stmt, int pos, const std::string &bytes);

template <class Value>
int bind_one(sqlite3_stmt *stmt, int pos, Value &&value) {
    using T = std::remove_cvref_t<Value>;
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return bind_null(stmt, pos);
    } else if constexpr (std::is_same_v<T, SqliteBlob>) {
        return bind_blob(stmt, pos, value.bytes);
    } else if constexpr (std::is_integral_v<T>) {
        return bind_int64(stmt, pos, (sqlite3_int64)value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        static_assert(std::is_lvalue_reference_v<Value>, "a temporary text would be gone before the step");
        return bind_text(stmt, pos, value.c_str());
    } else {
        static_assert(std::is_convertible_v<Value, const char *>, "no SQLite binding for this type");
        return bind_text(stmt, pos, value);
    }
}

} // namespace sqlite_detail

template <class... Values>
int sqlite_bind(sqlite3_stmt *stmt, int pos, Values &&...values) {
    int rc = 0;
    /* Left to right, stopping at the first failure. */
    ((rc = rc == 0 ? sqlite_detail::bind_one(stmt, pos++, std::forward<Values>(values)) : rc), ...);
    return rc;
}

template <class Row>
int sqlite_each_row_in(const char *module, sqlite3_stmt *stmt, Row row) {
    for (;;) {
        int rc = sqlite_step_in(module, stmt);
        if (rc <= 0)
            return rc;
        if (row(stmt) != 0)
            return -1;
    }
}

template <class Row>
int sqlite_for_each_row_in(const char *module, sqlite3 *db, const StrBuf *cmd, std::initializer_list<const char *> args,
                           Row row) {
    SqliteStmtPtr stmt(sqlite_prepare_args(db, cmd, args));
    if (!stmt)
        return -1;
    return sqlite_each_row_in(module, stmt.get(), row);
}

template <class Items, class Bind>
int sqlite_run_each_in(const char *module, sqlite3 *db, const char *sql, const Items &items, Bind bind) {
    SqliteStmtPtr stmt(sqlite_prepare_text(db, sql));
    if (!stmt)
        return -1;
    for (const auto &item : items) {
        bind(stmt.get(), item);
        if (sqlite_step_done_in(module, stmt.get()) != 0)
            return -1;
    }
    return 0;
}

#endif /* __ZORV_SQLITE_H__ */
