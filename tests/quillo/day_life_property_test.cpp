// A day's life as a property: random sequences of what the switch's account does to one day
// (CDR and PCAP) and of the daemon's steps, an account action also placed inside a step
// through the objects' hooks, and the daemon killed at a hook and started again. Checked
// against a model of what must stay held: every version of a minute that a verified remote
// archive of the day ever held is held after every step (in that archive, or as a regular file
// below the data directory; a version that grew is held by its longer form), and after quiet
// cycles no day stays due and the last cycle sends nothing.
//
// Each daemon step is one run of a process forked from the test: the start-up's work (the
// clean-up of leftovers and the put-back of private removal names) happens at its first
// clean-up, as in the daemon, and a kill is that child's _exit at the chosen hook, leaving the
// files, the index and the storage exactly as they are at that instant.
//
// The number of cases: HALVESTA_DAY_LIFE_CASES when set (scripts/test leaves it unset), else
// 8, or 2 under AddressSanitizer or ThreadSanitizer; a long run is, for example,
// HALVESTA_DAY_LIFE_CASES=3000. A failure prints the shrunk list of steps, the seed and the
// RC_PARAMS that replays it.
#include "quillo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_storages.h"
#include "data_tree.h"
#include "local_db.h"
#include "log.h"
#include "log_capture.h"
#include "service_settings.h"
#include "storage_env.h"
#include "switch_fixture.h"
#include "switch_tree.h"
#include "time_zone.h"

namespace {

namespace fs = std::filesystem;
using harness::CloudStorages;
using harness::utc;

const auto *env = ::testing::AddGlobalTestEnvironment(new harness::StorageEnv);

/* The day lived, and the daemon's clock: the day is due, and one and two days old. */
const time_t day = utc(2024, 1, 17), now = utc(2024, 1, 20, 3);
constexpr int slots = 5;               /* minutes 10:00 to 10:04 of the day */
constexpr off_t holes_size = 16 << 20; /* a minute of holes, as the daemon leaves one alone */

/* ---- the steps ---- */

enum class Act {
    Late,
    RewriteInPlace,
    RewriteByRename,
    CopyInPlace,
    Append,
    SameSizeAndMtime,
    Delete,
    BackAsBefore,
    DayMovedAside,
    KeptToLink,
    Fifo,
    HardLink,
    Holes,
    Planted
};
enum class Job { Reindex, Cleanup, Purge, Backup, Leftovers };
enum class Hook { None, BeforePack, RemoteCopy, AfterCompare, AfterUpload, BuilderOpen, BeforeRename, AfterRename };

struct Action {
    Act act = Act::Late;
    DataType type = DATA_CDR;
    int slot = 0;
};

struct Step {
    bool daemon = false;
    Action action; /* the account's, on its own or inside the daemon's step */
    Job job = Job::Backup;
    Hook hook = Hook::None;
    int nth = 0;       /* at the hook's nth call in the step (0: the first) */
    bool kill = false; /* killed there (then started again) rather than the account acting */
};

struct Life {
    std::vector<Step> steps;
};

const char *const act_names[] = {"writes late",
                                 "rewrites in place",
                                 "rewrites by rename",
                                 "copies in place (same bytes, new inode)",
                                 "appends to",
                                 "rewrites keeping size and mtime of",
                                 "deletes",
                                 "writes again with its old size and mtime",
                                 "moves the day directory aside and makes a new one for",
                                 "replaces a kept-<n> by a link, in the day of",
                                 "makes a FIFO as",
                                 "makes a hard link of another minute as",
                                 "writes a minute of holes as",
                                 "plants a private removal name beside"};
const char *const job_names[] = {"re-index", "clean-up with compression", "purge", "backup", "start-up clean-up"};
const char *const hook_names[] = {"",
                                  "before the pack",
                                  "at the remote copy",
                                  "after the comparison",
                                  "between upload and record",
                                  "at the builders' open",
                                  "before a tree's rename",
                                  "after a tree's rename"};

std::string show_action(const Action &a) {
    const bool makes = a.act == Act::Late || a.act == Act::Fifo || a.act == Act::HardLink || a.act == Act::Holes;
    return std::string("account ") + act_names[(int)a.act] + (makes ? " the first free " : " ") + data_types[a.type] +
           " minute " + (makes ? "from 10:0" : "10:0") + std::to_string(a.slot);
}

std::string show_step(const Step &s) {
    if (!s.daemon)
        return show_action(s.action);
    std::string out = std::string("daemon ") + job_names[(int)s.job];
    if (s.hook == Hook::None)
        return out;
    out += std::string(", ") + hook_names[(int)s.hook] + " (call " + std::to_string(s.nth + 1) + "): ";
    return out + (s.kill ? "killed, then started again" : show_action(s.action));
}

void showValue(const Life &life, std::ostream &os) {
    os << "\n";
    for (size_t i = 0; i < life.steps.size(); i++)
        os << "  " << i + 1 << ". " << show_step(life.steps[i]) << "\n";
}

rc::Gen<Action> gen_action() {
    return rc::gen::build<Action>(
        rc::gen::set(&Action::act,
                     rc::gen::element(Act::Late, Act::Late, Act::RewriteInPlace, Act::RewriteByRename, Act::CopyInPlace,
                                      Act::CopyInPlace, Act::Append, Act::SameSizeAndMtime, Act::Delete, Act::Delete,
                                      Act::BackAsBefore, Act::DayMovedAside, Act::KeptToLink, Act::Fifo, Act::HardLink,
                                      Act::Holes, Act::Planted)),
        rc::gen::set(&Action::type, rc::gen::element(DATA_CDR, DATA_PCAP)),
        rc::gen::set(&Action::slot, rc::gen::inRange(0, slots)));
}

rc::Gen<Step> gen_step() {
    const auto account = rc::gen::map(gen_action(), [](const Action &a) { return Step{false, a}; });
    const auto daemon = rc::gen::build<Step>(
        rc::gen::set(&Step::daemon, rc::gen::just(true)), rc::gen::set(&Step::action, gen_action()),
        rc::gen::set(&Step::job, rc::gen::element(Job::Reindex, Job::Cleanup, Job::Purge, Job::Backup, Job::Backup)),
        rc::gen::set(&Step::hook, rc::gen::element(Hook::None, Hook::None, Hook::None, Hook::BeforePack,
                                                   Hook::RemoteCopy, Hook::AfterCompare, Hook::AfterUpload,
                                                   Hook::BuilderOpen, Hook::BeforeRename, Hook::AfterRename)),
        rc::gen::set(&Step::nth, rc::gen::inRange(0, 3)),
        rc::gen::set(&Step::kill, rc::gen::weightedElement<bool>({{3, false}, {1, true}})));
    /* Only the backup reaches the re-send's hooks; the re-index reaches none. */
    const auto reachable = rc::gen::map(daemon, [](Step s) {
        if (s.job == Job::Reindex)
            s.hook = Hook::None;
        else if (s.job != Job::Backup && s.hook != Hook::None && s.hook < Hook::BuilderOpen)
            s.hook = Hook((int)Hook::BuilderOpen + (int)s.hook % 3);
        return s;
    });
    return rc::gen::weightedOneOf<Step>({{3, account}, {2, reachable}});
}

/* ---- the switch and its account (the system) ---- */

std::string content_of(const std::string &path) {
    try {
        return harness::read_file(path);
    } catch (const std::exception &) {
        return "";
    }
}

/* The contents an archive holds, nested archives (a PCAP minute's single-file archive)
 * opened; none when it cannot be read. */
void archive_contents(const std::string &path, std::vector<std::string> &out) {
    std::vector<std::pair<std::string, std::string>> entries;
    try {
        entries = harness::read_archive(path);
    } catch (const std::exception &) {
        return;
    }
    for (const auto &[name, content] : entries) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
            try {
                for (const auto &[inner, data] : harness::entries_of(content))
                    out.push_back(data);
            } catch (const std::exception &) {
            }
        } else {
            out.push_back(content);
        }
    }
}

struct Account {
    const harness::TestSwitch &sw;
    std::string scratch;                        /* outside the data directories */
    int version = 0;                            /* every content written is new: "<type> <slot> v<version>;" */
    time_t mtime = day + 12 * 3600;             /* whole seconds, one more for each write */
    std::map<std::string, struct stat> deleted; /* the last state of a deleted minute */
    int asides = 0;

    std::string dir(DataType type) const { return type == DATA_CDR ? sw.tree.cdr_dir() : sw.tree.pcap_dir(); }
    std::string day_dir(DataType type) const {
        return type == DATA_CDR ? harness::cdr_day_dir(sw.tree.cdr_dir(), day)
                                : harness::pcap_day_dir(sw.tree.pcap_dir(), day);
    }
    std::string path(const Action &a) const {
        const time_t t = day + 10 * 3600 + 60 * a.slot;
        return a.type == DATA_CDR ? harness::cdr_minute_path(sw.tree.cdr_dir(), t)
                                  : harness::pcap_minute_path(sw.tree.pcap_dir(), t);
    }
    std::string fresh(const Action &a, size_t size = 0) {
        char tag[64];
        snprintf(tag, sizeof(tag), "%s %d v%05d;\n", data_types[a.type], a.slot, ++version);
        std::string out = tag;
        if (out.size() < size)
            out.append(size - out.size(), 'x');
        return out;
    }
    void set_mtime(const std::string &p, time_t t) {
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    void write(const std::string &p, const std::string &content, int flags = O_TRUNC) {
        fs::create_directories(fs::path(p).parent_path());
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | flags, 0644);
        if (fd < 0)
            return; /* a FIFO or a link stands there */
        if (::write(fd, content.data(), content.size()) != (ssize_t)content.size())
            throw std::runtime_error("cannot write " + p);
        close(fd);
        set_mtime(p, ++mtime);
    }
    static bool regular(const std::string &p, struct stat *st) {
        return lstat(p.c_str(), st) == 0 && S_ISREG(st->st_mode);
    }

    /* What makes a file acts on the first free minute from its slot on, if any. */
    Action placed(Action a) const {
        if (a.act != Act::Late && a.act != Act::Fifo && a.act != Act::HardLink && a.act != Act::Holes)
            return a;
        struct stat st;
        for (int n = 0; n < slots && lstat(path(a).c_str(), &st) == 0; n++)
            a.slot = (a.slot + 1) % slots;
        return a;
    }

    void act(Action a) {
        a = placed(a);
        const std::string p = path(a);
        struct stat st;
        const bool here = regular(p, &st), taken = lstat(p.c_str(), &st) == 0;
        switch (a.act) {
        case Act::Late:
            if (!taken)
                write(p, fresh(a));
            break;
        case Act::RewriteInPlace:
            if (here)
                write(p, fresh(a));
            break;
        case Act::RewriteByRename:
            if (here) {
                write(p + ".new", fresh(a));
                fs::rename(p + ".new", p);
            }
            break;
        case Act::CopyInPlace:
            if (here) {
                write(p + ".new", content_of(p));
                set_mtime(p + ".new", st.st_mtim.tv_sec);
                fs::rename(p + ".new", p);
            }
            break;
        case Act::Append:
            if (here)
                write(p, "+" + fresh(a).substr(4), O_APPEND);
            break;
        case Act::SameSizeAndMtime:
            if (here) {
                write(p, fresh(a, st.st_size));
                set_mtime(p, st.st_mtim.tv_sec);
            }
            break;
        case Act::Delete:
            if (taken) {
                if (here)
                    deleted[p] = st;
                fs::remove(p);
            }
            break;
        case Act::BackAsBefore:
            if (!taken && deleted.count(p)) {
                write(p, fresh(a, deleted[p].st_size));
                set_mtime(p, deleted[p].st_mtim.tv_sec);
            }
            break;
        case Act::DayMovedAside:
            if (fs::is_directory(fs::symlink_status(day_dir(a.type)))) {
                fs::rename(day_dir(a.type), day_dir(a.type) + ".aside" + std::to_string(++asides));
                fs::create_directory(day_dir(a.type));
            }
            break;
        case Act::KeptToLink:
            if (fs::is_directory(fs::symlink_status(day_dir(a.type))))
                for (const auto &e : fs::recursive_directory_iterator(day_dir(a.type)))
                    if (e.path().filename().string().rfind("kept-", 0) == 0 &&
                        fs::is_directory(fs::symlink_status(e.path()))) {
                        const fs::path kept = e.path(), elsewhere = scratch + "/elsewhere" + std::to_string(++asides);
                        fs::rename(kept, kept.string() + ".aside");
                        fs::create_directories(elsewhere);
                        fs::create_directory_symlink(elsewhere, kept);
                        break;
                    }
            break;
        case Act::Fifo:
            if (!taken) {
                fs::create_directories(fs::path(p).parent_path());
                mkfifo(p.c_str(), 0644);
            }
            break;
        case Act::HardLink:
            if (!taken)
                for (int other = 0; other < slots; other++) {
                    const std::string from = path({a.act, a.type, other});
                    if (regular(from, &st)) {
                        fs::create_directories(fs::path(p).parent_path());
                        (void)!link(from.c_str(), p.c_str());
                        break;
                    }
                }
            break;
        case Act::Holes:
            if (!taken) {
                write(p, fresh(a));
                (void)!truncate(p.c_str(), holes_size);
                set_mtime(p, mtime);
            }
            break;
        case Act::Planted:
            write(p + ".halvesta-removing.1", fresh(a));
            break;
        }
    }
};

/* ---- the daemon's steps, each in a process of its own ---- */

/* What a step's child does at the hooks: nothing, the account's action, or a kill. */
struct InStep {
    Hook hook = Hook::None;
    int nth = 0;
    bool kill = false;
    Action action;
    Account *account = nullptr;
    int calls = 0;
    bool came = false;
} in_step;

/* A step's exit status: killed, or these bits. */
constexpr int killed_status = 42, failed_status = 1, hook_came_status = 4;

void at(Hook hook) {
    if (hook != in_step.hook || in_step.calls++ != in_step.nth)
        return;
    in_step.came = true;
    if (in_step.kill) {
        log_sink_flush();
        _exit(killed_status);
    }
    in_step.account->act(in_step.action);
}

void hooks_on() {
    quillo_set_before_pack_hook([](DataType, time_t) { at(Hook::BeforePack); });
    quillo_set_remote_copy_hook([](const char *) { at(Hook::RemoteCopy); });
    quillo_set_after_compare_hook([](DataType, time_t) { at(Hook::AfterCompare); });
    quillo_set_after_upload_hook([](DataType, time_t) { at(Hook::AfterUpload); });
    ar_set_before_open([](int, const char *) { at(Hook::BuilderOpen); });
    switch_tree_set_before_rename([](const std::string &) { at(Hook::BeforeRename); });
    switch_tree_set_after_rename([](const std::string &) { at(Hook::AfterRename); });
}

struct Daemon {
    harness::ServiceSettings &settings;
    struct switch_conf swi;

    /* Retention in days: raw minutes, local archives; no remote purge. */
    void retention(long raw, long archives) {
        struct config *c = settings.get();
        c->keep_cdr = c->keep_pcap = raw;
        c->keep_cdr_archives = c->keep_pcap_archives = archives;
        c->keep_cdr_remote = c->keep_pcap_remote = 0;
    }
    int job(Job j) {
        switch (j) {
        case Job::Reindex:
            return reindex_local_switch(&swi, DATA_CDR) | reindex_local_switch(&swi, DATA_PCAP);
        case Job::Cleanup:
            retention(1, 5);
            return db_cleanup(now);
        case Job::Purge:
            retention(1, 2);
            return db_cleanup(now);
        case Job::Backup:
            return db_backup(now);
        case Job::Leftovers: /* nothing due for compression or purge */
            return db_cleanup(now);
        }
        return -1;
    }
    /* Runs jobs in a child (cut as in_step says); its exit status: killed_status, or
     * failed_status when a job gave -1, with hook_came_status when the hook came. */
    int run(const std::vector<Job> &jobs, const InStep &cut = {}) {
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            int status = 0;
            try {
                in_step = cut;
                hooks_on();
                retention(5, 5);
                for (Job j : jobs)
                    status |= job(j) != 0 ? failed_status : 0;
            } catch (const std::exception &) {
                status = failed_status;
            }
            status |= in_step.came ? hook_came_status : 0;
            log_sink_flush();
            _exit(status);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    /* A start-up: the re-index, then the first clean-up (leftovers put back or removed). */
    void start() { run({Job::Reindex, Job::Leftovers}); }
    int cycle() { return run({Job::Reindex, Job::Backup}); }
};

/* ---- the model: what must stay held ---- */

struct Model {
    std::set<std::string> ever_held; /* every version a verified remote archive of the day held */
};

/* ---- the property ---- */

class DayLife {
public:
    DayLife(const harness::LocalDb &db, const CloudStorages &st, harness::ServiceSettings &settings, int n)
        : db_(db), st_(st),
          sw_(db, "life" + std::to_string(n)), account_{sw_, db.dir() / ("life" + std::to_string(n) + "/scratch"),
                                                        0,   day + 12 * 3600,
                                                        {},  0},
          daemon_{settings, sw_.conf()} {
        fs::create_directories(account_.scratch);
    }
    ~DayLife() {
        switch_delete(sw_.name.c_str());
        std::error_code ec;
        fs::remove_all(db_.dir() / sw_.name, ec);
    }

    void live(const Life &life) {
        for (int slot = 0; slot < 3; slot++)
            for (DataType type : {DATA_CDR, DATA_PCAP})
                account_.act({Act::Late, type, slot});
        RC_ASSERT(daemon_.cycle() == 0);
        check("the first backup");
        RC_ASSERT(!model_.ever_held.empty());
        for (size_t i = 0; i < life.steps.size(); i++) {
            const Step &s = life.steps[i];
            if (!s.daemon) {
                account_.act(s.action);
            } else {
                const InStep cut{s.hook, s.nth, s.kill, s.action, &account_};
                const int status = daemon_.run({s.job}, cut);
                const bool killed = status == killed_status;
                if (s.hook != Hook::None && !killed && !(status & hook_came_status))
                    trace_ += "\n  step " + std::to_string(i + 1) + ": the hook never came";
                account_.version += 1000; /* past what the child wrote: every content stays new */
                account_.mtime += 1000;
                if (killed)
                    daemon_.start();
            }
            check("step " + std::to_string(i + 1));
        }
        /* Quiet cycles: the last one sends nothing, and everything local is held. */
        for (int quiet = 0; quiet < 3; quiet++) {
            const long before = uploads();
            if (daemon_.cycle() != 0)
                RC_FAIL("quiet cycle " + std::to_string(quiet + 1) + " failed" + log_tail());
            check("quiet cycle " + std::to_string(quiet + 1));
            if (quiet == 2 && uploads() != before)
                RC_FAIL("the last quiet cycle sent the day again" + log_tail());
        }
        const std::vector<std::string> remote = remote_contents();
        for (const auto &[path, content] : day_files())
            if (std::find(remote.begin(), remote.end(), content) == remote.end())
                RC_FAIL("after the quiet cycles, '" + path + "' (" + quote(content) +
                        ") is in no remote archive: its day stays due" + log_tail());
    }

private:
    long uploads() const { return st_.standin.count("/upload/storage/v1/b/bucket-1/o", "POST"); }

    std::string remote_path(DataType type) const {
        return type == DATA_CDR ? harness::remote_cdr_day(sw_.name, day) : harness::remote_pcap_day(sw_.name, day);
    }
    /* What the day's remote archives hold now. */
    std::vector<std::string> remote_contents() const {
        std::vector<std::string> out;
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            const auto object =
                st_.object(type == DATA_CDR ? CloudStorages::cdr : CloudStorages::pcap, remote_path(type));
            if (!object)
                continue;
            const std::string copy = account_.scratch + "/remote";
            harness::write_file(copy, *object);
            archive_contents(copy, out);
        }
        return out;
    }
    /* Every regular file below the data directories, local archives opened. */
    std::vector<std::string> local_contents() const {
        std::vector<std::string> out;
        for (DataType type : {DATA_CDR, DATA_PCAP})
            for (const auto &e : fs::recursive_directory_iterator(account_.dir(type))) {
                if (!e.is_regular_file() || e.is_symlink() || e.file_size() >= (uintmax_t)holes_size)
                    continue;
                out.push_back(content_of(e.path()));
                archive_contents(e.path(), out);
            }
        return out;
    }
    /* The day's minute files (in its directory, kept ones too, and in its local archives) by
     * path, minutes of holes left out as the daemon leaves them. */
    std::vector<std::pair<std::string, std::string>> day_files() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            const std::string day_dir = account_.day_dir(type);
            if (!fs::is_directory(fs::symlink_status(day_dir)))
                continue;
            for (const auto &e : fs::recursive_directory_iterator(day_dir)) {
                const std::string name = e.path().filename();
                if (!e.is_regular_file() || e.is_symlink() || e.file_size() >= (uintmax_t)holes_size)
                    continue;
                if (name.find(".halvesta-") != std::string::npos)
                    continue;
                if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
                    std::vector<std::string> inner;
                    archive_contents(e.path(), inner);
                    for (const std::string &c : inner)
                        out.emplace_back(e.path().string() + " (inside)", c);
                } else {
                    out.emplace_back(e.path(), content_of(e.path()));
                }
            }
        }
        const std::string archive = harness::cdr_day_archive_path(sw_.tree.cdr_dir(), day);
        std::vector<std::string> inner;
        if (fs::is_regular_file(fs::symlink_status(archive)))
            archive_contents(archive, inner);
        for (const std::string &c : inner)
            out.emplace_back(archive + " (inside)", c);
        return out;
    }

    static bool holds(const std::vector<std::string> &contents, const std::string &version) {
        for (const std::string &c : contents)
            if (c.compare(0, version.size(), version) == 0)
                return true;
        return false;
    }
    static std::string quote(const std::string &content) {
        std::string out = content.substr(0, content.find('\n'));
        return "\"" + out + (content.size() > out.size() + 1 ? "...\"" : "\"");
    }
    std::string log_tail() const {
        std::istringstream in(log_.text());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos ||
                line.find("due") != std::string::npos)
                lines.push_back(line);
        std::string out = trace_ + "\nlog (errors, warnings, days due):";
        for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); i++)
            out += "\n  " + lines[i];
        return out;
    }

    /* The property after every step: every version ever held is held. */
    void check(const std::string &when) {
        const std::vector<std::string> remote = remote_contents();
        for (const std::string &c : remote)
            model_.ever_held.insert(c);
        const std::vector<std::string> local = local_contents();
        for (const std::string &version : model_.ever_held)
            if (!holds(remote, version) && !holds(local, version))
                RC_FAIL("after " + when + ", version " + quote(version) +
                        " that a remote archive of the day held is held nowhere" + log_tail());
    }

    const harness::LocalDb &db_;
    const CloudStorages &st_;
    harness::TestSwitch sw_;
    Account account_;
    Daemon daemon_;
    Model model_;
    std::string trace_; /* what the steps show differs from what happened */
    harness::LogCapture log_{DEBUG};
};

/* Counts what was tried; RapidCheck's own messages say the rest. */
struct Listener : rc::detail::TestListener {
    void onTestCaseFinished(const rc::detail::CaseDescription &) override { cases++; }
    void onShrinkTried(const rc::detail::CaseDescription &, bool accepted) override { shrinks += accepted; }
    void onTestFinished(const rc::detail::TestMetadata &, const rc::detail::TestResult &) override {}
    int cases = 0, shrinks = 0;
};

int cases() {
    if (const char *n = getenv("HALVESTA_DAY_LIFE_CASES"))
        return atoi(n);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 2;
#else
    return 8;
#endif
}

class DayLifeTest : public ::testing::Test {
protected:
    DayLifeTest() { settings.get()->tempdir = strdup(tempdir.path().c_str()); }

    /* Checks property (RapidCheck's cases of it) and fails the test with the shrunk case, the
     * seed and what replays it. */
    template <class Property>
    void check(const char *name, Property property, int count, const std::string *last_failure = nullptr) {
        rc::detail::TestParams params = rc::detail::configuration().testParams;
        params.maxSuccess = count;
        params.maxSize = 24; /* steps of a case at most */
        rc::detail::TestMetadata metadata;
        metadata.id = std::string("DayLife/") + name;
        metadata.description = metadata.id;
        Listener listener;
        const auto result = rc::detail::checkProperty(rc::detail::toProperty(property), metadata, params, listener,
                                                      rc::detail::configuration().reproduce);
        std::cout << "day's life: " << listener.cases << " cases, " << listener.shrinks << " shrinks, seed "
                  << params.seed << std::endl;
        if (result.template is<rc::detail::SuccessResult>())
            return;
        std::ostringstream out;
        rc::detail::printResultMessage(result, out);
        if (rc::detail::FailureResult failure; result.match(failure)) {
            rc::detail::Configuration replay;
            replay.reproduce[metadata.id] = failure.reproduce;
            out << "\nseed " << params.seed << "; replay: RC_PARAMS=\"seed=" << params.seed
                << "\" HALVESTA_DAY_LIFE_CASES=" << params.maxSuccess << ", or the shrunk case alone: RC_PARAMS=\""
                << rc::detail::configToMinimalString(replay) << "\"";
        }
        if (last_failure != nullptr && !last_failure->empty())
            out << "\nthe shortest failing case said: " << *last_failure;
        FAIL() << out.str();
    }
    void live(const Life &life) { DayLife(db, st, settings, lives++).live(life); }

    harness::ScopedTimeZone tz;
    harness::LocalDb db;
    CloudStorages st{db};
    harness::ServiceSettings settings{CloudStorages::cdr, CloudStorages::pcap, st.pg_conf()};
    harness::TempDir tempdir;
    int lives = 0;
};

TEST_F(DayLifeTest, EveryVersionEverHeldStaysHeldAndNoDayStaysDue) {
    /* A failing sequence shrinks by dropping steps; once it has shrunk for shrink_budget, the
     * cases left pass at once, so that the shortest failure so far is the one printed. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto shrink_budget = std::chrono::seconds(getenv("HALVESTA_DAY_LIFE_CASES") ? 1800 : 40);
#else
    const auto shrink_budget = std::chrono::seconds(getenv("HALVESTA_DAY_LIFE_CASES") ? 1800 : 120);
#endif
    std::optional<std::chrono::steady_clock::time_point> first_failure;
    /* What the shortest failing case said: when the budget ran out, RapidCheck's own run of
     * it again passes and says nothing. */
    std::string last_failure;
    check(
        "EveryVersionEverHeldStaysHeldAndNoDayStaysDue",
        [&] {
            const Life life = *rc::gen::map(rc::gen::container<std::vector<Step>>(rc::gen::noShrink(gen_step())),
                                            [](std::vector<Step> steps) { return Life{std::move(steps)}; });
            if (first_failure && std::chrono::steady_clock::now() - *first_failure > shrink_budget)
                return;
            try {
                live(life);
            } catch (const rc::detail::CaseResult &failure) {
                if (!first_failure)
                    first_failure = std::chrono::steady_clock::now();
                last_failure = failure.description;
                throw;
            }
        },
        cases(), &last_failure);
}

/* Sequences that runs found, kept as regular cases (the deleted minute written again as a
 * review told it: no run within budget found that one). */
struct Kept {
    const char *name;
    Life life;
};

void PrintTo(const Kept &k, std::ostream *os) { *os << k.name; }

Step account(Act act, DataType type, int slot) { return Step{false, {act, type, slot}}; }
Step daemon(Job job, Hook hook = Hook::None, Action inside = {}, bool kill = false) {
    return Step{true, inside, job, hook, 0, kill};
}

const Kept kept_cases[] = {
    {"ACdrMinuteRewrittenKeepingSizeAndMtimeThenCompressed",
     {{account(Act::SameSizeAndMtime, DATA_CDR, 0), daemon(Job::Cleanup)}}},
    {"AMinuteOfHolesInARawPcapDay", {{account(Act::Holes, DATA_PCAP, 0)}}},
    {"AMinuteRewrittenAfterTheComparisonOfADayFoundHeld",
     {{account(Act::CopyInPlace, DATA_CDR, 0),
       daemon(Job::Backup, Hook::AfterCompare, {Act::SameSizeAndMtime, DATA_CDR, 0})}}},
    {"ADeletedMinuteWrittenAgainWithItsSizeAndMtimeAfterItsDayWasFoundHeld",
     {{account(Act::Delete, DATA_CDR, 0), account(Act::CopyInPlace, DATA_CDR, 1), daemon(Job::Reindex),
       daemon(Job::Backup), account(Act::BackAsBefore, DATA_CDR, 0), account(Act::Late, DATA_CDR, 0),
       daemon(Job::Reindex), daemon(Job::Backup)}}},
    {"AFilePlantedUnderAPrivateNameAndPutBackUnderAKeptName",
     {{account(Act::Planted, DATA_PCAP, 0), daemon(Job::Cleanup)}}},
};

class KeptLife : public DayLifeTest, public ::testing::WithParamInterface<Kept> {};

TEST_P(KeptLife, EveryVersionEverHeldStaysHeldAndNoDayStaysDue) {
    check(
        GetParam().name, [&] { live(GetParam().life); }, 1);
}

INSTANTIATE_TEST_SUITE_P(Found, KeptLife, ::testing::ValuesIn(kept_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
