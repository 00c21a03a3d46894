/*
 * The daemon as a process, for end-to-end tests: a fresh PostgreSQL database with this
 * server's settings row (HTTP on 127.0.0.1 at a free port, log and temporary directories in
 * a temporary directory), a configuration file naming /bin/true for every external tool
 * (the daemon checks them but never runs them) and a local database path, and the halvesta executable started
 * with them as a child whose standard output and error go to a file. The PostgreSQL
 * settings reach it on the command line, the password attached to -W.
 *
 * Everything here throws std::runtime_error on set-up failures; a daemon still running when
 * the object goes away is killed.
 */
#ifndef HALVESTA_DAEMON_HARNESS_H
#define HALVESTA_DAEMON_HARNESS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "http_client.h"
#include "pg_harness.h"

namespace harness {

class Daemon {
public:
    explicit Daemon(const std::string &server_id = "srv-e2e");
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    const std::string &id() const { return id_; }
    PgDatabase &db() { return *db_; }
    const TempDir &dir() const { return dir_; }
    int port() const { return port_; }
    const std::string &conf_path() const { return conf_path_; }
    /* "http://127.0.0.1:<port><path>" */
    std::string url(const std::string &path) const;
    /* The settings row's log directory. */
    std::string log_dir() const { return dir_ / "log"; }

    /* The PostgreSQL port the daemon is given (a proxy's) instead of the database's own. */
    void set_pg_port(unsigned port) { pg_port_ = port; }
    /* Starts the daemon with the configuration file and the PostgreSQL options, then
     * extra_args; uid other than 0 drops to that user before the exec and runs a copy of
     * the executable that the user can reach, wherever the build tree lives. */
    void start(const std::vector<std::string> &extra_args = {}, uid_t uid = 0);
    /* Runs one more process of the daemon with the same configuration file and options (then
     * extra_args), as root, to its end (killed after 30 s): its exit status (128 + signal,
     * -1 when it had to be killed), with all it wrote to standard output and error in
     * output. The object's own process is not affected. */
    int run_another(const std::vector<std::string> &extra_args, std::string &output);
    pid_t pid() const { return pid_; }
    /* Waits until GET /status answers 200; false when the process ended or the guard time
     * passed. */
    bool wait_online();
    /* Waits for the daemon to end (killing it after 30 s): its exit status, 128 + signal,
     * or -1 when it had to be killed. */
    int wait_exit();
    /* Whether the process still runs (reaps it when it has ended). */
    bool running();
    void signal(int sig);
    /* Everything the daemon wrote to standard output and error so far. */
    std::string output() const;
    /* Times a line appears in output(). */
    size_t output_count(const std::string &needle) const;

    HttpReply get(const std::string &path) const { return http_get(url(path)); }
    HttpReply post(const std::string &path, const std::string &form = "") const;

private:
    std::string id_;
    std::unique_ptr<PgDatabase> db_;
    TempDir dir_;
    /* Holds the copy of the executable started for another user; made on first need. */
    std::unique_ptr<TempDir> exec_dir_;
    int port_ = 0;
    std::string conf_path_, out_path_;
    /* Reaps the process when it has ended: true then, with its status kept. */
    bool reap();
    /* The executable to start for `uid`: the build tree's for root, else a copy in a
     * directory everyone may enter; for another user it also fills other_env_. */
    std::string executable_for(uid_t uid);
    /* The environment of a daemon started for another user ("NAME=value" items). */
    std::vector<std::string> other_env_;
    /* The command line of a daemon process: executable, PostgreSQL options, extra_args, the
     * configuration file. */
    std::vector<std::string> command(const std::vector<std::string> &extra_args, uid_t uid);

    unsigned pg_port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace harness

#endif
