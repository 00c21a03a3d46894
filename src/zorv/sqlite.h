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

#include <initializer_list>
#include <memory>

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

#endif /* __ZORV_SQLITE_H__ */
