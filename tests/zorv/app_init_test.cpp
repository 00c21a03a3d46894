/*
 * Application start-up as a real process: the app_driver tool runs app_init on the command
 * line given here and reports what the process looked like afterwards (see its header).
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/select.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "pg_harness.h"

namespace {

using harness::closed_port;
using harness::eventually;

const std::string driver = HALVESTA_BINARY_DIR "/tests/app_driver";
const char *const tool_names[] = {"bash", "cat",  "find", "grep",   "gzip",  "mawk",
                                  "mergecap", "sort", "tar", "tshark", "xargs", "zip"};

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

/* One "run" block of the driver's report. */
using Report = std::map<std::string, std::string>;

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/* Waits for a child; kills it when it does not end within the guard time. */
int wait_child(pid_t pid) {
    int status = 0;
    bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "process " << pid << " did not end";
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* True once the process is gone (or a zombie nobody reaps). */
bool process_gone(pid_t pid) {
    std::string stat;
    try {
        stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return true;
    }
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

class AppInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness::write_file(tool, "#!/bin/sh\n");
        chmod(tool.c_str(), 0755);
    }

    void TearDown() override {
        // Daemons are not our children: end every one the driver reported, even on failure.
        for (const Report &r : reports()) {
            pid_t pid = (pid_t)std::stol(r.at("pid"));
            if (pid > 1 && pid != getpid() && !process_gone(pid)) {
                kill(pid, SIGKILL);
                eventually([&] { return process_gone(pid); });
            }
        }
    }

    /* A configuration file that passes validation once the PostgreSQL settings come from the
     * command line (the file cannot hold the test password: values end at a blank). */
    std::string valid_conf(const std::string &extra = "") {
        std::string s = "server_name srv-1\nsqlite_db " + (dir / "index.db") + "\n";
        for (const char *name : tool_names)
            s += std::string(name) + " " + tool + "\n";
        return s + extra;
    }
    /* The test database's settings; the database is made on first use. */
    const pgsql_conf *pg() {
        if (!db)
            db = std::make_unique<harness::PgDatabase>();
        return db->conf().get();
    }
    std::string password() { return pg()->pass; }
    /* Options for the test database with the password in the given form ("-W" alone asks
     * for the prompt), then extra. */
    std::vector<std::string> pg_args(const std::string &password_form, std::initializer_list<std::string> extra = {}) {
        std::vector<std::string> args{"-H", pg()->host, "-P", std::to_string(pg()->port), "-U", pg()->user,
                                      "-D", pg()->dbname, password_form};
        args.insert(args.end(), extra);
        return args;
    }
    /* Arguments of a start that passes every check: the test database, then extra. */
    std::vector<std::string> start_args(std::initializer_list<std::string> extra) {
        return pg_args("-W" + password(), extra);
    }
    std::string write_conf(const std::string &content, const std::string &name = "halvesta.conf") {
        std::string path = dir / name;
        harness::write_file(path, content);
        chmod(path.c_str(), 0600);
        return path;
    }

    /* Runs the driver with args (argv[0] is added unless given), stdin on /dev/null. */
    Result run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               const std::string &cwd = "", const std::string &argv0 = "", mode_t mask = 022) {
        std::string out = dir / "stdout", err = dir / "stderr";
        env.emplace("APP_DRIVER_REPORT", report_path);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            exec_driver(args, env, cwd, argv0, mask);
        }
        Result r;
        r.status = wait_child(pid);
        r.out = harness::read_file(out);
        r.err = harness::read_file(err);
        return r;
    }

    /* In a child: sets up and executes the driver; never returns. */
    [[noreturn]] static void exec_driver(const std::vector<std::string> &args,
                                         const std::map<std::string, std::string> &env, const std::string &cwd,
                                         const std::string &argv0, mode_t mask) {
        umask(mask);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(99);
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<std::string> words{argv0.empty() ? driver : argv0};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(driver.c_str(), argv.data());
        _exit(98);
    }

    std::vector<Report> reports() {
        std::vector<Report> result;
        if (!exists(report_path))
            return result;
        std::string text = harness::read_file(report_path);
        Report current;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos)
                break;  // a block still being written
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            if (line == "run") {
                current.clear();
            } else if (line == "end") {
                result.push_back(current);
            } else {
                size_t eq = line.find('=');
                current[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return result;
    }
    /* Waits until the driver has reported n runs. */
    std::vector<Report> wait_reports(size_t n) {
        EXPECT_TRUE(eventually([&] { return reports().size() >= n; })) << "fewer than " << n << " reports";
        return reports();
    }

    harness::TempDir dir;
    std::string tool = dir / "tool";
    std::string report_path = dir / "report";
    std::unique_ptr<harness::PgDatabase> db;
};

/* ---- usage and version ---- */

TEST_F(AppInitTest, HelpPrintsUsageAndExitsZero) {
    Result r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Usage: app_driver [OPTIONS]... CONF\n"
              "Options:\n"
              "  -d, --daemon             Daemonize\n"
              "  -h, --help               Print this message and exit\n"
              "      --systemd            Print tty log in systemd style (use if running as systemd daemon)\n"
              "  -p, --pid-file           Pid-file location. Default: do not create Pid-file\n"
              "  -v                       Extra verbosity\n"
              "      --version            Print version and exit\n"
              "\n"
              " PostgreSQL connection settings (override parameters from .conf file)\n"
              "\n"
              "  -D, --dbname             Database name (required)\n"
              "  -H, --host               Psql host IPv4 address. Default: 127.0.0.1\n"
              "  -P, --port               Psql port. Default: 5432\n"
              "  -U, --username           Psql user. Default: postgres\n"
              "  -W  --password           Psql password. Default: none (without argument will invoke password "
              "prompt)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(reports().empty());
}

TEST_F(AppInitTest, VersionBanner) {
    Result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // "Halvesta 0.4.4\nBuild date: YYYY-MM-DD\nCommit: " and 11 hex digits, or "unknown"
    // for a build outside git.
    const std::string head = "Halvesta 0.4.4\nBuild date: ";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    std::string date = r.out.substr(head.size(), 10);
    EXPECT_EQ(date.find_first_not_of("0123456789-"), std::string::npos) << date;
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
    std::string commit_line = r.out.substr(head.size() + 10);
    ASSERT_EQ(commit_line.rfind("\nCommit: ", 0), 0u) << r.out;
    std::string commit = commit_line.substr(9);
    ASSERT_FALSE(commit.empty());
    EXPECT_EQ(commit.back(), '\n');
    commit.pop_back();
    if (commit != "unknown") {
        EXPECT_EQ(commit.size(), 11u) << commit;
        EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    }
}

TEST_F(AppInitTest, HelpAndVersionEndTheOptionsWhereTheyStand) {
    std::string pid = dir / "x.pid";
    // Options before them have taken effect, options after them are not looked at.
    EXPECT_EQ(run({"-p", pid, "-h"}).status, 0);
    EXPECT_TRUE(exists(pid));
    unlink(pid.c_str());
    EXPECT_EQ(run({"--version", "-p", pid, "-d", "-d", "--bogus"}).status, 0);
    EXPECT_FALSE(exists(pid));
    Result r = run({"-d", "-d", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

/* ---- option rules ---- */

TEST_F(AppInitTest, OptionFailures) {
    const std::string u127(127, 'u'), u128(128, 'u');
    const std::string conf = dir / "absent.conf";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-d", "--daemon", conf}, "Duplicated argument: 'daemon'"},
        {{"-p", dir / "a.pid", "--pid-file=" + (dir / "b.pid"), conf}, "Duplicated argument: 'pid-file'"},
        {{"-D", "a", "--dbname", "b", conf}, "Duplicated argument: 'dbname'"},
        {{"-H", "1.2.3.4", "--host=1.2.3.4", conf}, "Duplicated argument: 'host'"},
        {{"-P", "5432", "-P", "5432", conf}, "Duplicated argument: 'port'"},
        // The duplicate check comes before the range check.
        {{"-P", "5432", "--port", "0", conf}, "Duplicated argument: 'port'"},
        {{"-U", u127, "-U", "x", conf}, "Duplicated argument: 'username'"},
        {{"-Wa", "-Wb", conf}, "Duplicated argument: 'password'"},
        {{"-W", "--password", conf}, "Duplicated argument: 'password'"},
        {{"--password=a", "-W", conf}, "Duplicated argument: 'password'"},
        {{"-P", "0", conf}, "Invalid PostgreSQL port: '0'"},
        {{"-P", "65536", conf}, "Invalid PostgreSQL port: '65536'"},
        {{"-P", "port", conf}, "Invalid PostgreSQL port: 'port'"},
        {{"-H", "1.2.3.256", conf}, "Invalid PostgreSQL IP address: '1.2.3.256'"},
        {{"-H", "", conf}, "Invalid PostgreSQL IP address: ''"},
        {{"-U", u128, conf}, "PostgreSQL username is too long"},
        {{"-s", conf}, "Invalid argument: '?'"},
        {{conf, "-p"}, "Invalid argument: '?'"},
        {{"--bogus", conf}, "Invalid argument: '?'"},
        {{}, "Path to configuration file is required!"},
        {{"-v", "-d"}, "Path to configuration file is required!"},
        {{"-p", dir / "no/such/dir/x.pid", conf}, "Couldn't create Pid-file '" + (dir / "no/such/dir/x.pid") + "'"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a.substr(0, 20) + " ";
        SCOPED_TRACE(joined);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ERROR\x1b[0m: Application ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("] " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(reports().empty());
    }
}

TEST_F(AppInitTest, GetoptPrintsItsOwnDiagnosticFirst) {
    Result r = run({"-s", "x.conf"});
    EXPECT_EQ(r.status, 1);
    size_t diag = r.err.find("invalid option -- 's'");
    EXPECT_NE(diag, std::string::npos) << r.err;
    EXPECT_LT(diag, r.err.find("Invalid argument: '?'"));
}

TEST_F(AppInitTest, BoundaryValuesAreAccepted) {
    // Accepted options lead on to the configuration file, which is missing here.
    const std::string conf = dir / "absent.conf";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-P", "65535", conf}, {"-P", "1", conf}, {"-U", std::string(127, 'u'), conf},
          {"-H", "127.000.000.001", conf}, {"--dbname=", "-D", "db", conf}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Couldn't open configuration file '" + conf + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Duplicated"), std::string::npos) << r.err;
    }
}

TEST_F(AppInitTest, PasswordPromptRules) {
    std::string conf = write_conf(valid_conf());
    // -W takes no separate value: the word after it is the configuration file, so a prompt
    // is asked for (standard input is no terminal here, so it fails) and the real file
    // is one operand too many.
    Result r = run({"-W", "secret", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("] Too many arguments provided. Ignoring\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] Couldn't read password for PostgreSQL connection\n"), std::string::npos) << r.err;
    // An empty attached value sets nothing, so a later -W is no duplicate.
    r = run({"--password=", "-W", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Duplicated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Couldn't read password for PostgreSQL connection"), std::string::npos) << r.err;
}

TEST_F(AppInitTest, TooManyOperandsUsesTheFirst) {
    std::string first = dir / "first.conf", second = write_conf(valid_conf(), "second.conf");
    Result r = run({first, second});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("WARNING\x1b[0m: Application"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Too many arguments provided. Ignoring"), std::string::npos);
    EXPECT_NE(r.err.find("Couldn't open configuration file '" + first + "'"), std::string::npos);
}

TEST_F(AppInitTest, VerbosityAndSystemdStyle) {
    std::string conf = dir / "absent.conf";
    Result quiet = run({conf});
    EXPECT_EQ(quiet.err.find("Using configuration file"), std::string::npos) << quiet.err;
    Result verbose = run({"-v", conf});
    EXPECT_NE(verbose.err.find("DEBUG: Application (app_init() src/zorv/application.cpp:"), std::string::npos);
    EXPECT_NE(verbose.err.find("Using configuration file: '" + conf + "'"), std::string::npos) << verbose.err;

    Result systemd = run({"--systemd", "--systemd", conf});
    EXPECT_EQ(systemd.status, 1);
    EXPECT_EQ(systemd.err.rfind("<3>ERROR: Application (app_cfg_read() src/zorv/application.cpp:", 0), 0u)
        << systemd.err;
}

TEST_F(AppInitTest, VerbosityIsCappedAtTwoLevels) {
    std::string conf = write_conf(valid_conf());
    std::string pid = dir / "x.pid";
    Result one = run(start_args({"-v", "-p", pid, conf}));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err.find("Writing pid-file"), std::string::npos) << one.err;
    Result five = run(start_args({"-vvvvv", "-p", pid, conf}));
    EXPECT_EQ(five.status, 0) << five.err;
    EXPECT_NE(five.err.find("Writing pid-file at '" + pid + "'"), std::string::npos) << five.err;
}

/* ---- a successful start ---- */

TEST_F(AppInitTest, StartsWithTheFileAndTheCommandLine) {
    // A key without value is only a warning; the file's other settings all count.
    std::string conf = write_conf(valid_conf("sqlite_db\nenable_remote_cleanup yes\n"));
    Result r = run(start_args({conf}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Invalid parameter 'sqlite_db'"), std::string::npos) << r.err;
    std::vector<Report> runs = reports();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["id"], "srv-1");
    EXPECT_EQ(runs[0]["conf"], conf);
    EXPECT_EQ(runs[0]["sqlite"], dir / "index.db");
    EXPECT_EQ(runs[0]["bash"], tool);
    EXPECT_EQ(runs[0]["remote_cleanup"], "180");
    EXPECT_EQ(runs[0]["dbname"], pg()->dbname);
    EXPECT_EQ(runs[0]["user"], pg()->user);
    EXPECT_EQ(runs[0]["port"], std::to_string(pg()->port));
    EXPECT_EQ(runs[0]["pass"], password());
}

TEST_F(AppInitTest, SecondInitIsABrokenPrecondition) {
    std::string conf = write_conf(valid_conf());
    Result r = run(start_args({conf}), {{"APP_DRIVER_INIT_TWICE", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("PANIC\x1b[0m: Application (app_init() src/zorv/application.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] Assertion (!initialized) failed!\n"), std::string::npos) << r.err;
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(AppInitTest, FileSettingsReachTheTestConnection) {
    // The file cannot hold the test password (it has a blank), so a wrong one shows that
    // the server was reached with the file's address, port, user and database.
    std::string conf = write_conf(valid_conf("pgsql_hostaddr " + std::string(pg()->host) + "\npgsql_port " +
                                             std::to_string(pg()->port) + "\npgsql_user " + pg()->user +
                                             "\npgsql_dbname " + pg()->dbname + "\npgsql_pass wrong\n"));
    Result r = run({conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("password authentication failed for user \"" + std::string(pg()->user) + "\""),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("] Invalid PostgreSQL configuration provided!\n"), std::string::npos) << r.err;
}

TEST_F(AppInitTest, ValidationFailureEndsStartUp) {
    std::string conf = write_conf("server_name x\nbash " + (dir / "absent") + "\n");
    Result r = run(start_args({"-d", "-p", dir / "x.pid", conf}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("] 'bash' program (" + (dir / "absent") + ") does not exist, or cannot be used!\n"),
              std::string::npos)
        << r.err;
    // The pid file was created while the options were read, and stays empty.
    EXPECT_EQ(harness::read_file(dir / "x.pid"), "");
    EXPECT_TRUE(reports().empty());
}

TEST_F(AppInitTest, CommandLinePostgreSQLSettingsOverrideTheFile) {
    // Any PostgreSQL option makes every pgsql_ key of the file ignored: with only -W, the
    // database named by the file is gone and the settings are invalid.
    std::string conf = write_conf(valid_conf("pgsql_hostaddr " + std::string(pg()->host) + "\npgsql_port " +
                                             std::to_string(pg()->port) + "\npgsql_user " + pg()->user +
                                             "\npgsql_dbname " + pg()->dbname + "\n"));
    Result r = run({"-W" + password(), conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Database name is not set"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] Invalid PostgreSQL configuration provided!\n"), std::string::npos) << r.err;

    conf = write_conf(valid_conf("pgsql_dbname nosuchdb\npgsql_port 1\npgsql_pass wrong\n"));
    r = run(start_args({conf}));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["dbname"], pg()->dbname);
    EXPECT_EQ(reports()[0]["port"], std::to_string(pg()->port));
    EXPECT_EQ(reports()[0]["pass"], password());
}

TEST_F(AppInitTest, PasswordOptionIsWipedFromTheCommandLine) {
    std::string conf = write_conf(valid_conf());
    for (std::string form : {"-vW" + password(), "--password=" + password(), "--pass=" + password()}) {
        SCOPED_TRACE(form);
        unlink(report_path.c_str());
        Result r = run(pg_args(form, {conf}));
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0]["pass"], password());
        EXPECT_EQ(reports()[0]["cmdline"].find(password()), std::string::npos)
            << reports()[0]["cmdline"];
    }
}

/* ---- pid file ---- */

TEST_F(AppInitTest, PidFileHoldsThePidWithoutNewline) {
    std::string conf = write_conf(valid_conf());
    std::string pid = dir / "x.pid";
    harness::write_file(pid, "an older and much longer content\n");
    Result r = run(start_args({"-p", "x.pid", conf}), {}, dir.path(), "", 0);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(harness::read_file(pid), reports()[0]["pid"]);

    // Created 0644 whatever the umask.
    std::string fresh = dir / "fresh.pid";
    r = run(start_args({"--pid-file", fresh, conf}), {}, "", "", 0);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(AppInitTest, PidFileRefusesSymlinksAndSpecialFiles) {
    std::string conf = write_conf(valid_conf());
    std::string target = dir / "target", link = dir / "link.pid", fifo = dir / "fifo.pid";
    harness::write_file(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &path : {link, fifo}) {
        SCOPED_TRACE(path);
        Result r = run({"-p", path, conf});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("] Couldn't create Pid-file '" + path + "'"), std::string::npos) << r.err;
    }
    EXPECT_EQ(harness::read_file(target), "precious");
}

/* ---- daemon mode ---- */

TEST_F(AppInitTest, DaemonModeDetachesAfterTheChecks) {
    std::string conf = write_conf(valid_conf());
    std::string pid = dir / "d.pid";
    Result r = run(start_args({"-d", "-p", pid, conf}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Report> runs = wait_reports(1);
    ASSERT_EQ(runs.size(), 1u);
    Report &d = runs[0];
    EXPECT_TRUE(eventually([&] { return harness::read_file(pid) == d["pid"]; })) << harness::read_file(pid);
    EXPECT_EQ(d["cwd"], "/");
    EXPECT_EQ(d["umask"], "22");
    EXPECT_EQ(d["fd0"], "/dev/null");
    EXPECT_EQ(d["fd1"], "/dev/null");
    EXPECT_EQ(d["fd2"], "/dev/null");
    // Its own session, of which it is not the leader: it can never get a terminal back.
    EXPECT_NE(d["sid"], std::to_string(getsid(0)));
    EXPECT_NE(d["sid"], d["pid"]);
}

TEST_F(AppInitTest, DaemonModeErrorsReachTheLauncher) {
    std::string conf = write_conf(valid_conf());
    Result r = run({"-d", "-H", "127.0.0.1", "-P", std::to_string(closed_port()), "-D", "x", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Couldn't connect to the database"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] Invalid PostgreSQL configuration provided!\n"), std::string::npos) << r.err;
    EXPECT_TRUE(reports().empty());
}

/* ---- password prompt on a terminal ---- */

class PromptTest : public AppInitTest {
protected:
    /* Runs the driver on a pseudo-terminal, answering the prompt with `typed`. */
    Result run_on_pty(const std::vector<std::string> &args, const std::string &typed,
                      std::map<std::string, std::string> env = {}, std::function<void()> at_prompt = nullptr) {
        env.emplace("APP_DRIVER_REPORT", report_path);
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0)
            exec_driver(args, env, "", "", 022);
        // Our own hold on the terminal keeps its settings readable after the driver ends.
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        Result r;
        std::string seen;
        bool prompted = eventually([&] {
            read_some(master, &seen);
            return seen.find("Password: ") != std::string::npos;
        });
        EXPECT_TRUE(prompted) << seen;
        if (prompted && at_prompt)
            at_prompt();
        if (prompted) {
            EXPECT_EQ(write(master, typed.data(), typed.size()), (ssize_t)typed.size());
        }
        int status = 0;
        bool ended = eventually([&] {
            read_some(master, &seen);
            return waitpid(pid, &status, WNOHANG) == pid;
        });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "driver did not end: " << seen;
        }
        read_some(master, &seen);
        struct termios tty;
        echo_after = tcgetattr(slave, &tty) == 0 && (tty.c_lflag & ECHO) != 0;
        close(slave);
        close(master);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = seen;
        return r;
    }
    /* Appends what can be read now; false at end of the terminal. */
    static bool read_some(int fd, std::string *out) {
        char buf[4096];
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv = {0, 0};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
            return true;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        out->append(buf, (size_t)n);
        return true;
    }

    bool echo_after = false;
};

TEST_F(PromptTest, PromptReadsWithoutEchoAndRestoresIt) {
    std::string conf = write_conf(valid_conf());
    Result r = run_on_pty(pg_args("-W", {conf}), password() + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Password: "), std::string::npos);
    EXPECT_EQ(r.out.find(password()), std::string::npos) << "echoed: " << r.out;
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["pass"], password());  // without the newline
    EXPECT_EQ(reports()[0]["echo"], "1");
    EXPECT_TRUE(echo_after);
}

TEST_F(PromptTest, EmptyAnswerOrEndOfInputIsRefusedWithEchoRestored) {
    std::string conf = write_conf(valid_conf());
    for (std::string typed : {std::string("\n"), std::string("\x04")}) {
        SCOPED_TRACE((int)typed[0]);
        Result r = run_on_pty(pg_args("-W", {conf}), typed);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Couldn't read password for PostgreSQL connection"), std::string::npos) << r.out;
        EXPECT_TRUE(echo_after);
        EXPECT_TRUE(reports().empty());
    }
}

TEST_F(PromptTest, InterruptAtThePromptRestoresEcho) {
    std::string conf = write_conf(valid_conf());
    Result r = run_on_pty(pg_args("-W", {conf}), "\x03");  // ^C: SIGINT
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_TRUE(echo_after);
}

TEST_F(PromptTest, PidFileThatCannotBeWrittenLaterIsReportedAndStartUpGoesOn) {
    // The prompt comes after the pid file was created and before it is written: swapping
    // it for a symbolic link meanwhile makes the write fail, which is only reported.
    std::string conf = write_conf(valid_conf());
    std::string pid = dir / "x.pid", target = dir / "target";
    harness::write_file(target, "precious");
    Result r = run_on_pty(pg_args("-W", {"-p", pid, conf}), password() + "\n", {}, [&] {
        ASSERT_EQ(unlink(pid.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), pid.c_str()), 0);
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("] Couldn't create Pid-file at '" + pid + "'!"), std::string::npos) << r.out;
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(harness::read_file(target), "precious");
}

/* ---- restart ---- */

TEST_F(AppInitTest, RestartKeepsThePidAndTheArguments) {
    std::string conf = write_conf(valid_conf());
    Result r = run(start_args({"-p", "x.pid", "halvesta.conf"}), {{"APP_DRIVER_RESTARTS", "1"}}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Report> runs = reports();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["pid"], runs[1]["pid"]);
    EXPECT_EQ(runs[1]["conf"], conf);
    EXPECT_EQ(runs[1]["id"], "srv-1");
    EXPECT_EQ(runs[1]["pass"], password());
    EXPECT_EQ(harness::read_file(dir / "x.pid"), runs[1]["pid"]);
}

TEST_F(AppInitTest, DaemonStartedWithRelativePathsRestarts) {
    // ./bin/halvesta -d -p run/x.pid conf/x.conf, started from its own directory: after
    // daemon mode the working directory is "/", where none of those paths mean anything.
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    ASSERT_EQ(symlink(driver.c_str(), (dir / "bin/halvesta").c_str()), 0);
    write_conf(valid_conf(), "conf/x.conf");
    Result r = run(start_args({"-d", "-p", "run/x.pid", "conf/x.conf"}),
                   {{"APP_DRIVER_RESTARTS", "1"}, {"APP_DRIVER_WAIT", "1"}}, dir.path(), "./bin/halvesta");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Report> runs = wait_reports(2);
    ASSERT_EQ(runs.size(), 2u);
    // The new image goes through daemon mode again, so the service's pid changes.
    EXPECT_NE(runs[0]["pid"], runs[1]["pid"]);
    EXPECT_EQ(runs[1]["cwd"], "/");
    EXPECT_EQ(runs[1]["conf"], dir / "conf/x.conf");
    EXPECT_TRUE(eventually([&] { return harness::read_file(dir / "run/x.pid") == runs[1]["pid"]; }));
    for (Report &run : runs) {
        EXPECT_EQ(run["pass"], password());
        EXPECT_EQ(run["cmdline"].find(password()), std::string::npos) << run["cmdline"];
        EXPECT_EQ(run["password_env"], "(null)");
    }
    pid_t pid = (pid_t)std::stol(runs[1]["pid"]);
    kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(PromptTest, RestartAfterAPromptDoesNotPromptAgain) {
    std::string conf = write_conf(valid_conf());
    Result r = run_on_pty(pg_args("-W", {"-d", conf}), password() + "\n", {{"APP_DRIVER_RESTARTS", "1"}});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Report> runs = wait_reports(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1]["fd0"], "/dev/null");
    EXPECT_EQ(runs[1]["pass"], password());
}

} // namespace
