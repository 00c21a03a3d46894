/*
 * The daemon as a process: started as root with a configuration file and a PostgreSQL
 * database, it answers GET /status, reloads its settings on SIGHUP, stops cleanly with
 * status 0 on SIGTERM, SIGINT or an HTTP shutdown, re-executes itself on an HTTP restart
 * request, and refuses to run beside another process on the same local database.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

#include "daemon_harness.h"

namespace {

using harness::Daemon;
using harness::eventually;

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/* The pids of the children of pid that have ended but were never reaped. */
std::vector<std::string> zombie_children(pid_t pid) {
    std::vector<std::string> out;
    for (const std::string &entry : files_in("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in("/proc/" + entry + "/stat");
        std::string line;
        if (!std::getline(in, line))
            continue;
        // "pid (comm) state ppid ...": the command may hold blanks, its ')' is the last one.
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid && state == 'Z')
            out.push_back(entry);
    }
    return out;
}

TEST(Daemon, RefusesToRunWithoutRoot) {
    Daemon d;
    std::string pid_file = d.dir() / "halvesta.pid";
    d.start({"-p", pid_file}, 65534);
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.output(), "Root permissions required!\n");
    EXPECT_NE(access(pid_file.c_str(), F_OK), 0);
    EXPECT_NE(access(d.log_dir().c_str(), F_OK), 0);
}

TEST(Daemon, AnswersStatusAndStopsCleanlyOnSigtermOrSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Daemon d;
        d.start();
        ASSERT_TRUE(d.wait_online()) << d.output();

        harness::HttpReply status = d.get("/status");
        EXPECT_EQ(status.status, 200);
        EXPECT_NE(status.body.find("\"" + d.id() + "\""), std::string::npos) << status.body;
        // The status exchange has posted this server's row with its control address.
        auto rows = d.db().query("SELECT server_ip, server_port FROM zorv_cloud_status WHERE server_name = $1 AND "
                                 "instance = 'quillo'",
                                 {d.id()});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], std::string("127.0.0.1"));
        EXPECT_EQ(rows[0][1], std::to_string(d.port()));
        // A log file named by its local start time in the settings' log directory.
        std::vector<std::string> logs = files_in(d.log_dir());
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(ends_with(logs[0], "-zorv_cloud_quillo.log")) << logs[0];

        d.signal(sig);
        EXPECT_EQ(d.wait_exit(), 0) << d.output();
        EXPECT_NE(d.output().find("Terminating..."), std::string::npos);
        EXPECT_EQ(d.output().find("Restarting daemon"), std::string::npos);
    }
}

TEST(Daemon, PostsItselfOnlineAsSoonAsItsServerListens) {
    Daemon d;
    time_t started = time(nullptr);
    d.start();
    ASSERT_TRUE(d.wait_online()) << d.output();
    std::vector<harness::PgRow> rows;
    ASSERT_TRUE(eventually([&] {
        rows = d.db().query("SELECT extract(epoch FROM upd_time)::bigint FROM zorv_cloud_status WHERE server_name = "
                            "$1 AND instance = 'quillo' AND is_online",
                            {d.id()});
        return rows.size() == 1;
    })) << d.output();
    // Posted online by the start-up itself, not by the regular post 30 seconds later.
    EXPECT_LT(std::stol(*rows[0][0]) - started, 30);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.output();
}

TEST(Daemon, SighupBeforeItsHandlerIsInstalledIsHeldThenReloads) {
    Daemon d;
    // The configuration file as a FIFO holds the daemon inside its start-up, before any
    // handler exists, until the test has sent SIGHUP and writes the file.
    std::string content = harness::read_file(d.conf_path());
    ASSERT_EQ(unlink(d.conf_path().c_str()), 0);
    ASSERT_EQ(mkfifo(d.conf_path().c_str(), 0600), 0);
    d.start();
    int fd = open(d.conf_path().c_str(), O_WRONLY); // returns once the daemon opened it
    ASSERT_GE(fd, 0);
    d.signal(SIGHUP);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    ASSERT_TRUE(d.wait_online()) << d.output();
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.output();
}

TEST(Daemon, SighupReloadsTheSettings) {
    Daemon d;
    d.start();
    ASSERT_TRUE(d.wait_online()) << d.output();

    // A new port in the settings row: after SIGHUP the HTTP server listens there.
    int moved = harness::free_tcp_port();
    d.db().exec("UPDATE zorv_cloud_quillo_cfg SET server_port = $2::int WHERE server_name = $1",
                {d.id(), std::to_string(moved)});
    std::string moved_url = "http://127.0.0.1:" + std::to_string(moved) + "/status";
    d.signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return harness::http_get(moved_url).status == 200; })) << d.output();
    EXPECT_NE(d.get("/status").code, CURLE_OK);

    // Several SIGHUPs in a row leave a working daemon behind.
    for (int i = 0; i < 5; i++)
        d.signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return harness::http_get(moved_url).status == 200; }));
    EXPECT_TRUE(d.running());

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.output();
}

TEST(Daemon, HttpRestartReExecutesAndHttpShutdownStops) {
    Daemon d;
    d.start();
    ASSERT_TRUE(d.wait_online()) << d.output();
    ASSERT_EQ(d.output_count("Database re-indexed"), 1u);

    harness::HttpReply reply = d.post("/" + d.id() + "/restart");
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The same process (the pid stays) runs the program anew; reloads asked for all along the
    // way, through the exec and the new image's start-up, never end it.
    EXPECT_TRUE(eventually([&] {
        if (d.running())
            d.signal(SIGHUP);
        return d.output_count("Database re-indexed") == 2 || !d.running();
    })) << d.output();
    EXPECT_EQ(d.output_count("Database re-indexed"), 2u) << d.output();
    EXPECT_EQ(d.output_count("Restarting daemon"), 1u);
    EXPECT_TRUE(d.running());
    ASSERT_TRUE(d.wait_online()) << d.output();
    // The restart leaves no unreaped child behind.
    EXPECT_EQ(zombie_children(d.pid()), std::vector<std::string>{});

    reply = d.post("/" + d.id() + "/shutdown");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(d.wait_exit(), 0) << d.output();
    EXPECT_EQ(d.output_count("Restarting daemon"), 1u);
}

/* Whether this server's status row says it is online. */
bool posted_online(Daemon &d) {
    return d.db()
               .query("SELECT 1 FROM zorv_cloud_status WHERE server_name = $1 AND instance = 'quillo' AND is_online",
                      {d.id()})
               .size() == 1;
}

TEST(Daemon, ASecondProcessOnTheSameIndexIsRefusedBeforeItTouchesAnything) {
    Daemon d;
    const std::string pid_file = d.dir() / "halvesta.pid";
    d.start({"-p", pid_file});
    ASSERT_TRUE(d.wait_online()) << d.output();
    ASSERT_TRUE(eventually([&] { return posted_online(d); })) << d.output();
    const std::string index = d.dir() / "index.db";

    auto expect_refused = [&](const char *when) {
        SCOPED_TRACE(when);
        const std::string pid_before = harness::read_file(pid_file), index_before = harness::read_file(index);
        std::string output;
        EXPECT_EQ(d.run_another({"-p", pid_file}, output), 1) << output;
        EXPECT_NE(output.find("Another instance is already running on the local database '" + index + "'"),
                  std::string::npos)
            << output;
        // It stopped before its start-up went any further.
        EXPECT_EQ(output.find("Quillo"), std::string::npos) << output;
        EXPECT_EQ(harness::read_file(pid_file), pid_before);
        EXPECT_EQ(harness::read_file(pid_file), std::to_string(d.pid()));
        EXPECT_TRUE(harness::read_file(index) == index_before);
        EXPECT_TRUE(d.running());
        EXPECT_TRUE(posted_online(d));
        EXPECT_EQ(d.get("/status").status, 200);
    };
    expect_refused("beside the first start");

    // The lock goes through the self-restart: the new image keeps it, and works.
    ASSERT_EQ(d.post("/" + d.id() + "/restart").status, 200);
    ASSERT_TRUE(eventually([&] { return d.output_count("Database re-indexed") == 2 || !d.running(); }))
        << d.output();
    ASSERT_TRUE(d.wait_online()) << d.output();
    expect_refused("after a restart");

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.output();
    // Once the first has ended the database is free again.
    d.start({"-p", pid_file});
    EXPECT_TRUE(d.wait_online()) << d.output();
    EXPECT_EQ(harness::read_file(pid_file), std::to_string(d.pid()));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.output();
}

} // namespace
