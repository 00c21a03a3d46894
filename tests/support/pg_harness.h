/*
 * PostgreSQL harness: the test server started by scripts/services (scripts/services.d/
 * 10-postgres.sh), read from the same environment variables (HALVESTA_PG_PORT,
 * HALVESTA_PG_USER, HALVESTA_PG_PASSWORD, HALVESTA_PG_DATABASE), and a fresh database per
 * test that holds the cluster's tables (packaging/cluster.sql, the script operators load).
 * Set-up and inspection go through libpq directly, never through the code under test.
 *
 * Everything here throws std::runtime_error with a readable message on failure, so a test
 * whose server is not running fails (it never passes or skips silently).
 */
#ifndef HALVESTA_PG_HARNESS_H
#define HALVESTA_PG_HARNESS_H

#include <optional>
#include <string>
#include <vector>

#include "pgsql.h"

namespace harness {

/* The application_name of the harness's own connections, which counts of the connections
 * under test leave out. */
inline constexpr const char *kHarnessApplication = "halvesta-test-harness";

/* The connect bound of every test binary that links this harness (set as it starts): a
 * machine busy with sanitized builds can take longer than the daemon's own bound to let a
 * connection in, and a test is about what the code does, not how fast the machine is. Tests
 * that wait a bound out set shorter ones and put this back. */
inline constexpr int kTestPgConnectTimeout = 15;

/* A pgsql_conf that owns its strings; copyable. */
class PgConf {
public:
    PgConf(const std::string &host, unsigned port, const std::string &user, const std::string &password,
           const std::string &dbname);
    PgConf(const PgConf &other);
    PgConf &operator=(const PgConf &other);
    ~PgConf();

    const pgsql_conf *get() const { return &conf_; }
    operator const pgsql_conf *() const { return &conf_; }
    std::string password() const { return conf_.pass == nullptr ? "" : conf_.pass; }
    PgConf &set_password(const std::string &password);
    PgConf &set_dbname(const std::string &dbname);
    PgConf &set_port(unsigned port);

private:
    void assign(const pgsql_conf &src);
    void release();
    pgsql_conf conf_{};
};

using PgValue = std::optional<std::string>;  // nullopt is SQL NULL
using PgRow = std::vector<PgValue>;

/* Settings of the test server's own user and database (not a per-test database). */
PgConf pg_server_conf();

/* A fresh database with the cluster's tables, owned by the test user and dropped (with any
 * connections still open to it) when the object goes away. name_suffix is appended to the
 * generated unique name (to try names with blanks or quotes). */
class PgDatabase {
public:
    explicit PgDatabase(const std::string &name_suffix = "");
    ~PgDatabase();
    PgDatabase(const PgDatabase &) = delete;
    PgDatabase &operator=(const PgDatabase &) = delete;

    const std::string &name() const { return name_; }
    /* Settings for this database as the code under test takes them. */
    const PgConf &conf() const { return conf_; }

    /* Runs sql in this database (several statements when there are no params) over a
     * connection of its own, closed before returning; the rows of the last statement. */
    std::vector<PgRow> query(const std::string &sql, const std::vector<PgValue> &params = {}) const;
    void exec(const std::string &sql, const std::vector<PgValue> &params = {}) const { query(sql, params); }

    /* Terminates every backend connected to this database and waits until each is gone;
     * the number terminated. */
    int terminate_backends() const;
    /* Waits until no backend is connected to this database. */
    void wait_until_unused() const;
    /* ALTER DATABASE ... CONNECTION LIMIT n (-1: no limit). New connections beyond it are
     * refused; open ones stay. */
    void set_connection_limit(int n) const;

private:
    std::vector<PgRow> admin_query(const std::string &sql, const std::vector<PgValue> &params = {}) const;

    std::string name_;
    PgConf conf_;
};

} // namespace harness

#endif
