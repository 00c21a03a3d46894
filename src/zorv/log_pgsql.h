/*
 * The PostgreSQL log: the logger's remote sink, one row per report in the cluster's log
 * table. Switching it on registers it with the logger (log.h); from then on every report of
 * the reporting macros within the user level, PANIC never, is queued as a row (its short form,
 * "MODULE - text"). Reporters never wait for the database: the sink's own thread writes the
 * rows in order through a pool of connections of its own. A row that finds
 * LOG_PGSQL_QUEUE_ROWS rows waiting, or whose insert fails because the server was lost or did
 * not answer in time, is dropped and counted; the count is reported as a WARNING once an
 * insert succeeds again (or on the local sinks when the sink stops). A row the server refuses
 * (a missing table) is lost, reported on the local sinks only.
 *
 * Thread-safety: every function may be called from any thread.
 */
#ifndef __ZORV_LOG_PGSQL_H__
#define __ZORV_LOG_PGSQL_H__

struct pgsql_conf;

/* Rows that may wait for the PostgreSQL log thread; past them rows are dropped and counted. */
#define LOG_PGSQL_QUEUE_ROWS 1024
/* Seconds the PostgreSQL log thread is given to write what is queued when the sink stops
 * (log_disable_pgsql, log_shutdown, a PANIC); what is left then is dropped. */
#define LOG_PGSQL_FLUSH_TIMEOUT 5
/* Changes that bound (seconds, > 0) for every stop and flush after the call; tests that wait
 * it out shorten it. */
void log_pgsql_set_flush_timeout(int seconds);

/* Switches the PostgreSQL sink on: one row per report in tbl_name (a plain, optionally
 * schema-qualified identifier), written by a thread of the sink's own through a pool of
 * `connections` (> 1) connections with settings copied from pg_cfg. No change when it is
 * already on (whatever the names); stays off, after ERROR reports on the local sinks, when
 * the table name is not a plain identifier or the pool cannot be created. */
void log_enable_pgsql(const struct pgsql_conf *pg_cfg, const char *tbl_name, const char *instance,
                      int connections);
/* Switches the PostgreSQL sink off, waiting at most LOG_PGSQL_FLUSH_TIMEOUT seconds for the
 * rows already queued. No change when it is off. */
void log_disable_pgsql(void);
/* Waits until every row queued before the call has been written or dropped, at most
 * LOG_PGSQL_FLUSH_TIMEOUT seconds. 0 when they all were (or the sink is off), -1 when the
 * bound passed first. */
int log_flush_pgsql(void);

#endif /* __ZORV_LOG_PGSQL_H__ */
