/*
 * Benchmarks of the daemon's heavy work on the host it shares with a softswitch: indexing,
 * archive building, verified uploads, the idle daemon and the control API. Each figure is
 * printed beside the reference tool measured in the same run on the same data (find, tar,
 * zip, md5sum, curl), with their ratio: a ratio travels between machines, a time does not.
 *
 * The data is generated in temporary trees; the service's own functions run on them with the
 * test harness's local index database, PostgreSQL database and FTP area. Needs the test
 * servers (scripts/services start) and the daemon executable; bench/run sees to both.
 *
 *     halvesta_bench [--quick] [--switches N] [--days D] [--index-days D] [section...]
 *         sections: index minute switches cdr pcap ftp daemon cycle firstsend (the last two only when named)
 *         --index-days: the re-index section on D days alone (for runs side by side with
 *         another build)
 *
 * Benchmarks print; nothing here fails on a slow figure.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdr_pcap.h"
#include "daemon_harness.h"
#include "data_tree.h"
#include "ftp_harness.h"
#include "harness.h"
#include "local_db.h"
#include "log.h"
#include "pgsql.h"
#include "quillo.h"
#include "service_settings.h"
#include "storage_ftp.h"
#include "switch_tree.h"
#include "thread.h"
#include "xstring.h"

namespace {

using harness::TempDir;
using harness::utc;
using Clock = std::chrono::steady_clock;

bool quick = false;
/* The shape of the daily-cycle section: switches, and days of data (it runs D and 2D). */
int cycle_switches = 5;
int cycle_days = 30;
/* The re-index section's days, when given: D days alone. */
int index_days = 0;

// Wall time and CPU time (user and system, of this process and of the commands it ran and
// waited for) of one piece of work. CPU time is what the softswitch loses; on a busy machine it
// is also the steadier of the two.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage ru;
        getrusage(who, &ru);
        for (const struct timeval &tv : {ru.ru_utime, ru.ru_stime})
            total += static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    }
    return total;
}

Cost cost_of(const std::function<void()> &work) {
    double cpu = cpu_seconds();
    auto start = Clock::now();
    work();
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu};
}

// Runs a shell command line (the reference tools); throws when it fails.
void shell(const std::string &cmd) {
    int rc = system(cmd.c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0)
        throw std::runtime_error("command failed: " + cmd);
}

std::string shell_output(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        throw std::runtime_error("cannot run: " + cmd);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        throw std::runtime_error("command failed: " + cmd);
    return out;
}

std::string quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One line of the report: the work, its figure, the reference's figure and their ratio.
void report(const std::string &work, double value, const std::string &unit, const std::string &ref_name = "",
            double ref = 0, const std::string &extra = "") {
    char refs[128] = "-", ratio[32] = "-";
    if (!ref_name.empty()) {
        snprintf(refs, sizeof(refs), "%s %.3f", ref_name.c_str(), ref);
        snprintf(ratio, sizeof(ratio), "%.2fx", ref > 0 ? value / ref : 0.0);
    }
    printf("%-46s %10.3f %-6s %-30s %8s  %s\n", work.c_str(), value, unit.c_str(), refs, ratio, extra.c_str());
}

// A timed line: wall time against the reference's, then CPU time against the reference's.
void report(const std::string &work, const Cost &own, const std::string &ref_name, const Cost &ref,
            const std::string &extra = "") {
    char cpu[128];
    snprintf(cpu, sizeof(cpu), "cpu %.3f s vs %.3f = %.2fx%s%s", own.cpu, ref.cpu, ref.cpu > 0 ? own.cpu / ref.cpu : 0.0,
             extra.empty() ? "" : "; ", extra.c_str());
    report(work, own.wall, "s", ref_name, ref.wall, cpu);
}

void header(const char *title) {
    printf("\n== %s\n%-46s %10s %-6s %-30s %8s\n", title, "work", "figure", "unit", "reference", "ratio");
}

void write_bytes(const std::string &path, const char *data, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, len) != static_cast<ssize_t>(len) || close(fd) != 0)
        throw std::runtime_error("cannot write " + path);
}

void make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path);
}

void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            make_dir(path.substr(0, i));
}

// Minute files of one switch for whole UTC days, content given per minute, in the layouts
// the softswitch writes (CDR per hour directory, PCAP per day directory).
struct DayWriter {
    std::string cdr_dir, pcap_dir;
    std::function<std::string(time_t)> cdr_content = [](time_t t) { return harness::cdr_minute_content(t); };
    std::function<std::string(time_t)> pcap_content = [](time_t t) { return harness::pcap_minute_content(t); };

    void minutes(time_t from, time_t to, bool cdr = true, bool pcap = true, time_t step = 60) const {
        std::string made_cdr, made_pcap;
        for (time_t t = from; t < to; t += step) {
            if (cdr)
                put(harness::cdr_hour_dir(cdr_dir, t), made_cdr, harness::cdr_minute_path(cdr_dir, t), cdr_content(t));
            if (pcap)
                put(harness::pcap_day_dir(pcap_dir, t), made_pcap, harness::pcap_minute_path(pcap_dir, t),
                    pcap_content(t));
        }
    }

private:
    // Writes one file into `dir`, created unless it is the one made last.
    static void put(const std::string &dir, std::string &made, const std::string &path, const std::string &content) {
        if (dir != made)
            make_dirs(made = dir);
        write_bytes(path, content.data(), content.size());
    }
};

/* ---- realistic minute files ---------------------------------------------------------------- */

// CDR text of a busy minute: one CSV line per call, about `bytes` long.
std::string busy_cdr_minute(time_t t, size_t bytes) {
    std::mt19937 gen(static_cast<unsigned>(t));
    auto rnd = [&gen] { return static_cast<unsigned>(gen()); };
    static const char *const dispositions[] = {"ANSWERED", "NO ANSWER", "BUSY", "FAILED"};
    static const char *const codecs[] = {"PCMA", "PCMU", "G729", "opus"};
    char stamp[32];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M", &tm);
    std::string out;
    char line[512];
    while (out.size() < bytes) {
        unsigned sec = rnd() % 60, dur = rnd() % 900;
        snprintf(line, sizeof(line),
                 "%s:%02u,%08x-%04x-%04x@10.%u.%u.%u,+4930%07u,+4989%07u,10.0.%u.%u,10.1.%u.%u,%s,%s,%u,%u,"
                 "trunk-%02u,route-%u,%u\n",
                 stamp, sec, rnd(), rnd() & 0xffff,
                 rnd() & 0xffff, rnd() % 4, rnd() % 256, rnd() % 256, rnd() % 10000000, rnd() % 10000000,
                 rnd() % 8, rnd() % 256, rnd() % 8, rnd() % 256, dispositions[rnd() % 4], codecs[rnd() % 4], dur,
                 dur ? dur - rnd() % (dur + 1) / 4 : 0, rnd() % 40, rnd() % 12, rnd() % 3 ? 16 : 31);
        out += line;
    }
    return out;
}

// A capture of SIP signalling: a libpcap file of text packets, about `bytes` long.
std::string busy_pcap_minute(time_t t, size_t bytes) {
    std::mt19937 gen(static_cast<unsigned>(t) ^ 0x5a5a5a5au);
    auto rnd = [&gen] { return static_cast<unsigned>(gen()); };
    auto le32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string s;
    le32(s, 0xa1b2c3d4);
    s += std::string("\x02\x00\x04\x00", 4);
    le32(s, 0);
    le32(s, 0);
    le32(s, 65535);
    le32(s, 1);
    static const char *const methods[] = {"INVITE", "ACK", "BYE", "SIP/2.0 200 OK", "SIP/2.0 180 Ringing"};
    char sip[1024];
    while (s.size() < bytes) {
        unsigned call = rnd();
        int n = snprintf(sip, sizeof(sip),
                         "%s sip:+4989%07u@10.1.%u.%u:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.%u.%u:5060;branch=z9hG4bK%08x\r\n"
                         "From: <sip:+4930%07u@10.0.0.1>;tag=%08x\r\nTo: <sip:+4989%07u@10.1.0.1>\r\n"
                         "Call-ID: %08x-%04x@10.0.0.1\r\nCSeq: %u %s\r\nMax-Forwards: 70\r\n"
                         "User-Agent: softswitch\r\nContent-Length: 0\r\n\r\n",
                         methods[rnd() % 5], rnd() % 10000000, rnd() % 8, rnd() % 256, rnd() % 8, rnd() % 256,
                         rnd(), rnd() % 10000000, call, rnd() % 10000000, call,
                         rnd() & 0xffff, rnd() % 5 + 1, methods[rnd() % 3]);
        std::string frame(12, '\x02');
        frame += "\x08\x00";
        frame += std::string(28, '\x45');  // IP and UDP headers
        frame.append(sip, static_cast<size_t>(n));
        le32(s, static_cast<uint32_t>(t + rnd() % 60));
        le32(s, rnd() % 1000000);
        le32(s, static_cast<uint32_t>(frame.size()));
        le32(s, static_cast<uint32_t>(frame.size()));
        s += frame;
    }
    return s;
}

/* ---- sections ------------------------------------------------------------------------------ */

// Full re-index from an empty index, then again over the full index, of one switch with CDR
// and PCAP minute files for growing numbers of days, against find on the same trees.
void bench_index() {
    header("full local re-index (one switch, CDR + PCAP minute files)");
    harness::LocalDb db;
    harness::ServiceSettings settings;
    std::string cdr = db.dir() / "sw/cdr", pcap = db.dir() / "sw/pcap";
    make_dirs(cdr);
    make_dirs(pcap);
    db.add_switch("sw", cdr, pcap);
    DayWriter writer{cdr, pcap};
    const time_t last_day = utc(2026, 1, 1);
    std::vector<int> sizes = index_days > 0 ? std::vector<int>{index_days}
                             : quick        ? std::vector<int>{3, 9, 36}
                                            : std::vector<int>{30, 90, 365};
    int written = 0;
    for (int days : sizes) {
        writer.minutes(last_day - (days - 1) * 86400L, last_day - (written - 1) * 86400L);
        written = days;
        std::string find = "find " + quoted(cdr) + " " + quoted(pcap) + " -type f | wc -l";
        long files = std::stol(shell_output(find));  // also warms the cache for both
        Cost t_find = cost_of([&] { shell(find + " >/dev/null"); });

        db.exec("DELETE FROM local_files; DELETE FROM data_index;");
        auto reindex = [] {
            if (db_reindex() != 0)
                throw std::runtime_error("db_reindex failed");
        };
        Cost t_empty = cost_of(reindex);
        long rows = db.number("SELECT count(*) FROM local_files");
        Cost t_full = cost_of(reindex);
        std::string label = std::to_string(days) + " days, " + std::to_string(files) + " files";
        char extra[128];
        snprintf(extra, sizeof(extra), "%.0f files/s, %ld rows", files / t_empty.wall, rows);
        report("re-index from empty, " + label, t_empty, "find|wc", t_find, extra);
        snprintf(extra, sizeof(extra), "%.1f us/file", t_full.wall * 1e6 / files);
        report("re-index over full index, " + label, t_full, "find|wc", t_find, extra);
    }
}

// The per-minute pass for 50 switches that each hold one full day, late in the day and just
// after midnight, with the index as earlier passes left it.
void bench_minute() {
    header("per-minute pass (50 switches, one day each)");
    harness::LocalDb db;
    harness::ServiceSettings settings;
    const int switches = 50;
    const time_t day = utc(2026, 1, 1);
    const int minutes = quick ? 360 : 1440;  // quick: the day from 18:00
    for (int i = 0; i < switches; i++) {
        std::string name = "sw" + std::to_string(i);
        std::string cdr = db.dir() / (name + "/cdr"), pcap = db.dir() / (name + "/pcap");
        make_dirs(cdr);
        make_dirs(pcap);
        db.add_switch(name, cdr, pcap);
        DayWriter{cdr, pcap}.minutes(day + 86400 - minutes * 60L, day + 86400 + 120);
    }
    auto pass = [](time_t now) {
        if (db_populate(now) != 0)
            throw std::runtime_error("db_populate failed");
    };
    pass(day + 23 * 3600 + 58 * 60 + 30);
    Cost late = cost_of([&] { pass(day + 23 * 3600 + 59 * 60 + 30); });
    pass(day + 86400 + 30);
    Cost early = cost_of([&] { pass(day + 86400 + 90); });
    report("per-minute pass at 23:59", late, "pass 00:01", early);
    char cpu[64];
    snprintf(cpu, sizeof(cpu), "cpu %.3f s", early.cpu);
    report("per-minute pass at 00:01", early.wall, "s", "", 0, cpu);
}

// The per-minute pass for 10, 50 and 200 switches, each with the last 30 minutes of a day and
// the minute just past written: what a pass costs as the switches grow (every switch's trust
// check included). Median of five passes, each with its new minute file in every directory.
void bench_switches() {
    header("per-minute pass by number of switches (30 minutes of a day each, one new minute)");
    const time_t day = utc(2026, 1, 1), next = day + 86400;
    for (int switches : {10, 50, 200}) {
        harness::LocalDb db;
        harness::ServiceSettings settings;
        std::vector<DayWriter> writers;
        for (int i = 0; i < switches; i++) {
            std::string name = "sw" + std::to_string(i);
            DayWriter w{db.dir() / (name + "/cdr"), db.dir() / (name + "/pcap")};
            make_dirs(w.cdr_dir);
            make_dirs(w.pcap_dir);
            db.add_switch(name, w.cdr_dir, w.pcap_dir);
            w.minutes(next - 30 * 60, next);
            writers.push_back(w);
        }
        if (db_populate(next + 30) != 0)
            throw std::runtime_error("db_populate failed");
        std::vector<Cost> runs;
        for (int r = 0; r < 5; r++) {
            const time_t minute = next + r * 60L;
            for (const DayWriter &w : writers)
                w.minutes(minute, minute + 60);
            runs.push_back(cost_of([&] {
                if (db_populate(minute + 90) != 0)
                    throw std::runtime_error("db_populate failed");
            }));
        }
        std::sort(runs.begin(), runs.end(), [](const Cost &a, const Cost &b) { return a.wall < b.wall; });
        char extra[96];
        snprintf(extra, sizeof(extra), "median of 5; cpu %.4f s; fastest %.4f s, slowest %.4f s", runs[2].cpu,
                 runs.front().wall, runs.back().wall);
        report("per-minute pass, " + std::to_string(switches) + " switches", runs[2].wall, "s", "", 0, extra);
    }
}

// A day archive built by the service against the reference tools on the same day:
// compress_cdr_dir (archive, read-back check, flush) against tar -czf and md5sum of the
// archive; compress_pcap_dir against zip of each minute file and tar of the results.
void bench_day_archive(DataType type) {
    const bool cdr = type == DATA_CDR;
    header(cdr ? "CDR day archive with read-back" : "PCAP day archive");
    TempDir tmp;
    const time_t day = utc(2026, 1, 1);
    const int minutes = quick ? 360 : 1440;
    DayWriter writer{tmp / "cdr", tmp / "pcap"};
    writer.cdr_content = [](time_t t) { return busy_cdr_minute(t, 17000); };
    writer.pcap_content = [](time_t t) { return busy_pcap_minute(t, 40000); };
    writer.minutes(day, day + minutes * 60L, cdr, !cdr);
    std::string day_dir = cdr ? harness::cdr_day_dir(writer.cdr_dir, day) : harness::pcap_day_dir(writer.pcap_dir, day);
    double raw_mb = std::stod(shell_output("du -sb --apparent-size " + quoted(day_dir) + " | cut -f1")) / 1e6;
    std::string out = tmp / "out", ref = tmp / "ref", ref_dir = tmp / "ref.d";
    shell("find " + quoted(day_dir) + " -type f -exec cat {} + >/dev/null");
    std::string ref_cmd =
        cdr ? "tar -C " + quoted(day_dir + "/..") + " -czf " + quoted(ref) + " 01 && md5sum " + quoted(ref) + " >/dev/null"
            : "mkdir -p " + quoted(ref_dir + "/20260101") + " && cd " + quoted(day_dir) + " && for f in *.pcap; do zip -q " +
                  quoted(ref_dir + "/20260101/") + "\"$f.gz\" \"$f\" || exit 1; done && tar -C " + quoted(ref_dir) +
                  " -cf " + quoted(ref) + " 20260101";
    const char *ref_name = cdr ? "tar -czf+md5sum" : "zip each+tar";

    Cost t_ref = cost_of([&] { shell(ref_cmd); });
    Cost t_own = cost_of([&] {
        char *in = const_cast<char *>(day_dir.c_str());
        if ((cdr ? compress_cdr_dir(in, out.c_str(), 0) : compress_pcap_dir(in, out.c_str(), 0)) != 0)
            throw std::runtime_error("the archive builder failed");
    });
    char extra[160];
    snprintf(extra, sizeof(extra), "%d files, %.1f MB raw", minutes, raw_mb);
    report(cdr ? "CDR day archive + read-back" : "PCAP day archive", t_own, ref_name, t_ref, extra);
    report(cdr ? "CDR day archive size" : "PCAP day archive size", file_size(out) / 1e6, "MB",
           cdr ? "tar -czf" : ref_name, file_size(ref) / 1e6);
    // The archive must read back with the common tools.
    if (cdr)
        shell("gzip -t " + quoted(out) + " && tar -tzf " + quoted(out) + " >/dev/null");
}

// A verified FTP upload (object, MD5 companion, read-back, rename) against curl -T of the
// same file to the same server.
void bench_ftp() {
    header("FTP upload with verification");
    harness::StoreServers::require_running();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    harness::PgDatabase pg;
    harness::StoreArea area;
    TempDir tmp;
    const size_t mb = quick ? 20 : 100;
    std::string file = tmp / "archive.tar.gz";
    {
        // Incompressible, as an archive is.
        std::mt19937_64 gen(7);
        std::string data(mb << 20, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = gen();
            memcpy(&data[i], &v, 8);
        }
        write_bytes(file, data.data(), data.size());
    }
    harness::insert_storage(pg, false, "bench-ftp", harness::ftp_columns(area.name()));
    PQconn *conn = pgsql_connect(pg.conf());
    if (conn == nullptr)
        throw std::runtime_error("cannot connect to PostgreSQL");
    harness::FtpStore store(ftp_store_init(conn, "bench-ftp"));
    pgsql_close(conn);
    if (!store)
        throw std::runtime_error("cannot open the FTP storage");

    std::string url = "ftp://127.0.0.1:" + std::to_string(harness::StoreServers::ftp_port()) + "/" + area.name() +
                      "/ref.tar.gz";
    Cost t_ref = cost_of([&] {
        shell("curl -s -S -T " + quoted(file) + " -u " +
              quoted(harness::StoreServers::user() + ":" + harness::StoreServers::password()) + " " + quoted(url));
    });
    Cost t_own = cost_of([&] {
        if (ftp_store_upload(store.get(), file.c_str(), "sw/2026/01/01.tar.gz") != 0)
            throw std::runtime_error("ftp_store_upload failed");
    });
    report("FTP upload " + std::to_string(mb) + " MB, verified", t_own, "curl -T", t_ref);
    curl_global_cleanup();
}

struct ProcSample {
    double cpu_seconds = 0;
    long rss_kb = 0;
    long threads = 0;
};

// The number after `name` in a /proc file of "name: value" lines; 0 when it has none.
long long proc_field(const std::string &text, const char *name) {
    size_t at = text.find(name);
    return at == std::string::npos ? 0LL : std::stoll(text.substr(at + strlen(name)));
}

ProcSample sample(pid_t pid) {
    ProcSample s;
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name (which may hold blanks) start at its closing parenthesis.
    size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < stat.size()) {
        size_t end = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    s.cpu_seconds = (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    s.rss_kb = static_cast<long>(proc_field(status, "VmRSS:"));
    s.threads = static_cast<long>(proc_field(status, "Threads:"));
    return s;
}

// The daemon as a process with no switch: what it costs at rest, then the control API's
// throughput with wrk.
void bench_daemon() {
    header("idle daemon and control API");
    harness::Daemon daemon("bench-1");
    daemon.start();
    if (!daemon.wait_online())
        throw std::runtime_error("the daemon did not come online:\n" + daemon.output());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int idle = quick ? 10 : 60;
    ProcSample before = sample(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    ProcSample after = sample(daemon.pid());
    char extra[64];
    snprintf(extra, sizeof(extra), "over %d s", idle);
    report("idle daemon CPU", after.cpu_seconds - before.cpu_seconds, "s", "", 0, extra);
    snprintf(extra, sizeof(extra), "%ld threads", after.threads);
    report("idle daemon resident memory", after.rss_kb / 1024.0, "MB", "", 0, extra);

    std::string wrk = shell_output("wrk -t2 -c8 -d" + std::to_string(quick ? 3 : 10) + "s " +
                                   quoted(daemon.url("/status")) + " 2>&1");
    size_t at = wrk.find("Requests/sec:");
    double rps = at == std::string::npos ? 0 : std::stod(wrk.substr(at + 13));
    report("control API GET /status (wrk, 8 connections)", rps, "req/s");
    ProcSample loaded = sample(daemon.pid());
    snprintf(extra, sizeof(extra), "%ld threads", loaded.threads);
    report("daemon resident memory after wrk", loaded.rss_kb / 1024.0, "MB", "", 0, extra);
    daemon.signal(SIGTERM);
    daemon.wait_exit();
}

/* ---- the daily cycle of the daemon as a process --------------------------------------------- */

struct IoSample {
    double cpu = 0;
    long long rchar = 0, wchar = 0, read_bytes = 0;
};

IoSample io_sample(pid_t pid) {
    IoSample s;
    s.cpu = sample(pid).cpu_seconds;
    std::string io = harness::read_file("/proc/" + std::to_string(pid) + "/io");
    s.rchar = proc_field(io, "rchar:");
    s.wchar = proc_field(io, "wchar:");
    s.read_bytes = proc_field(io, "\nread_bytes:");
    return s;
}

/* Size and modification time (ns) of every file below dir. */
using Listing = std::map<std::string, std::pair<long long, long long>>;

Listing listing(const std::string &dir) {
    Listing out;
    std::string lines = shell_output("find " + quoted(dir) + " -type f -printf '%s %T@ %p\\n'");
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        std::string line = lines.substr(at, end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        size_t a = line.find(' '), b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        double mtime = std::stod(line.substr(a + 1, b - a - 1));
        out[line.substr(b + 1)] = {std::stoll(line.substr(0, a)), static_cast<long long>(mtime * 1e9)};
    }
    return out;
}

/* Bytes of the files that are new or changed in `after`: what reached the storage. */
long long landed(const Listing &before, const Listing &after) {
    long long n = 0;
    for (const auto &[path, st] : after) {
        auto was = before.find(path);
        if (was == before.end() || was->second != st)
            n += st.first;
    }
    return n;
}

/* What a request of work is waited for by: the line its end prints, and how many times. */
struct WorkEnd {
    const char *line;
    size_t times;
};
const WorkEnd cycle_end = {"DB cleanup f", 2}; /* the second clean-up of the cycle */

/* One request of work (POST /<id>/<command>, by default a cycle) until its end. */
void daemon_cycle(harness::Daemon &d, const std::string &storage, const std::string &what, const Cost *tar,
                  const std::string &command = "run-backup", WorkEnd end = cycle_end) {
    const size_t done = d.output_count(end.line) + end.times;
    const size_t reindex_failed = d.output_count("Database re-index failed!");
    Listing was = listing(storage);
    IoSample s0 = io_sample(d.pid());
    auto start = Clock::now();
    harness::HttpReply r = d.post("/" + d.id() + "/" + command);
    if (r.status != 200)
        throw std::runtime_error(command + " answered " + std::to_string(r.status));
    while (d.output_count(end.line) < done) {
        if (!d.running() || d.output_count("Database re-index failed!") > reindex_failed)
            throw std::runtime_error("the cycle did not end:\n" + d.output());
        if (Clock::now() - start > std::chrono::hours(3))
            throw std::runtime_error("the cycle took over 3 hours");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Cost own{std::chrono::duration<double>(Clock::now() - start).count(), 0};
    IoSample s1 = io_sample(d.pid());
    own.cpu = s1.cpu - s0.cpu;
    char extra[256];
    snprintf(extra, sizeof(extra), "read %.3f GB (disk %.1f MB), wrote %.3f GB, sent %.1f MB",
             static_cast<double>(s1.rchar - s0.rchar) / 1e9, static_cast<double>(s1.read_bytes - s0.read_bytes) / 1e6,
             static_cast<double>(s1.wchar - s0.wchar) / 1e9, static_cast<double>(landed(was, listing(storage))) / 1e6);
    if (tar != nullptr)
        report(what, own, "tar -czf", *tar, extra);
    else
        report(what, own.wall, "s", "", 0, str_format("cpu %.3f s; %s", own.cpu, extra));
}

/* The daily cycle of the daemon with PostgreSQL and vsftpd: `switches` switches with `days`
 * whole days of data each (one CDR and one PCAP minute file every 5 minutes), kept locally
 * `kept_days` days (raw CDR 2 days, raw PCAP 1 day, then compressed; older days are deleted
 * once they are sent), one FTP storage for both types. The first cycle (everything sent) beside tar -czf of the same data, a cycle
 * with nothing new, and a cycle with one late minute file in a past day of each switch; then
 * the full re-index that begins each cycle, on its own. */
void cycle_shape(int switches, int days, int kept_days, bool first_only = false) {
    std::string load = harness::read_file("/proc/loadavg");
    load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
    char title[128];
    snprintf(title, sizeof(title), "daily cycle, %d switches x %d days (load average %s)", switches, days,
             load.c_str());
    header(title);
    harness::StoreServers::require_running();
    harness::Daemon d("bench-cycle");
    harness::StoreArea area;
    TempDir data;
    harness::insert_storage(d.db(), false, "st-ftp", harness::ftp_columns(area.name()));
    const time_t now = time(nullptr);
    const time_t day = 86400, today = now - now % day;
    const std::string keep = std::to_string(kept_days);
    d.db().exec("UPDATE zorv_cloud_quillo_cfg SET cdr_storage_cfg_uuid = 'st-ftp', pcap_storage_cfg_uuid = 'st-ftp', "
                "keep_cdr = 2, keep_cdr_archives = " + keep + ", keep_cdr_remote = 0, keep_pcap = 1, "
                "keep_pcap_archives = " + keep + ", keep_pcap_remote = 0, hourly_cdr_backup = false, "
                "run_on_start = false, log_level = 2, startup_delay = $2::int WHERE server_name = $1",
                {d.id(), std::to_string((now + day / 2) % day)});
    long long files = 0;
    std::vector<DayWriter> writers;
    for (int s = 0; s < switches; s++) {
        DayWriter w;
        w.cdr_dir = data / ("sw" + std::to_string(s) + "/cdr");
        w.pcap_dir = data / ("sw" + std::to_string(s) + "/pcap");
        w.cdr_content = [](time_t t) { return busy_cdr_minute(t, 8 * 1024); };
        w.pcap_content = [](time_t t) { return busy_pcap_minute(t, 9 * 1024); };
        make_dirs(w.cdr_dir);
        make_dirs(w.pcap_dir);
        const int step = first_only ? 1800 : 300;
        w.minutes(today - days * day, today, true, true, step);
        files += 2LL * days * (day / step);
        writers.push_back(w);
    }
    Cost tar;
    {
        TempDir ref;
        tar = cost_of([&] { shell("tar -czf " + quoted(ref / "ref.tar.gz") + " -C " + quoted(data.path()) + " ."); });
        printf("%-46s %10lld files, %.1f MB as .tar.gz\n", "data", files,
               static_cast<double>(file_size(ref / "ref.tar.gz")) / 1e6);
    }

    d.start();
    if (!d.wait_online())
        throw std::runtime_error("the daemon did not come online:\n" + d.output());
    for (int s = 0; s < switches; s++) {
        harness::HttpReply added = d.post("/" + d.id() + "/switch/add", "name=sw" + std::to_string(s) + "&cdr_dir=" +
                                                                            writers[s].cdr_dir + "&pcap_dir=" +
                                                                            writers[s].pcap_dir);
        if (added.status != 200)
            throw std::runtime_error("switch/add answered " + std::to_string(added.status) + ": " + added.body);
    }
    const std::string storage = area.local();
    daemon_cycle(d, storage, "first cycle (compress and send everything)", &tar);
    if (first_only) {
        printf("load average after: %s", harness::read_file("/proc/loadavg").c_str());
        d.signal(SIGTERM);
        d.wait_exit();
        return;
    }
    daemon_cycle(d, storage, "cycle with nothing new", nullptr);
    const time_t late = today - (days / 2 + 1) * day + 60;
    for (const DayWriter &w : writers)
        w.minutes(late, late + 60, true, false);
    daemon_cycle(d, storage, "cycle with one late CDR file per switch", nullptr);
    daemon_cycle(d, storage, "cycle with nothing new, again", nullptr);
    // The share of the idle cycle that walks the files; the rest is its clean-ups and backup.
    daemon_cycle(d, storage, "its full re-index alone", nullptr, "reindex", {"Database re-indexed", 1});
    std::string load_after = harness::read_file("/proc/loadavg");
    printf("load average after: %s", load_after.c_str());
    d.signal(SIGTERM);
    d.wait_exit();
}

/* Many switches' first sends, none of their days on the storage yet (a CDR and a PCAP minute
 * file every 30 minutes, so that the per-day cost of sending dominates): the first cycle alone. */
void bench_first_sends() { cycle_shape(cycle_switches, cycle_days, cycle_days + 2, true); }

void bench_cycle() {
    // Both shapes keep D days and some: with 2D days the first cycle deletes the older half once
    // it is sent, and what the later cycles cost shows how they grow with what was kept once.
    cycle_shape(cycle_switches, cycle_days, cycle_days + 2);
    cycle_shape(cycle_switches, 2 * cycle_days, cycle_days + 2);
}

} // namespace

int main(int argc, char **argv) {
    std::set<std::string> sections;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--quick")
            quick = true;
        else if (arg == "--switches" && i + 1 < argc)
            cycle_switches = std::max(1, atoi(argv[++i]));
        else if (arg == "--days" && i + 1 < argc)
            cycle_days = std::max(1, atoi(argv[++i]));
        else if (arg == "--index-days" && i + 1 < argc)
            index_days = std::max(1, atoi(argv[++i]));
        else
            sections.insert(arg);
    }
    // The daily cycle takes many minutes: it runs only when named.
    auto wanted = [&](const char *name) {
        return (sections.empty() && strcmp(name, "cycle") != 0 && strcmp(name, "firstsend") != 0) ||
               sections.count(name) > 0;
    };
    setvbuf(stdout, nullptr, _IOLBF, 0);
    log_init(ERROR);
    harness::service_process_init();
    threads_init();
    printf("halvesta benchmarks (%s mode); ratio = figure / reference; load average at start: %s", quick ? "quick" : "full",
           harness::read_file("/proc/loadavg").c_str());
    const std::pair<const char *, void (*)()> all[] = {{"index", bench_index}, {"minute", bench_minute},
                                                       {"switches", bench_switches},
                                                       {"cdr", [] { bench_day_archive(DATA_CDR); }},     {"pcap", [] { bench_day_archive(DATA_PCAP); }},
                                                       {"ftp", bench_ftp},     {"daemon", bench_daemon},
                                                       {"cycle", bench_cycle}, {"firstsend", bench_first_sends}};
    int failed = 0;
    for (const auto &[name, run] : all) {
        if (!wanted(name))
            continue;
        try {
            run();
        } catch (const std::exception &e) {
            printf("%s: not measured: %s\n", name, e.what());
            failed++;
        }
    }
    threads_shutdown();
    return failed == 0 ? 0 : 1;
}
