/*
 * The daemon killed in the middle of its daily cycle, again and again: with a real
 * PostgreSQL and the real FTP server, every round adds an outdated day of CDR and PCAP minute
 * files, asks for a backup cycle and kills the daemon with SIGKILL as soon as a chosen step
 * of the cycle (compression, upload, purge, ...) shows in its log. After one more, complete
 * cycle every minute file ever written is still on the local disk (raw, compressed or in a
 * day archive) or in a remote day archive whose MD5 companion matches it, and no temporary
 * file is left anywhere.
 *
 * The kill points come from a seeded generator; the seed is printed, and HALVESTA_KILL_SEED
 * replays a run.
 */
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "data_tree.h"
#include "fs.h"
#include "ftp_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Daemon;
using harness::entries_of;

const time_t DAY = 86400;
const int ROUNDS = 22;
const int MINUTES = 10; /* minute files of each type in a day */

/* The log lines of cycle steps to kill at, with how many times each appears in a round's
 * cycle at least (the kill comes at a random one of them), and from which round on. */
struct Step {
    const char *line;
    int times;
    int from_round;
};
const Step steps[] = {
    {"Compressing outdated CDR directory '", 1, 0},
    {"Compressing outdated PCAP file '", MINUTES, 0},
    {"DB cleanup finished", 1, 0},
    {"Starting CDR data backup for switch", 1, 0},
    {"Uploading backup file to '", 2, 0},
    {"Uploading MD5 sum to '", 2, 0},
    {"Uploading file to '", 2, 0},
    {"Starting PCAP data backup for switch", 1, 0},
    {"Removing outdated local file '", MINUTES, 3},
    {"Deleting outdated entries from the database", 2, 0},
};

/* What the daemon wrote after a given point of its output file. */
class OutputTail {
public:
    explicit OutputTail(std::string path) : path_(std::move(path)) {}
    /* Starts looking at what is written from now on. */
    void mark() {
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        start_ = in ? (size_t)in.tellg() : 0;
    }
    size_t count(const std::string &needle) const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg((std::streamoff)start_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            n++;
        return n;
    }

private:
    std::string path_;
    size_t start_ = 0;
};

std::string md5_of(const std::string &data) {
    Md5 md5;
    unsigned char sum[Md5::SIZE];
    if (!md5.update(reinterpret_cast<const unsigned char *>(data.data()), data.size()) || !md5.final(sum))
        throw std::runtime_error("MD5 failed");
    return std::string(reinterpret_cast<char *>(sum), sizeof(sum));
}

/* Every content of each minute file name (the base name) that an archive or file holds:
 * raw minute files, CDR day archives, compressed PCAP minute files and PCAP day archives of
 * them. */
using Versions = std::map<std::string, std::set<std::string>>;

/* Whether the whole of text matches the POSIX extended expression ere. */
bool full_match(const char *ere, const std::string &text) {
    regex_t re;
    if (regcomp(&re, (std::string("^(") + ere + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        throw std::runtime_error(std::string("bad expression ") + ere);
    bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

void add_versions(const std::string &name, const std::string &content, Versions &out) {
    const std::string base = fs::path(name).filename();
    if (full_match(R"([0-9]{12}\.(cdr|pcap))", base)) {
        out[base].insert(content);
    } else if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) {
        for (const auto &e : entries_of(content))
            add_versions(e.first, e.second, out);
    } else if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tar") == 0) {
        for (const auto &e : entries_of(content))
            add_versions(e.first, e.second, out);
    }
}

/* Temporary files of the service: its backup archives and copies of remote archives, and
 * the temporary files beside archives, compressed and restored files (local, all with the
 * program's temporary mark), and uploads (remote). */
bool is_temp_name(const std::string &name) {
    return full_match(R"(temp_.*|.*\.halvesta-tmp\.[A-Za-z0-9]{6}|.*\.temp(\.md5\.txt)?)", name);
}

/* Polls cond closely (a step of the cycle may take only milliseconds) for up to a minute. */
template <class Cond>
bool until(Cond cond) {
    for (int i = 0; i < 60000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

TEST(KilledCycle, EveryMinuteFileIsLocalOrInAVerifiedRemoteArchive) {
    harness::StoreServers::require_running();
    unsigned seed = std::random_device{}();
    if (const char *fixed = getenv("HALVESTA_KILL_SEED"))
        seed = (unsigned)strtoul(fixed, nullptr, 10);
    std::cout << "kill seed " << seed << " (set HALVESTA_KILL_SEED to replay)" << std::endl;
    SCOPED_TRACE("kill seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    Daemon d;
    harness::StoreArea area;
    harness::insert_storage(d.db(), false, "st-ftp", harness::ftp_columns(area.name()));
    const time_t now = time(nullptr);
    d.db().exec("UPDATE zorv_cloud_quillo_cfg SET cdr_storage_cfg_uuid = 'st-ftp', pcap_storage_cfg_uuid = 'st-ftp', "
                "keep_cdr = 1, keep_cdr_archives = 3, keep_cdr_remote = 0, keep_pcap = 1, keep_pcap_archives = 3, "
                "keep_pcap_remote = 0, hourly_cdr_backup = false, run_on_start = false, log_level = 2, "
                "startup_delay = $2::int WHERE server_name = $1",
                {d.id(), std::to_string((now + DAY / 2) % DAY)});
    const std::string root = d.dir() / "sw1";
    harness::DataTree tree(root + "/cdr", root + "/pcap");
    OutputTail tail(d.dir() / "output.txt");

    d.start();
    ASSERT_TRUE(d.wait_online()) << d.output();
    harness::HttpReply added =
        d.post("/" + d.id() + "/switch/add", "name=sw1&cdr_dir=" + tree.cdr_dir() + "&pcap_dir=" + tree.pcap_dir());
    ASSERT_EQ(added.status, 200) << added.body;

    std::map<std::string, std::string> written; /* minute file name -> content */
    const time_t today = now - now % DAY;
    auto add_day = [&](int round) {
        const time_t day = today - (2 + round) * DAY;
        for (const std::string &p : tree.cdr_minutes(day + 3600, day + 3600 + MINUTES * 60))
            written[fs::path(p).filename()] = harness::read_file(p);
        for (const std::string &p : tree.pcap_minutes(day + 7200, day + 7200 + MINUTES * 60))
            written[fs::path(p).filename()] = harness::read_file(p);
    };
    auto cycle_done = [&] { return tail.count("DB cleanup f") >= 2; };

    int mid_cycle = 0;
    for (int round = 0; round < ROUNDS; round++) {
        add_day(round);
        std::vector<const Step *> open;
        for (const Step &s : steps)
            if (round >= s.from_round)
                open.push_back(&s);
        const Step &step = *open[rng() % open.size()];
        const size_t nth = 1 + rng() % step.times;
        const auto extra = std::chrono::microseconds(rng() % 3000);
        SCOPED_TRACE("round " + std::to_string(round) + ": kill at '" + step.line + "' #" + std::to_string(nth));

        if (!d.running()) {
            d.start();
            ASSERT_TRUE(d.wait_online()) << d.output();
        }
        tail.mark();
        ASSERT_EQ(d.post("/" + d.id() + "/run-backup").status, 200);
        bool hit = until([&] { return tail.count(step.line) >= nth || cycle_done(); }) && !cycle_done();
        std::this_thread::sleep_for(extra);
        d.signal(SIGKILL);
        EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
        mid_cycle += hit ? 1 : 0;
    }
    EXPECT_GE(mid_cycle, 20);

    // One complete cycle after the last kill.
    d.start();
    ASSERT_TRUE(d.wait_online()) << d.output();
    tail.mark();
    ASSERT_EQ(d.post("/" + d.id() + "/run-backup").status, 200);
    ASSERT_TRUE(until(cycle_done)) << d.output();
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.output();

    Versions found;
    std::vector<std::string> temps;
    for (const std::string &path : harness::files_below(d.dir().path())) {
        if (is_temp_name(fs::path(path).filename()))
            temps.push_back(path);
        else if (path.compare(0, root.size(), root) == 0)
            add_versions(path, harness::read_file(path), found);
    }
    for (const std::string &rel : area.files()) {
        if (is_temp_name(fs::path(rel).filename()))
            temps.push_back(area.local(rel));
        if (rel.find(".md5.txt") != std::string::npos || rel.find(".old") != std::string::npos)
            continue;
        const std::string content = harness::read_file(area.local(rel));
        std::string md5;
        if (access(area.local(rel + ".md5.txt").c_str(), F_OK) == 0)
            md5 = harness::read_file(area.local(rel + ".md5.txt"));
        EXPECT_EQ(md5, md5_of(content)) << "remote archive " << rel << " is not verified";
        if (md5 == md5_of(content))
            add_versions(rel, content, found);
    }
    EXPECT_EQ(temps, std::vector<std::string>{});
    size_t lost = 0;
    for (const auto &[name, content] : written) {
        if (found[name].count(content) == 0) {
            ADD_FAILURE() << "minute file " << name << " is neither local nor in a verified remote archive";
            lost++;
        }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(written.size(), (size_t)ROUNDS * MINUTES * 2);
}

} // namespace
