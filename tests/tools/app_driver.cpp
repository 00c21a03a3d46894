/*
 * Test driver for application start-up: runs app_init on its own command line, then appends
 * what the process looks like afterwards (configuration, working directory, umask, session,
 * standard descriptors, its own command line) as one "run" block to the file named by
 * APP_DRIVER_REPORT. Then:
 *   APP_DRIVER_INIT_TWICE=1         calls app_init a second time (a broken precondition);
 *   APP_DRIVER_RESTARTS=N (N > 0)  sets N - 1, shuts down and restarts through app_restart;
 *   APP_DRIVER_WAIT=1               waits for SIGTERM or SIGINT before shutting down;
 *   otherwise                       shuts down and exits with status 0.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "application.h"
#include "pgsql.h"

namespace {

std::string fd_target(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? std::string("closed") : std::string(buf, (size_t)n);
}

std::string own_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    for (char &c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

const char *text(const char *s) { return s == nullptr ? "(null)" : s; }

void report(const char *path) {
    if (path == nullptr)
        return;
    mode_t mask = umask(0);
    umask(mask);
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        cwd[0] = '\0';
    struct termios tty;
    int echo = tcgetattr(STDIN_FILENO, &tty) == 0 ? ((tty.c_lflag & ECHO) != 0) : -1;
    const pgsql_conf *pg = app_cfg_get_pgcfg();

    std::ostringstream out;
    out << "run\n"
        << "pid=" << getpid() << "\n"
        << "sid=" << getsid(0) << "\n"
        << "cwd=" << cwd << "\n"
        << "umask=" << std::oct << mask << std::dec << "\n"
        << "fd0=" << fd_target(0) << "\nfd1=" << fd_target(1) << "\nfd2=" << fd_target(2) << "\n"
        << "echo=" << echo << "\n"
        << "cmdline=" << own_cmdline() << "\n"
        << "conf=" << text(app_cfg_get_conf_path()) << "\n"
        << "id=" << text(app_cfg_get_id()) << "\n"
        << "sqlite=" << text(app_cfg_get_sqlite_db()) << "\n"
        << "host=" << pg->host << "\nport=" << pg->port << "\nuser=" << pg->user << "\n"
        << "pass=" << text(pg->pass) << "\ndbname=" << text(pg->dbname) << "\n"
        << "remote_cleanup=" << app_cfg_get_remote_cleanup() << "\n"
        << "bash=" << text(app_cfg_get_bash_path()) << "\n"
        << "password_env=" << text(getenv("HALVESTA_PASSWORD_FD")) << "\n"
        << "end\n";
    std::ofstream file(path, std::ios::app);
    file << out.str();
}

} // namespace

int main(int argc, char **argv) {
    app_init(argc, argv);
    report(getenv("APP_DRIVER_REPORT"));
    if (getenv("APP_DRIVER_INIT_TWICE") != nullptr)
        app_init(argc, argv);

    const char *restarts = getenv("APP_DRIVER_RESTARTS");
    if (restarts != nullptr && atoi(restarts) > 0) {
        setenv("APP_DRIVER_RESTARTS", std::to_string(atoi(restarts) - 1).c_str(), 1);
        app_shutdown();
        app_restart(argv);
    }
    if (getenv("APP_DRIVER_WAIT") != nullptr) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        int sig;
        sigwait(&set, &sig);
    }
    app_shutdown();
    return 0;
}
