/*
 * Service fixture: the application configuration loaded as the daemon loads it, PostgreSQL
 * settings included, so service modules that reach PostgreSQL through the configuration can
 * be tested in-process.
 *
 * AppConfig writes a configuration file into a temporary directory (server id, local database
 * path in that directory, every external tool pointing at /bin/true, plus any extra lines)
 * and loads it. With PostgreSQL settings it runs the real app_init with the settings given
 * as command-line options (the test password may hold blanks, which a file value cannot);
 * app_shutdown runs when the object goes away. Without them it only reads the file
 * (app_cfg_read), so the PostgreSQL settings in `extra` are used as written and need no
 * reachable server. One AppConfig at a time per process.
 */
#ifndef HALVESTA_TEST_APP_CONFIG_H
#define HALVESTA_TEST_APP_CONFIG_H

#include <string>

#include "harness.h"
#include "pg_harness.h"

namespace harness {

class AppConfig {
public:
    /* Full start-up against the PostgreSQL database of pg. */
    AppConfig(const PgConf &pg, const std::string &server_id = "srv-test", const std::string &extra = "");
    /* Configuration file only; extra holds any pgsql_ keys. */
    explicit AppConfig(const std::string &server_id = "srv-test", const std::string &extra = "");
    ~AppConfig();
    AppConfig(const AppConfig &) = delete;
    AppConfig &operator=(const AppConfig &) = delete;

    const std::string &dir() const { return dir_.path(); }
    std::string sqlite_db() const { return dir_ / "local.db"; }
    std::string conf_path() const { return dir_ / "halvesta.conf"; }

private:
    void write_conf(const std::string &server_id, const std::string &extra) const;

    TempDir dir_;
    bool started_ = false;
};

} // namespace harness

#endif
