/* The configuration file reader, its validation and the getters, in process. */
#define MODULE "AppCfgTest"

#include "log.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "application.h"
#include "harness.h"
#include "log_pgsql.h"
#include "net_tools.h"
#include "pg_harness.h"
#include "pgsql.h"

namespace {

const char *const tool_names[] = {"bash", "cat",    "find",   "grep",  "gzip", "mawk",
                                  "mergecap", "sort", "tar", "tshark", "xargs", "zip"};

const char *(*const tool_getters[])(void) = {
    app_cfg_get_bash_path, app_cfg_get_cat_path,      app_cfg_get_find_path, app_cfg_get_grep_path,
    app_cfg_get_gzip_path, app_cfg_get_mawk_path,     app_cfg_get_mergecap_path,
    app_cfg_get_sort_path, app_cfg_get_tar_path,      app_cfg_get_tshark_path,
    app_cfg_get_xargs_path, app_cfg_get_zip_path};

class AppCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init(INFO);
        log_set_stderr(0);
        ASSERT_EQ(log_set_file(log_path.c_str()), 0);
        harness::write_file(tool, "#!/bin/sh\n");
        chmod(tool.c_str(), 0755);
    }
    void TearDown() override {
        app_cfg_destroy();
        log_close_file();
    }

    /* Writes the file and reads it; the log lines written meanwhile. */
    std::string read_conf(const std::string &content, int ignore_pgsql = 0, int expect = 0) {
        harness::write_file(conf, content);
        chmod(conf.c_str(), 0600);
        size_t before = log().size();
        EXPECT_EQ(app_cfg_read(conf.c_str(), ignore_pgsql), expect);
        return log().substr(before);
    }
    std::string log() { return harness::read_file(log_path); }
    std::string warning(unsigned line, const std::string &text) {
        return "[errno 0: None] File '" + conf + "' line " + std::to_string(line) + ": " + text + "\n";
    }
    /* All twelve tools pointing at an executable script. */
    std::string tools_lines() {
        std::string s;
        for (const char *name : tool_names)
            s += std::string(name) + " " + tool + "\n";
        return s;
    }
    /* Validation with the log lines it wrote. */
    int validate(std::string *out) {
        size_t before = log().size();
        int rc = app_cfg_valid();
        *out = log().substr(before);
        return rc;
    }

    harness::TempDir dir;
    std::string log_path = dir / "test.log";
    std::string conf = dir / "halvesta.conf";
    std::string tool = dir / "tool";
};

TEST_F(AppCfgTest, EmptyOrCommentOnlyFileReadsButHasNoServerName) {
    for (const char *content : {"", "# only a comment\n\n   \t\n#server_name x\n"}) {
        SCOPED_TRACE(content);
        EXPECT_EQ(read_conf(content), "");
        std::string out;
        EXPECT_EQ(validate(&out), 0);
        EXPECT_NE(out.find("ERROR: Application (app_cfg_valid() src/zorv/application.cpp:"), std::string::npos) << out;
        EXPECT_NE(out.find("] 'server_name' is not set in configuration file!\n"), std::string::npos) << out;
        app_cfg_destroy();
    }
}

TEST_F(AppCfgTest, TokensCommentsAndInvalidLines) {
    struct Case {
        const char *line;
        const char *id;       // expected id, nullptr for unset
        const char *warning;  // expected warning text, nullptr for none
    } cases[] = {
        {"server_name", nullptr, "Invalid parameter 'server_name'"},
        {"server_name #srv", nullptr, "Invalid parameter 'server_name'"},
        {"server_name\t#", nullptr, "Invalid parameter 'server_name'"},
        {"server_name srv extra", nullptr, "Invalid parameter 'server_name' (value '')"},
        {"server_name srv # a comment", "srv", nullptr},
        {"server_name srv #glued words", "srv", nullptr},
        {"server_name\tsrv\t", "srv", nullptr},
        {"  server_name   srv", "srv", nullptr},
        {"server_name a#b", "a#b", nullptr},
        {"SERVER_NAME srv", "srv", nullptr},
        {"server_name srv\r", "srv\r", nullptr},
        {"server_name srv \r", nullptr, "Invalid parameter 'server_name' (value '')"},
        {"servername srv", nullptr, "Invalid parameter 'servername'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string out = read_conf(std::string("# header\n\n") + c.line + "\n");
        if (c.id == nullptr)
            EXPECT_EQ(app_cfg_get_id(), nullptr);
        else
            EXPECT_STREQ(app_cfg_get_id(), c.id);
        if (c.warning == nullptr) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find("WARNING: Application (app_cfg_read() src/zorv/application.cpp:"), std::string::npos);
            EXPECT_NE(out.find(warning(3, c.warning)), std::string::npos) << out;
        }
        app_cfg_destroy();
    }
}

TEST_F(AppCfgTest, StringKeysSetTheirGetters) {
    read_conf(tools_lines() + "server_name srv\nkey_pem_path /k.pem\ncert_pem_path /c.pem\n"
              "sqlite_db /var/db.sqlite\npgsql_hostaddr 10.1.2.3\npgsql_port 6543\npgsql_user u\n"
              "pgsql_pass p\npgsql_dbname db\n");
    EXPECT_STREQ(app_cfg_get_conf_path(), conf.c_str());
    EXPECT_STREQ(app_cfg_get_id(), "srv");
    EXPECT_STREQ(app_cfg_get_ssl_key(), "/k.pem");
    EXPECT_STREQ(app_cfg_get_ssl_cert(), "/c.pem");
    EXPECT_STREQ(app_cfg_get_sqlite_db(), "/var/db.sqlite");
    for (auto getter : tool_getters)
        EXPECT_STREQ(getter(), tool.c_str());
    const pgsql_conf *pg = app_cfg_get_pgcfg();
    EXPECT_STREQ(pg->host, "10.1.2.3");
    EXPECT_EQ(pg->port, 6543u);
    EXPECT_STREQ(pg->user, "u");
    EXPECT_STREQ(pg->pass, "p");
    EXPECT_STREQ(pg->dbname, "db");

    app_cfg_destroy();
    EXPECT_EQ(app_cfg_get_conf_path(), nullptr);
    EXPECT_EQ(app_cfg_get_id(), nullptr);
    EXPECT_EQ(app_cfg_get_zip_path(), nullptr);
    EXPECT_STREQ(app_cfg_get_pgcfg()->host, "");
    EXPECT_EQ(app_cfg_get_pgcfg()->port, 0u);
    EXPECT_EQ(app_cfg_get_pgcfg()->pass, nullptr);
    EXPECT_EQ(app_cfg_get_remote_cleanup(), 0);
}

TEST_F(AppCfgTest, RepeatedKeysKeepTheFirstValueWithAWarning) {
    std::string out = read_conf("server_name one\nServer_Name two\npgsql_port 5433\npgsql_port 5434\n"
                                "sqlite_db a\nsqlite_db b\nzip /a\nZIP /b\n");
    EXPECT_STREQ(app_cfg_get_id(), "one");
    EXPECT_EQ(app_cfg_get_pgcfg()->port, 5433u);
    EXPECT_STREQ(app_cfg_get_sqlite_db(), "a");
    EXPECT_STREQ(app_cfg_get_zip_path(), "/a");
    EXPECT_NE(out.find(warning(2, "Duplicated parameter 'Server_Name'")), std::string::npos) << out;
    EXPECT_NE(out.find(warning(4, "Duplicated parameter 'pgsql_port'")), std::string::npos) << out;
    EXPECT_NE(out.find(warning(6, "Duplicated parameter 'sqlite_db'")), std::string::npos) << out;
    EXPECT_NE(out.find(warning(8, "Duplicated parameter 'ZIP'")), std::string::npos) << out;
}

TEST_F(AppCfgTest, RemoteCleanupSwitchUsesTheLastValueWithoutWarning) {
    struct Case {
        const char *values;
        bool enabled;
    } cases[] = {
        {"true", true}, {"TRUE", true},   {"Yes", true},   {"t", true},      {"1", true},
        {"on", false},  {"y", false},     {"false", false}, {"true\r", false}, {"0", false},
        {"true\nenable_remote_cleanup false", false}, {"no\nenable_remote_cleanup yes", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.values);
        std::string out =
            read_conf(std::string("enable_remote_cleanup ") + c.values + "\nremote_cleanup_min_days 7\n");
        EXPECT_EQ(out, "");
        EXPECT_EQ(app_cfg_get_remote_cleanup(), c.enabled ? 7 : 0);
        app_cfg_destroy();
    }
}

TEST_F(AppCfgTest, RemoteCleanupDays) {
    struct Case {
        const char *days;
        const char *warned;  // nullptr: accepted
        long result;         // with enable_remote_cleanup true, after validation
    } cases[] = {
        {"30", nullptr, 30},   {"30x", nullptr, 30}, {"0", "0", 180},
        {"-5", "-5", 180},     {"many", "many", 180}, {"12\nremote_cleanup_min_days 0", "0", 12},
        {"12\nremote_cleanup_min_days 40", nullptr, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.days);
        std::string out = read_conf(std::string("server_name srv\nenable_remote_cleanup yes\n"
                                                "remote_cleanup_min_days ") +
                                    c.days + "\n");
        if (c.warned == nullptr)
            EXPECT_EQ(out, "");
        else
            EXPECT_NE(out.find("Invalid parameter 'remote_cleanup_min_days' (value '" + std::string(c.warned) + "')"),
                      std::string::npos)
                << out;
        std::string ignored;
        validate(&ignored);  // stops at the tools; the clean-up default comes before them
        EXPECT_EQ(app_cfg_get_remote_cleanup(), c.result);
        app_cfg_destroy();
    }
    read_conf("server_name srv\nremote_cleanup_min_days 15\n");
    std::string ignored;
    validate(&ignored);
    EXPECT_EQ(app_cfg_get_remote_cleanup(), 0);
}

TEST_F(AppCfgTest, PostgreSQLValueRules) {
    const std::string user127(127, 'u'), user128(128, 'u');
    struct Case {
        std::string line;
        const char *warned;  // the value in the warning, nullptr when accepted
    } cases[] = {
        {"pgsql_port 65535", nullptr},     {"pgsql_port 1", nullptr},
        {"pgsql_port 0", "0"},             {"pgsql_port 65536", "65536"},
        {"pgsql_port five", "five"},       {"pgsql_user " + user127, nullptr},
        {"pgsql_user " + user128, nullptr /* checked below */},
        {"pgsql_hostaddr 127.0.0.1", nullptr}, {"pgsql_hostaddr 1.2.3.256", "1.2.3.256"},
        {"pgsql_hostaddr localhost", "localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::string out = read_conf(c.line + "\n");
        if (c.line == "pgsql_user " + user128) {
            EXPECT_STREQ(app_cfg_get_pgcfg()->user, "");
            EXPECT_NE(out.find("Invalid parameter 'pgsql_user' (value '" + user128 + "')"), std::string::npos);
        } else if (c.warned == nullptr) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find("(value '" + std::string(c.warned) + "')"), std::string::npos) << out;
        }
        app_cfg_destroy();
    }
    read_conf("pgsql_user " + user127 + "\n");
    EXPECT_EQ(std::string(app_cfg_get_pgcfg()->user), user127);
}

TEST_F(AppCfgTest, AddressesAreStoredInTheirNormalForm) {
    // inet_aton takes forms longer than the 15 characters of the field: they are written back
    // as dotted quads instead of being cut.
    struct Case {
        const char *given, *stored;
    } cases[] = {
        {"127.000.000.001", "127.0.0.1"}, {"0x7f.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},      {"10.0.0.5", "10.0.0.5"},
        {"167772165", "10.0.0.5"},        {"255.255.255.255", "255.255.255.255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(read_conf(std::string("pgsql_hostaddr ") + c.given + "\n"), "");
        EXPECT_STREQ(app_cfg_get_pgcfg()->host, c.stored);
        app_cfg_destroy();
    }
}

TEST_F(AppCfgTest, CommandLinePostgreSQLSettingsSilenceTheFileKeys) {
    std::string out = read_conf("pgsql_hostaddr 1.2.3.4\npgsql_hostaddr bad\npgsql_port 0\npgsql_port 5\n"
                                "pgsql_user u\npgsql_pass p\npgsql_dbname d\npgsql_dbname e\n"
                                "pgsql_port\nserver_name srv\n",
                                1);
    const pgsql_conf *pg = app_cfg_get_pgcfg();
    EXPECT_STREQ(pg->host, "");
    EXPECT_EQ(pg->port, 0u);
    EXPECT_STREQ(pg->user, "");
    EXPECT_EQ(pg->pass, nullptr);
    EXPECT_EQ(pg->dbname, nullptr);
    EXPECT_STREQ(app_cfg_get_id(), "srv");
    // Only the key without a value is reported: that check comes before the key is looked at.
    EXPECT_NE(out.find(warning(9, "Invalid parameter 'pgsql_port'")), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(AppCfgTest, UnknownKeysAreReportedAndReadingGoesOn) {
    std::string out = read_conf("colour blue\nserver_name srv\n");
    EXPECT_NE(out.find(warning(1, "Invalid parameter 'colour'")), std::string::npos) << out;
    EXPECT_STREQ(app_cfg_get_id(), "srv");
}

TEST_F(AppCfgTest, PasswordInAFileOthersCanReadDrawsAWarning) {
    struct Case {
        const char *content;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"pgsql_pass secret\n", 0600, false}, {"pgsql_pass secret\n", 0640, true},
        {"pgsql_pass secret\n", 0604, true},  {"server_name srv\n", 0644, false},
        {"pgsql_pass\n", 0644, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.content) + std::to_string(c.mode));
        harness::write_file(conf, c.content);
        chmod(conf.c_str(), c.mode);
        size_t before = log().size();
        ASSERT_EQ(app_cfg_read(conf.c_str(), 0), 0);
        std::string out = log().substr(before);
        EXPECT_EQ(out.find("holds 'pgsql_pass' and is readable by group or others") != std::string::npos, c.warned)
            << out;
        EXPECT_EQ(out.find("secret"), std::string::npos);
        app_cfg_destroy();
    }
}

TEST_F(AppCfgTest, FilesThatCannotBeReadFail) {
    std::string missing = dir / "missing.conf";
    EXPECT_EQ(app_cfg_read(missing.c_str(), 0), -1);
    EXPECT_NE(log().find("[errno 2: No such file or directory] Couldn't open configuration file '" + missing + "'"),
              std::string::npos);
    std::string subdir = dir / "sub";
    mkdir(subdir.c_str(), 0755);
    EXPECT_EQ(app_cfg_read(subdir.c_str(), 0), -1);
    EXPECT_NE(log().find("[errno 21: Is a directory] Couldn't process configuration file '" + subdir + "'"),
              std::string::npos)
        << log();
}

TEST_F(AppCfgTest, NullPathIsABrokenPrecondition) {
    EXPECT_EXIT(app_cfg_read(nullptr, 0), ::testing::ExitedWithCode(1), "");
}

TEST_F(AppCfgTest, EachToolMustBeAnExecutableFile) {
    std::string plain = dir / "not-executable";
    harness::write_file(plain, "data");
    chmod(plain.c_str(), 0644);
    for (size_t bad = 0; bad < 12; bad++) {
        SCOPED_TRACE(tool_names[bad]);
        std::string content = "server_name srv\nsqlite_db /db\n";
        for (size_t i = 0; i < 12; i++)
            if (i != bad)
                content += std::string(tool_names[i]) + " " + tool + "\n";
        std::string broken = bad % 2 ? plain : dir / "absent";
        content += std::string(tool_names[bad]) + " " + broken + "\n";
        read_conf(content);
        std::string out;
        EXPECT_EQ(validate(&out), 0);
        EXPECT_NE(out.find("] '" + std::string(tool_names[bad]) + "' program (" + broken +
                           ") does not exist, or cannot be used!\n"),
                  std::string::npos)
            << out;
        app_cfg_destroy();
    }
}

TEST_F(AppCfgTest, ToolsWithoutAKeyGetTheirDefaultUpToTheFirstFailure) {
    // Every key missing: bash's default exists on this system, and the first default that
    // does not exist stops the check; later tools get no default at all.
    read_conf("server_name srv\nsqlite_db /db\n");
    std::string out;
    EXPECT_EQ(validate(&out), 0);
    EXPECT_STREQ(app_cfg_get_bash_path(), "/usr/bin/bash");
    size_t failed = 0;
    while (failed < 12 && access((std::string("/usr/bin/") + tool_names[failed]).c_str(), X_OK) == 0)
        failed++;
    if (failed < 12) {
        EXPECT_NE(out.find(std::string("'") + tool_names[failed] + "' program (/usr/bin/" + tool_names[failed] + ")"),
                  std::string::npos)
            << out;
        for (size_t i = failed + 1; i < 12; i++)
            EXPECT_EQ(tool_getters[i](), nullptr) << tool_names[i];
    }
    for (size_t i = 0; i < failed && i < 12; i++)
        EXPECT_STREQ(tool_getters[i](), (std::string("/usr/bin/") + tool_names[i]).c_str());
}

TEST_F(AppCfgTest, SqliteDatabaseMustBeSet) {
    read_conf("server_name srv\n" + tools_lines());
    std::string out;
    EXPECT_EQ(validate(&out), 0);
    EXPECT_NE(out.find("] Path to SQLite database is not set!\n"), std::string::npos) << out;
}

TEST_F(AppCfgTest, PostgreSQLSettingsMustOpenATestConnection) {
    // A loopback port that nothing listens on: the connection is refused at once.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(getsockname(fd, (struct sockaddr *)&addr, &len), 0);
    close(fd);
    struct Case {
        std::string lines, cause;
    } cases[] = {
        {"", "Database name is not set"},
        {"pgsql_dbname db\npgsql_hostaddr 127.0.0.1\npgsql_port " + std::to_string(ntohs(addr.sin_port)) + "\n",
         "Couldn't connect to the database 'db' at 127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        read_conf("server_name srv\nsqlite_db /db\n" + tools_lines() + c.lines);
        std::string out;
        EXPECT_EQ(validate(&out), 0);
        EXPECT_NE(out.find(c.cause), std::string::npos) << out;
        EXPECT_NE(out.find("] Invalid PostgreSQL configuration provided!\n"), std::string::npos) << out;
        app_cfg_destroy();
    }
}

/* ---- restart ---- */

/* Starts the PostgreSQL log on db through a proxy, makes the server fall silent while a row is
 * being written, shuts the logger down (which leaves the log's thread inside that statement),
 * registers an exit handler that would end the process with status 42, then restarts as
 * `program`. */
[[noreturn]] void restart_past_a_silent_log(const harness::PgConf &db, const char *program) {
    harness::TcpProxy proxy{(int)db.get()->port};
    harness::PgConf conf = db;
    conf.set_port((unsigned)proxy.port());
    log_init(INFO);
    log_set_stderr(0);
    log_enable_pgsql(conf, "zorv_cloud_log", "Quillo", 2);
    log_info("written");
    if (log_flush_pgsql() != 0)
        _exit(3);
    proxy.freeze();
    log_info("held");
    log_shutdown(); // returns while the insert of "held" waits for its answer
    atexit([] { _exit(42); });
    std::string prog = program;
    char *argv[] = {prog.data(), nullptr};
    app_restart(argv);
}

// A restart that cannot execute the program ends as a stop does: while the PostgreSQL log's
// thread is still inside a statement that outlived the logger's shutdown, no exit handler may
// run under it (42 would show that one did).
TEST(AppRestartDeath, FailedExecEndsAsAStopWithoutExitHandlers) {
    harness::PgDatabase db;
    EXPECT_EXIT(restart_past_a_silent_log(db.conf(), "/nonexistent/halvesta"), ::testing::ExitedWithCode(1), "");
}

} // namespace
