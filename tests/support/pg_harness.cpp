#include "pg_harness.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>

#include "harness.h"

namespace harness {

namespace {
[[maybe_unused]] const bool patient_connects = (pgsql_set_timeouts(kTestPgConnectTimeout, PGSQL_STATEMENT_TIMEOUT), true);
} // namespace

namespace {

std::string env_or(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

unsigned server_port() { return (unsigned)std::stoul(env_or("HALVESTA_PG_PORT", "25432")); }

struct ConnCloser {
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
    void operator()(PGresult *res) const { PQclear(res); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

Conn open(const PgConf &conf) {
    const pgsql_conf *c = conf.get();
    std::string port = std::to_string(c->port);
    // The harness's own connections carry a name of their own, so a count of the connections
    // under test never sees one of them that is still going away.
    const char *keys[] = {"hostaddr", "port", "user", "password", "dbname", "connect_timeout", "application_name",
                          nullptr};
    const char *values[] = {c->host, port.c_str(), c->user, c->pass, c->dbname, "10", harness::kHarnessApplication,
                            nullptr};
    Conn conn(PQconnectdbParams(keys, values, 0));
    if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(
            "the PostgreSQL test server is not reachable at " + std::string(c->host) + ":" + port +
            " (database '" + c->dbname + "', user '" + c->user +
            "'); start it with `scripts/services start` (port from HALVESTA_PG_PORT): " +
            (conn ? PQerrorMessage(conn.get()) : "out of memory"));
    }
    return conn;
}

std::vector<PgRow> run(PGconn *conn, const std::string &sql, const std::vector<PgValue> &params) {
    Result res;
    if (params.empty()) {
        res.reset(PQexec(conn, sql.c_str()));
    } else {
        std::vector<const char *> values;
        for (const PgValue &p : params)
            values.push_back(p ? p->c_str() : nullptr);
        res.reset(PQexecParams(conn, sql.c_str(), (int)values.size(), nullptr, values.data(), nullptr, nullptr, 0));
    }
    ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error("harness SQL failed: " + sql + ": " + PQerrorMessage(conn));
    std::vector<PgRow> rows;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        PgRow row;
        for (int c = 0; c < PQnfields(res.get()); ++c) {
            if (PQgetisnull(res.get(), r, c))
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(PQgetvalue(res.get(), r, c), (size_t)PQgetlength(res.get(), r, c)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string quote_identifier(PGconn *conn, const std::string &name) {
    char *quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
    if (quoted == nullptr)
        throw std::runtime_error(std::string("cannot quote identifier: ") + PQerrorMessage(conn));
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
}

/* Unique across the processes of one run and across runs on one cluster: a process id comes
 * back in a later run, and databases of children that ended with _exit are left behind. */
std::string unique_name(const std::string &suffix) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    return "halvesta_t" + std::to_string(getpid()) + "_" + std::to_string(salt) + "_" + std::to_string(++counter) +
           suffix;
}

} // namespace

/* ---- PgConf ---- */

PgConf::PgConf(const std::string &host, unsigned port, const std::string &user, const std::string &password,
               const std::string &dbname) {
    snprintf(conf_.host, sizeof(conf_.host), "%s", host.c_str());
    conf_.port = port;
    snprintf(conf_.user, sizeof(conf_.user), "%s", user.c_str());
    set_password(password);
    set_dbname(dbname);
}

PgConf::PgConf(const PgConf &other) { assign(other.conf_); }

PgConf &PgConf::operator=(const PgConf &other) {
    if (this != &other) {
        release();
        assign(other.conf_);
    }
    return *this;
}

PgConf::~PgConf() { release(); }

void PgConf::assign(const pgsql_conf &src) {
    conf_ = src;
    conf_.pass = src.pass == nullptr ? nullptr : strdup(src.pass);
    conf_.dbname = src.dbname == nullptr ? nullptr : strdup(src.dbname);
}

void PgConf::release() {
    free(conf_.pass);
    free(conf_.dbname);
    conf_.pass = conf_.dbname = nullptr;
}

PgConf &PgConf::set_password(const std::string &password) {
    free(conf_.pass);
    conf_.pass = strdup(password.c_str());
    return *this;
}

PgConf &PgConf::set_dbname(const std::string &dbname) {
    free(conf_.dbname);
    conf_.dbname = strdup(dbname.c_str());
    return *this;
}

PgConf &PgConf::set_port(unsigned port) {
    conf_.port = port;
    return *this;
}

PgConf pg_server_conf() {
    return PgConf("127.0.0.1", server_port(), env_or("HALVESTA_PG_USER", "halvesta"),
                  env_or("HALVESTA_PG_PASSWORD", "s3cret pa'ss\\word"), env_or("HALVESTA_PG_DATABASE", "halvesta"));
}

/* ---- PgDatabase ---- */

PgDatabase::PgDatabase(const std::string &name_suffix) : name_(unique_name(name_suffix)), conf_(pg_server_conf()) {
    Conn admin = open(pg_server_conf());
    // A file copy of the small template costs the server half what a logged copy does, and
    // nearly every test makes a database of its own.
    run(admin.get(), "CREATE DATABASE " + quote_identifier(admin.get(), name_) + " STRATEGY FILE_COPY", {});
    conf_.set_dbname(name_);
    Conn conn = open(conf_);
    run(conn.get(), read_file(HALVESTA_SOURCE_DIR "/packaging/cluster.sql"), {});
}

PgDatabase::~PgDatabase() {
    try {
        Conn admin = open(pg_server_conf());
        run(admin.get(), "DROP DATABASE IF EXISTS " + quote_identifier(admin.get(), name_) + " WITH (FORCE)", {});
    } catch (const std::exception &) {
        // The cluster is throwaway: a database left behind goes with it.
    }
}

std::vector<PgRow> PgDatabase::query(const std::string &sql, const std::vector<PgValue> &params) const {
    Conn conn = open(conf_);
    return run(conn.get(), sql, params);
}

std::vector<PgRow> PgDatabase::admin_query(const std::string &sql, const std::vector<PgValue> &params) const {
    Conn admin = open(pg_server_conf());
    return run(admin.get(), sql, params);
}

int PgDatabase::terminate_backends() const {
    // pg_terminate_backend with a time-out returns once the backend is gone.
    auto rows = admin_query("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) "
                            "FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid() "
                            "AND application_name <> $2",
                            {name_, std::string(kHarnessApplication)});
    return std::stoi(*rows.at(0).at(0));
}

void PgDatabase::wait_until_unused() const {
    for (int i = 0; i < 1000; ++i) {
        auto rows = admin_query("SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {name_});
        if (*rows.at(0).at(0) == "0")
            return;
        usleep(10000);
    }
    throw std::runtime_error("connections to database " + name_ + " did not go away");
}

void PgDatabase::set_connection_limit(int n) const {
    Conn admin = open(pg_server_conf());
    run(admin.get(), "ALTER DATABASE " + quote_identifier(admin.get(), name_) + " CONNECTION LIMIT " + std::to_string(n),
        {});
}

} // namespace harness
