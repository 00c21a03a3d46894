/*
 * Service settings against a real PostgreSQL database: defaults, the default row, every
 * column's reading and validation, directory resolution, and the settings holder.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "fs.h"
#include "harness.h"
#include "log_capture.h"
#include "pg_harness.h"
#include "app_config.h"

namespace {

using harness::AppConfig;
using harness::closed_port;
using harness::LogCapture;
using harness::PgDatabase;
using harness::PgRow;
using harness::TempDir;

struct ConfigDeleter {
    void operator()(struct config *c) const { config_destroy(c); }
};
using ConfigPtr = std::unique_ptr<struct config, ConfigDeleter>;

std::string text(const char *s) { return s == nullptr ? "<NULL>" : s; }
std::string text(const StrBuf *b) { return b == nullptr ? "<NULL>" : strbuf_cstr(b); }

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string workdir(const char *name) {
    char *dir = get_workdir(name);
    std::string out = text(dir);
    free(dir);
    return out;
}

/* What every snapshot built from defaults holds (directories aside). */
void expect_defaults(const struct config *c) {
    EXPECT_STREQ(c->http_cfg.addr.host, "127.0.0.1");
    EXPECT_EQ(c->http_cfg.addr.port, 33500);
    EXPECT_EQ(c->http_cfg.addr.use_ssl, 0);
    EXPECT_EQ(strbuf_len(c->http_cfg.ip_whitelist), 0u);
    EXPECT_EQ(strbuf_len(c->http_cfg.ip_blacklist), 0u);
    EXPECT_EQ(c->http_cfg.con_limit, 0);
    EXPECT_EQ(c->http_cfg.per_ip_con_limit, 0);
    EXPECT_EQ(c->http_cfg.con_timeout, 0);
    EXPECT_EQ(c->cdr_store_uuid, nullptr);
    EXPECT_EQ(c->pcap_store_uuid, nullptr);
    EXPECT_EQ(c->hourly_cdr_backup, 0);
    for (long keep : {c->keep_cdr, c->keep_cdr_archives, c->keep_cdr_remote, c->keep_pcap, c->keep_pcap_archives,
                      c->keep_pcap_remote})
        EXPECT_EQ(keep, 0);
    EXPECT_EQ(c->log_level, 0);
    EXPECT_EQ(c->enable_pgsql_log, 0);
    EXPECT_EQ(c->disable_logfile, 0);
    EXPECT_EQ(c->disable_tempdir, 0);
    EXPECT_EQ(c->startup_delay, 10800);
    EXPECT_EQ(c->run_on_start, 0);
    EXPECT_EQ(text(c->logdir), workdir("log"));
    EXPECT_EQ(text(c->tempdir), workdir("tmp"));
    EXPECT_TRUE(is_dir(c->logdir));
    EXPECT_TRUE(is_dir(c->tempdir));
}

TEST(ConfigDefaults, UnreachablePostgresGivesValidatedDefaults) {
    AppConfig app("srv-offline", "pgsql_hostaddr 127.0.0.1\npgsql_port " + std::to_string(closed_port()) +
                                     "\npgsql_user nobody\npgsql_dbname nothing\n");
    LogCapture log;
    ConfigPtr c(config_init());
    ASSERT_NE(c, nullptr);
    expect_defaults(c.get());
    EXPECT_EQ(c->sqlite_db, app_cfg_get_sqlite_db());
    EXPECT_EQ(c->pg_cfg, app_cfg_get_pgcfg());
    EXPECT_TRUE(log.contains("Couldn't configure from PostgreSQL tables; using default settings!")) << log.text();
    EXPECT_FALSE(log.contains("WARNING")) << log.text();
    EXPECT_EQ(c->row_unread, 1); // defaults are no settings of this server
}

TEST(ConfigDefaults, NoServerIdUsesDefaultsWithoutAsking) {
    // Without a loaded configuration there is no server id to look a row up by.
    LogCapture log;
    ConfigPtr c(config_init());
    expect_defaults(c.get());
    EXPECT_EQ(c->row_unread, 1);
    EXPECT_EQ(c->sqlite_db, nullptr);
    EXPECT_TRUE(log.contains("using default settings")) << log.text();
}

TEST(ConfigDefaults, DestroyNullIsHarmless) { config_destroy(nullptr); }

/* A database, the application configuration on it and a log capture. */
class ConfigTest : public ::testing::Test {
protected:
    explicit ConfigTest(const std::string &extra = "") : app(db.conf(), "srv-a", extra) {}

    std::vector<PgRow> rows() const {
        return db.query("SELECT server_name, server_ip, server_port FROM zorv_cloud_quillo_cfg ORDER BY server_name");
    }
    /* This server's row with the given column assignments (SQL text). */
    void set_row(const std::string &assignments) const {
        db.exec("DELETE FROM zorv_cloud_quillo_cfg");
        db.exec("INSERT INTO zorv_cloud_quillo_cfg (server_name) VALUES ('srv-a')");
        if (!assignments.empty())
            db.exec("UPDATE zorv_cloud_quillo_cfg SET " + assignments);
    }

    PgDatabase db;
    AppConfig app;
    TempDir dir;
    LogCapture log;
};

TEST_F(ConfigTest, MissingRowIsInsertedOnceAndDefaultsApply) {
    db.exec("INSERT INTO zorv_cloud_quillo_cfg (server_name, keep_cdr) VALUES ('srv-other', 5)");
    ConfigPtr first(config_init());
    expect_defaults(first.get());
    EXPECT_EQ(first->row_unread, 0); // the table answered: the defaults are this server's settings
    EXPECT_TRUE(log.contains("Initializing default configuration with id 'srv-a'")) << log.text();
    std::vector<PgRow> expected = {{"srv-a", "127.0.0.1", "33500"}, {"srv-other", std::nullopt, std::nullopt}};
    EXPECT_EQ(rows(), expected);
    auto others = db.query("SELECT * FROM zorv_cloud_quillo_cfg WHERE server_name = 'srv-a'");
    ASSERT_EQ(others.size(), 1u);
    for (size_t i = 0; i < others[0].size(); i++) {
        if (i != 0 && i != 10 && i != 11) {  // server_name, server_ip, server_port
            EXPECT_FALSE(others[0][i].has_value()) << "column " << i;
        }
    }

    // The next reload reads that row: same snapshot, no second insert.
    log.clear();
    ConfigPtr second(config_init());
    expect_defaults(second.get());
    EXPECT_EQ(second->row_unread, 0);
    EXPECT_FALSE(log.contains("Initializing default configuration")) << log.text();
    EXPECT_EQ(rows(), expected);
}

TEST_F(ConfigTest, EveryColumnIsRead) {
    std::string logdir = dir / "logs", tmpdir = dir / "work/tmp";
    set_row("cdr_storage_cfg_uuid = '  cdr-uuid ', pcap_storage_cfg_uuid = 'pcap-uuid', keep_cdr = 1, "
            "keep_cdr_archives = 2, keep_cdr_remote = 0, keep_pcap = 4, keep_pcap_archives = 5, "
            "keep_pcap_remote = 0, hourly_cdr_backup = true, server_ip = ' 10.1.2.3 ', server_port = 8443, "
            "server_use_ssl = true, server_ip_whitelist = ' 10.0.0.*,192.168.1.1 ', server_ip_blacklist = NULL, "
            "server_con_limit = 7, server_per_ip_con_limit = 8, server_con_timeout = 9, log_level = 1, "
            "log_dir_path = '" + logdir + "/', disable_logfile = false, enable_postgresql_log = true, "
            "tmp_dir_path = '" + tmpdir + "', disable_tempdir = false, startup_delay = 3600, run_on_start = true");
    ConfigPtr c(config_init());
    EXPECT_EQ(text(c->cdr_store_uuid), "cdr-uuid");
    EXPECT_EQ(text(c->pcap_store_uuid), "pcap-uuid");
    EXPECT_EQ(c->keep_cdr, 1);
    EXPECT_EQ(c->keep_cdr_archives, 2);
    EXPECT_EQ(c->keep_pcap, 4);
    EXPECT_EQ(c->keep_pcap_archives, 5);
    EXPECT_EQ(c->hourly_cdr_backup, 1);
    EXPECT_STREQ(c->http_cfg.addr.host, "10.1.2.3");
    EXPECT_EQ(c->http_cfg.addr.port, 8443);
    EXPECT_EQ(c->http_cfg.addr.use_ssl, 1);
    EXPECT_EQ(text(c->http_cfg.ip_whitelist), "10.0.0.*,192.168.1.1");
    ASSERT_NE(c->http_cfg.ip_blacklist, nullptr);
    EXPECT_EQ(strbuf_len(c->http_cfg.ip_blacklist), 0u);
    EXPECT_EQ(c->http_cfg.con_limit, 7);
    EXPECT_EQ(c->http_cfg.per_ip_con_limit, 8);
    EXPECT_EQ(c->http_cfg.con_timeout, 9);
    EXPECT_EQ(c->log_level, 1);
    EXPECT_EQ(text(c->logdir), logdir);
    EXPECT_TRUE(is_dir(logdir));
    EXPECT_EQ(c->enable_pgsql_log, 1);
    EXPECT_EQ(text(c->tempdir), tmpdir);
    EXPECT_TRUE(is_dir(tmpdir));
    EXPECT_EQ(c->startup_delay, 3600);
    EXPECT_EQ(c->run_on_start, 1);
    EXPECT_EQ(c->row_unread, 0);
    EXPECT_FALSE(log.contains("WARNING")) << log.text();
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

TEST_F(ConfigTest, ColumnsByNameInAnyOrderUnknownIgnoredAbsentDefaulted) {
    db.exec("DROP TABLE zorv_cloud_quillo_cfg");
    db.exec("CREATE TABLE zorv_cloud_quillo_cfg (startup_delay integer, comment text, server_name text, "
            "keep_cdr integer, server_port text)");
    db.exec("INSERT INTO zorv_cloud_quillo_cfg VALUES (7200, 'keep_cdr', 'srv-a', 3, ' 9000x')");
    ConfigPtr c(config_init());
    EXPECT_EQ(c->startup_delay, 7200);
    EXPECT_EQ(c->keep_cdr, 3);
    EXPECT_EQ(c->http_cfg.addr.port, 9000);  // leading digits only
    EXPECT_STREQ(c->http_cfg.addr.host, "127.0.0.1");
    EXPECT_EQ(c->http_cfg.ip_whitelist, nullptr);  // not read at all
    EXPECT_EQ(c->log_level, 0);
    EXPECT_FALSE(log.contains("WARNING")) << log.text();
}

TEST_F(ConfigTest, FailingQueryGivesDefaults) {
    db.exec("DROP TABLE zorv_cloud_quillo_cfg");
    ConfigPtr c(config_init());
    expect_defaults(c.get());
    EXPECT_EQ(c->row_unread, 1);
    EXPECT_FALSE(log.contains("Initializing default configuration")) << log.text();
}

TEST_F(ConfigTest, RefusedConnectionGivesDefaults) {
    db.set_connection_limit(0);
    ConfigPtr c(config_init());
    expect_defaults(c.get());
    EXPECT_EQ(c->row_unread, 1);
    EXPECT_TRUE(log.contains("Couldn't configure from PostgreSQL tables; using default settings!")) << log.text();
}

struct ValueCase {
    const char *name;
    const char *assignments;  // SET clause for this server's row
    long (*field)(const struct config *);
    long expected;
    const char *warning;      // expected WARNING text; NULL: no warning at all
};

long port(const struct config *c) { return c->http_cfg.addr.port; }
long delay(const struct config *c) { return (long)c->startup_delay; }
long level(const struct config *c) { return c->log_level; }

TEST_F(ConfigTest, ValuesAreValidated) {
    // Text columns stand in for values another program may have written as text.
    db.exec("ALTER TABLE zorv_cloud_quillo_cfg ALTER COLUMN server_port TYPE text, "
            "ALTER COLUMN log_level TYPE text, ALTER COLUMN keep_cdr TYPE text");
    const ValueCase cases[] = {
        {"delay 0", "startup_delay = 0", delay, 59, "'startup_delay' value cannot be less than 0!"},
        {"delay negative", "startup_delay = -100", delay, 59, "'startup_delay' value cannot be less than 0!"},
        {"delay short", "startup_delay = 30", delay, 59, nullptr},
        {"delay 1", "startup_delay = 1", delay, 59, nullptr},
        {"delay lowest", "startup_delay = 59", delay, 59, nullptr},
        {"delay highest", "startup_delay = 86399", delay, 86399, nullptr},
        {"delay a day", "startup_delay = 86400", delay, 86399, "'startup_delay' value should be less than 86400!"},
        {"delay NULL", "startup_delay = NULL", delay, 10800, nullptr},
        {"port 0", "server_port = '0'", port, 33500, "'server_port' must be in range (0; 65536); Using default port 33500"},
        {"port 65536", "server_port = '65536'", port, 33500, "'server_port' must be in range (0; 65536); Using default port 33500"},
        {"port negative", "server_port = '-80'", port, 33500, "'server_port' must be in range"},
        {"port no digits", "server_port = 'http'", port, 33500, "'server_port' must be in range"},
        {"port huge", "server_port = '99999999999999999999999'", port, 33500, "'server_port' must be in range"},
        {"port 1", "server_port = '1'", port, 1, nullptr},
        {"port 65535", "server_port = '65535'", port, 65535, nullptr},
        {"port empty", "server_port = ''", port, 33500, "'server_port' must be in range"},
        {"level 7", "log_level = '7'", level, 2, nullptr},
        {"level -5", "log_level = '-5'", level, -1, nullptr},
        {"level huge", "log_level = '99999999999999999999'", level, 2, nullptr},
        {"level very negative", "log_level = '-9999999999'", level, -1, nullptr},
        {"level text", "log_level = 'debug'", level, 0, nullptr},
        {"keep_cdr negative", "keep_cdr = '-1'", [](const struct config *c) { return c->keep_cdr; }, 0,
         "'keep_cdr' value cannot be less than 0!"},
        {"keep_cdr huge", "keep_cdr = '9223372036854775807'", [](const struct config *c) { return c->keep_cdr; },
         100000, "'keep_cdr' value cannot be greater than 100000!"},
        {"keep_cdr text", "keep_cdr = 'forever'", [](const struct config *c) { return c->keep_cdr; }, 0, nullptr},
        {"keep_pcap negative", "keep_pcap = -2", [](const struct config *c) { return c->keep_pcap; }, 0,
         "'keep_pcap' value cannot be less than 0!"},
        {"keep_cdr_archives negative", "keep_cdr_archives = -3",
         [](const struct config *c) { return c->keep_cdr_archives; }, 0,
         "'keep_cdr_archives' values cannot be less than 0!"},
        {"keep_pcap_archives negative", "keep_pcap_archives = -4",
         [](const struct config *c) { return c->keep_pcap_archives; }, 0,
         "'keep_pcap_archives' value cannot be less than 0!"},
        {"keep_cdr_remote negative", "keep_cdr_remote = -5",
         [](const struct config *c) { return c->keep_cdr_remote; }, 0, "'keep_cdr_remote' value cannot be less than 0!"},
        {"keep_pcap_remote negative", "keep_pcap_remote = -6",
         [](const struct config *c) { return c->keep_pcap_remote; }, 0,
         "'keep_pcap_remote' value cannot be less than 0!"},
        {"limits passed on", "server_con_limit = -1",
         [](const struct config *c) { return c->http_cfg.con_limit; }, -1, nullptr},
    };
    for (const ValueCase &k : cases) {
        SCOPED_TRACE(k.name);
        set_row(k.assignments);
        log.clear();
        ConfigPtr c(config_init());
        EXPECT_EQ(k.field(c.get()), k.expected);
        if (k.warning != nullptr)
            EXPECT_TRUE(log.contains(std::string("WARNING: Quillo config")) && log.contains(k.warning)) << log.text();
        else
            EXPECT_FALSE(log.contains("WARNING")) << log.text();
    }
}

TEST_F(ConfigTest, ServerAddressText) {
    const struct {
        const char *value;
        const char *host;
    } cases[] = {
        {"'192.168.100.200'", "192.168.100.200"},
        {"'123456789012345678901'", "123456789012345"},  // only the first 15 characters
        {"'   '", ""},                                    // blanks only: an empty address
        {"''", "127.0.0.1"},
        {"NULL", "127.0.0.1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        set_row(std::string("server_ip = ") + k.value);
        ConfigPtr c(config_init());
        EXPECT_STREQ(c->http_cfg.addr.host, k.host);
    }
}

TEST_F(ConfigTest, RemoteRetentionNeedsRemoteCleanup) {
    set_row("keep_cdr_remote = 0, keep_pcap_remote = 30");
    ConfigPtr c(config_init());
    EXPECT_EQ(c->keep_cdr_remote, 0);
    EXPECT_EQ(c->keep_pcap_remote, 0);
    EXPECT_TRUE(log.contains("Automatic remote files cleanup is disabled (see .conf file); Ignoring "
                             "'keep_cdr_remote' and 'keep_pcap_remote' parameters"))
        << log.text();

    set_row("keep_cdr_remote = 0, keep_pcap_remote = 0");
    log.clear();
    c.reset(config_init());
    EXPECT_FALSE(log.contains("WARNING")) << log.text();
}

class RemoteCleanupConfigTest : public ConfigTest {
protected:
    RemoteCleanupConfigTest() : ConfigTest("enable_remote_cleanup true\nremote_cleanup_min_days 180\n") {}
};

TEST_F(RemoteCleanupConfigTest, RemoteRetentionIsRaisedToTheMinimum) {
    const struct {
        const char *assignments;
        long cdr, pcap;
        bool cdr_warned, pcap_warned;
    } cases[] = {
        {"keep_cdr_remote = 0, keep_pcap_remote = 400", 180, 400, true, false},
        {"keep_cdr_remote = 400, keep_pcap_remote = 30", 400, 180, false, true},
        {"keep_cdr_remote = -1, keep_pcap_remote = 180", 180, 180, true, false},
        {"keep_cdr_remote = 181, keep_pcap_remote = 1000", 181, 1000, false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.assignments);
        set_row(k.assignments);
        log.clear();
        ConfigPtr c(config_init());
        EXPECT_EQ(c->keep_cdr_remote, k.cdr);
        EXPECT_EQ(c->keep_pcap_remote, k.pcap);
        EXPECT_EQ(log.contains("'keep_cdr_remote' value cannot be less than '180' (see .conf file)"), k.cdr_warned)
            << log.text();
        EXPECT_EQ(log.contains("'keep_pcap_remote' value cannot be less than '180' (see .conf file)"), k.pcap_warned)
            << log.text();
    }
}

TEST_F(ConfigTest, DirectoriesAreResolved) {
    harness::write_file(dir / "file", "x");
    const std::string d = dir.path();
    const struct {
        const char *name;
        std::string assignments;
        std::optional<std::string> logdir, tempdir;  // nullopt: NULL
        const char *error;                           // expected ERROR text, or NULL for none
    } cases[] = {
        {"trailing slashes", "log_dir_path = '" + d + "/q///', tmp_dir_path = '" + d + "/t/'", d + "/q", d + "/t",
         nullptr},
        {"slashes only", "log_dir_path = '" + d + "/q', tmp_dir_path = '/'", d + "/q", "", nullptr},
        {"switched off", "log_dir_path = '" + d + "/q', disable_logfile = true, disable_tempdir = true", std::nullopt,
         std::nullopt, nullptr},
        {"switched off, unset", "disable_logfile = true", std::nullopt, workdir("tmp"), nullptr},
        {"empty value", "log_dir_path = '', tmp_dir_path = '  '", workdir("log"), workdir("tmp"), nullptr},
        {"cannot be created", "log_dir_path = '" + d + "/file/log', tmp_dir_path = '" + d + "/file/tmp'",
         std::nullopt, std::nullopt, "Couldn't create temp directory at '"},
        {"log cannot be created", "log_dir_path = '" + d + "/file/log'", std::nullopt, workdir("tmp"),
         "Couldn't create log directory at '"},
        {"relative", "log_dir_path = 'var/log', tmp_dir_path = './tmp'", std::nullopt, std::nullopt,
         "Invalid log directory path 'var/log': not an absolute path"},
        {"parent component", "tmp_dir_path = '" + d + "/a/../../etc'", workdir("log"), std::nullopt,
         "'..' is not allowed"},
        {"control characters", "tmp_dir_path = '" + d + "/a' || chr(10) || 'b'", workdir("log"), std::nullopt,
         "/a?b': control characters are not allowed"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        set_row(k.assignments);
        log.clear();
        ConfigPtr c(config_init());
        EXPECT_EQ(c->logdir == nullptr ? std::nullopt : std::optional<std::string>(c->logdir), k.logdir);
        EXPECT_EQ(c->tempdir == nullptr ? std::nullopt : std::optional<std::string>(c->tempdir), k.tempdir);
        for (const char *path : {c->logdir, c->tempdir}) {
            if (!zstr(path)) {
                EXPECT_TRUE(is_dir(path)) << path;
            }
        }
        if (k.error != nullptr)
            EXPECT_TRUE(log.contains("ERROR: Quillo config") && log.contains(k.error)) << log.text();
        else
            EXPECT_FALSE(log.contains("ERROR")) << log.text();
    }
    EXPECT_FALSE(is_dir("/tmp/a?b"));
}

TEST_F(ConfigTest, BooleansAndTexts) {
    db.exec("ALTER TABLE zorv_cloud_quillo_cfg ALTER COLUMN run_on_start TYPE text, "
            "ALTER COLUMN hourly_cdr_backup TYPE text");
    const struct {
        const char *assignments;
        int run_on_start, hourly;
        const char *cdr_uuid;
    } cases[] = {
        {"run_on_start = 'true', hourly_cdr_backup = 't', cdr_storage_cfg_uuid = 'x'", 1, 1, "x"},
        {"run_on_start = 'True', hourly_cdr_backup = 'yes', cdr_storage_cfg_uuid = ''", 0, 0, "<NULL>"},
        {"run_on_start = NULL, hourly_cdr_backup = 'f', cdr_storage_cfg_uuid = '   '", 0, 0, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.assignments);
        set_row(k.assignments);
        ConfigPtr c(config_init());
        EXPECT_EQ(c->run_on_start, k.run_on_start);
        EXPECT_EQ(c->hourly_cdr_backup, k.hourly);
        EXPECT_EQ(text(c->cdr_store_uuid), k.cdr_uuid);
    }
}

TEST(ConfigHolder, GetBeforePublishingGivesNullAndHoldsNothing) {
    EXPECT_EQ(config_get(), nullptr);
    config_release(nullptr);
    // The mutex is free: publishing from this very thread does not block.
    ConfigPtr c(config_init());
    EXPECT_EQ(config_set(c.get()), nullptr);
    struct config *got = config_get();
    EXPECT_EQ(got, c.get());
    config_release(got);
    EXPECT_EQ(config_set(nullptr), c.get());
}

TEST(ConfigHolder, SwapWaitsForReaders) {
    ConfigPtr first(config_init()), second(config_init());
    config_set(first.get());
    struct config *held = config_get();
    std::atomic<bool> swapped{false};
    struct config *previous = nullptr;
    std::thread reloader([&] {
        previous = config_set(second.get());
        swapped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(swapped.load());
    EXPECT_EQ(held, first.get());
    config_release(held);
    reloader.join();
    EXPECT_EQ(previous, first.get());
    struct config *now = config_get();
    EXPECT_EQ(now, second.get());
    config_release(now);
    config_set(nullptr);
}

TEST(ConfigHolder, ReadersNeverSeeAFreedSnapshot) {
    config_set(config_init());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                struct config *c = config_get();
                ASSERT_NE(c, nullptr);
                long port = c->http_cfg.addr.port;
                std::string host = c->http_cfg.addr.host;
                std::string logdir = cstr(c->logdir);
                config_release(c);
                EXPECT_EQ(port, 33500);
                EXPECT_EQ(host, "127.0.0.1");
                EXPECT_FALSE(logdir.empty());
            }
        });
    }
    for (int i = 0; i < 200; i++)
        config_destroy(config_set(config_init()));
    stop = true;
    for (std::thread &t : readers)
        t.join();
    config_destroy(config_set(nullptr));
}

} // namespace
