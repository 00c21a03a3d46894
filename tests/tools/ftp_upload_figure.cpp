// Prints the time of a verified FTP upload (ftp_store_upload) of one file to the test vsftpd
// beside `curl -T` of the same file to the same server, best of a few runs each.
// Usage: ftp_upload_figure [megabytes (100)] [runs (3)]; the services must be running.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "curl.h"
#include "daemon.h"
#include "ftp_harness.h"
#include "harness.h"
#include "log.h"
#include "pg_harness.h"
#include "pgsql.h"

extern char **environ;

namespace {

double best_of(int runs, const std::function<bool()> &run) {
    double best = 1e300;
    for (int i = 0; i < runs; i++) {
        auto start = std::chrono::steady_clock::now();
        if (!run()) {
            fprintf(stderr, "run %d failed\n", i);
            exit(1);
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

bool run_curl(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv) {
    long mb = argc > 1 ? atol(argv[1]) : 100;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    log_init(ERROR);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    daemon_init();
    harness::StoreServers::require_running();

    harness::TempDir tmp;
    std::string file = tmp / "payload.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        unsigned seed = 12345;
        for (long i = 0; i < mb; i++) {
            for (char &c : block)
                c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    harness::PgDatabase db;
    harness::StoreArea area;
    harness::insert_storage(db, false, "figure", harness::ftp_columns(area.name()));
    PQconn *conn = pgsql_connect(db.conf());
    harness::FtpStore store(ftp_store_init(conn, "figure"));
    pgsql_close(conn);
    if (!store) {
        fprintf(stderr, "storage settings not read\n");
        return 1;
    }

    double driver = best_of(runs, [&] { return ftp_store_upload(store.get(), file.c_str(), "sw1/2020/01/05.tar.gz") == 0; });
    std::string url = "ftp://127.0.0.1:" + std::to_string(harness::StoreServers::ftp_port()) + "/" + area.name() + "/curl.bin";
    std::string login = harness::StoreServers::user() + ":" + harness::StoreServers::password();
    double reference = best_of(runs, [&] { return run_curl({"curl", "-sS", "-u", login, "-T", file, url}); });
    printf("%ld MB, best of %d: verified upload %.3f s, curl -T %.3f s, ratio %.2f\n", mb, runs, driver, reference,
           driver / reference);
    return 0;
}
