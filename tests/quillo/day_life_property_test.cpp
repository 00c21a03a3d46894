// A day's life as a property: random sequences of what the switch's account does to one day
// (CDR and PCAP) and of the daemon's steps, with something placed inside a step at one of
// the objects' hooks (the account's action, a kill, a requested re-index on a second thread)
// and a storage that may answer badly for the step. Checked against a model that predicts:
// a journal of every version the account wrote and did not itself remove (and of every
// version a verified remote archive of the day ever held). After every step each of them is
// held: in the day's remote archive, or at rest in the day's layout (a minute file, kept
// versions, compressed minutes, the local CDR day archive); a version that grew is held by its
// longer form. Aside directories, temporary files and private removal names hold nothing.
// After quiet cycles: no day is due in the index, the last cycle sends nothing and reports no
// ERROR, every version is in the remote archive (minutes of holes left out, as the daemon
// leaves them); then a start-up and a purge, and the checks again.
//
// Each daemon step is one run of a process forked from the test (the put-back of private
// removal names happens at its first clean-up, as in the daemon), and a kill is that child's
// _exit at the chosen hook, leaving the files, the index and the storage exactly as they are at
// that instant. The start-up that follows is a new process (this program run again for
// DayLifeStartUp alone), so what the killed run left is older than it, as after a crash. A hook is chosen by
// name among those the step's job reaches, or as "any hook": the nth call of whichever hook
// comes, so that what is placed lands among the calls that come.
//
// The number of cases: HALVESTA_DAY_LIFE_CASES when set (scripts/test leaves it unset), else
// 8, or 2 under AddressSanitizer or ThreadSanitizer. Set, it is a long run: it goes on past a
// failure, groups the failures by what failed, shrinks the first case of each group by
// dropping steps (for HALVESTA_DAY_LIFE_SHRINK seconds a group, else 900) and prints them all
// at the end. Unset, the first failure shrinks through
// RapidCheck, which prints the steps and the RC_PARAMS that replay them.
// HALVESTA_DAY_LIFE_EXTRA names further kinds of step, comma-separated ("all" for every one):
//   forged          the account replaces a compressed file (a PCAP minute's .gz or the CDR day
//                   archive) by one of its own, with the same size and modification time
//   reindex-beside  a requested re-index runs on a second thread from a hook of the step on
//   cannot-look     the storage answers a size query with 403 (it cannot look)
#include "quillo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_storages.h"
#include "data_tree.h"
#include "index_db.h"
#include "local_db.h"
#include "application.h"
#include "log.h"
#include "log_capture.h"
#include "service_settings.h"
#include "sqlite.h"
#include "storage_env.h"
#include "switch_fixture.h"
#include "test_points.h"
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

/* Whether HALVESTA_DAY_LIFE_EXTRA turns the kind of step on. */
bool extra(const std::string &kind) {
    const char *list = getenv("HALVESTA_DAY_LIFE_EXTRA");
    if (list == nullptr)
        return false;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (item == kind || item == "all")
            return true;
    return false;
}

bool long_run() { return getenv("HALVESTA_DAY_LIFE_CASES") != nullptr; }

int cases() {
    if (const char *n = getenv("HALVESTA_DAY_LIFE_CASES"))
        return atoi(n);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 2;
#else
    return 8;
#endif
}

/* RapidCheck reads its settings from RC_PARAMS once, at its first check: the number of cases
 * and the steps of a case at most go there unless the caller set them. */
const bool params = [] {
    std::string p = getenv("RC_PARAMS") != nullptr ? getenv("RC_PARAMS") : "";
    if (p.find("max_success") == std::string::npos)
        p += " max_success=" + std::to_string(cases());
    if (p.find("max_size") == std::string::npos)
        p += " max_size=24";
    setenv("RC_PARAMS", p.c_str(), 1);
    return true;
}();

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
    Planted,
    Forged
};
enum class Job { Reindex, Cleanup, Purge, Backup, Leftovers };
enum class Hook {
    None,
    Any,
    BeforePack,
    RemoteCopy,
    AfterCompare,
    AfterUpload,
    BuilderOpen,
    BeforeRename,
    AfterRename,
    IndexStatement
};
/* What happens at the hook. */
enum class Cut { Account, Kill, Reindex };
/* How the storage answers during the step. */
enum class Answer { Well, SizeQueryFails, DownloadFails, UploadFails, StoredButFails, ListingFails, CannotLook };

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
    int nth = 0; /* at the hook's nth call in the step (0: the first) */
    Cut cut = Cut::Account;
    Answer answer = Answer::Well;
};

struct Life {
    std::vector<Step> steps;
};

const std::map<Act, const char *> act_names = {
    {Act::Late, "writes late"},
    {Act::RewriteInPlace, "rewrites in place"},
    {Act::RewriteByRename, "rewrites by rename"},
    {Act::CopyInPlace, "copies in place (same bytes, new inode)"},
    {Act::Append, "appends to"},
    {Act::SameSizeAndMtime, "rewrites keeping size and mtime of"},
    {Act::Delete, "deletes"},
    {Act::BackAsBefore, "writes again with its old size and mtime"},
    {Act::DayMovedAside, "moves the day directory aside and makes a new one for"},
    {Act::KeptToLink, "replaces a kept-<n> by a link, in the day of"},
    {Act::Fifo, "makes a FIFO as"},
    {Act::HardLink, "makes a hard link of another minute as"},
    {Act::Holes, "writes a minute of holes as"},
    {Act::Planted, "plants a private removal name beside"},
    {Act::Forged, "forges the compressed file (same size and mtime) holding"},
};
const std::map<Job, const char *> job_names = {{Job::Reindex, "re-index"},
                                               {Job::Cleanup, "clean-up with compression"},
                                               {Job::Purge, "purge"},
                                               {Job::Backup, "backup"},
                                               {Job::Leftovers, "start-up clean-up"}};
const std::map<Hook, const char *> hook_names = {{Hook::None, ""},
                                                 {Hook::Any, "at any hook"},
                                                 {Hook::BeforePack, "before the pack"},
                                                 {Hook::RemoteCopy, "at the remote copy"},
                                                 {Hook::AfterCompare, "after the comparison"},
                                                 {Hook::AfterUpload, "between upload and record"},
                                                 {Hook::BuilderOpen, "at the builders' open"},
                                                 {Hook::BeforeRename, "before a tree's rename"},
                                                 {Hook::AfterRename, "after a tree's rename"},
                                                 {Hook::IndexStatement, "at an index statement"}};
/* The hooks each job reaches. */
const std::map<Job, std::vector<Hook>> reached = {
    {Job::Reindex, {Hook::IndexStatement}},
    {Job::Cleanup, {Hook::BuilderOpen, Hook::BeforeRename, Hook::AfterRename, Hook::IndexStatement}},
    {Job::Purge, {Hook::BeforeRename, Hook::AfterRename, Hook::IndexStatement}},
    {Job::Backup,
     {Hook::BeforePack, Hook::RemoteCopy, Hook::AfterCompare, Hook::AfterUpload, Hook::BuilderOpen,
      Hook::BeforeRename, Hook::AfterRename, Hook::IndexStatement}}};
const std::map<Answer, const char *> answer_names = {{Answer::Well, ""},
                                                     {Answer::SizeQueryFails, "size queries fail (500)"},
                                                     {Answer::DownloadFails, "downloads fail (500)"},
                                                     {Answer::UploadFails, "uploads fail (503)"},
                                                     {Answer::StoredButFails, "uploads are stored but answered 500"},
                                                     {Answer::ListingFails, "listings fail (500)"},
                                                     {Answer::CannotLook, "size queries answer 403"}};
/* The stand-in's settings for each answer (every one undone after the step). */
const std::map<Answer, const char *> answer_settings = {
    {Answer::Well, "{}"},
    {Answer::SizeQueryFails, R"({"fail": {"meta": {"status": 500}}})"},
    {Answer::DownloadFails, R"({"fail": {"media": {"status": 500}}})"},
    {Answer::UploadFails, R"({"fail": {"upload_put": {"status": 503}}})"},
    {Answer::StoredButFails, R"({"put_status": 500})"},
    {Answer::ListingFails, R"({"fail": {"list": {"status": 500}}})"},
    {Answer::CannotLook, R"({"fail": {"meta": {"status": 403}}})"}};

bool makes_a_file(Act act) { return act == Act::Late || act == Act::Fifo || act == Act::HardLink || act == Act::Holes; }

std::string show_action(const Action &a) {
    const bool makes = makes_a_file(a.act);
    return std::string("account ") + act_names.at(a.act) + (makes ? " the first free " : " ") + data_types[a.type] +
           " minute " + (makes ? "from 10:0" : "10:0") + std::to_string(a.slot);
}

std::string show_step(const Step &s) {
    if (!s.daemon)
        return show_action(s.action);
    std::string out = std::string("daemon ") + job_names.at(s.job);
    if (s.answer != Answer::Well)
        out += std::string(" (storage: ") + answer_names.at(s.answer) + ")";
    if (s.hook == Hook::None)
        return out;
    out += std::string(", ") + hook_names.at(s.hook) + " (call " + std::to_string(s.nth + 1) + "): ";
    switch (s.cut) {
    case Cut::Kill:
        return out + "killed, then started again";
    case Cut::Reindex:
        return out + "a requested re-index starts on a second thread";
    case Cut::Account:
        break;
    }
    return out + show_action(s.action);
}

void showValue(const Life &life, std::ostream &os) {
    os << "\n";
    for (size_t i = 0; i < life.steps.size(); i++)
        os << "  " << i + 1 << ". " << show_step(life.steps[i]) << "\n";
}

rc::Gen<Action> gen_action() {
    std::vector<Act> acts = {Act::Late,         Act::Late,         Act::RewriteInPlace, Act::RewriteByRename,
                             Act::CopyInPlace,  Act::CopyInPlace,  Act::Append,         Act::SameSizeAndMtime,
                             Act::Delete,       Act::Delete,       Act::BackAsBefore,   Act::DayMovedAside,
                             Act::KeptToLink,   Act::Fifo,         Act::HardLink,       Act::Holes,
                             Act::Planted};
    if (extra("forged"))
        acts.insert(acts.end(), {Act::Forged, Act::Forged});
    return rc::gen::build<Action>(rc::gen::set(&Action::act, rc::gen::elementOf(acts)),
                                  rc::gen::set(&Action::type, rc::gen::element(DATA_CDR, DATA_PCAP)),
                                  rc::gen::set(&Action::slot, rc::gen::inRange(0, slots)));
}

/* One of the values, each as often as its weight says. */
template <class T> rc::Gen<T> weighted(const std::vector<std::pair<int, T>> &choices) {
    std::vector<T> all;
    for (const auto &[weight, value] : choices)
        all.insert(all.end(), weight, value);
    return rc::gen::elementOf(all);
}

rc::Gen<Step> gen_daemon_step(Job job) {
    /* No hook thrice, any hook twice, each hook the job reaches once. */
    std::vector<Hook> hooks = {Hook::None, Hook::None, Hook::None, Hook::Any, Hook::Any};
    hooks.insert(hooks.end(), reached.at(job).begin(), reached.at(job).end());
    std::vector<std::pair<int, Cut>> cuts = {{6, Cut::Account}, {2, Cut::Kill}};
    if (extra("reindex-beside"))
        cuts.push_back({2, Cut::Reindex});
    std::vector<std::pair<int, Answer>> answers = {{16, Answer::Well},         {1, Answer::SizeQueryFails},
                                                   {1, Answer::DownloadFails}, {1, Answer::UploadFails},
                                                   {1, Answer::StoredButFails}, {1, Answer::ListingFails}};
    if (extra("cannot-look"))
        answers.push_back({2, Answer::CannotLook});
    return rc::gen::build<Step>(rc::gen::set(&Step::daemon, rc::gen::just(true)),
                                rc::gen::set(&Step::action, gen_action()), rc::gen::set(&Step::job, rc::gen::just(job)),
                                rc::gen::set(&Step::hook, rc::gen::elementOf(hooks)),
                                rc::gen::set(&Step::nth, rc::gen::inRange(0, 4)),
                                rc::gen::set(&Step::cut, weighted(cuts)),
                                rc::gen::set(&Step::answer, weighted(answers)));
}

rc::Gen<Step> gen_step() {
    const auto account = rc::gen::map(gen_action(), [](const Action &a) { return Step{false, a}; });
    const auto daemon =
        rc::gen::mapcat(rc::gen::element(Job::Reindex, Job::Cleanup, Job::Purge, Job::Backup, Job::Backup),
                        gen_daemon_step);
    return rc::gen::weightedOneOf<Step>({{3, account}, {2, daemon}});
}

/* ---- the switch and its account (the system) ---- */

/* A file's content; of a file of the size of a minute of holes, only its head. */
std::string content_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= holes_size) {
        std::string head(64, '\0');
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
        const ssize_t n = fd < 0 ? 0 : read(fd, head.data(), head.size());
        if (fd >= 0)
            close(fd);
        head.resize(n > 0 ? n : 0);
        return head;
    }
    try {
        return harness::read_file(path);
    } catch (const std::exception &) {
        return "";
    }
}

bool compressed_name(const std::string &name) {
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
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
        if (compressed_name(name)) {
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

/* What a regular file holds: its content, or for a compressed one what it packs. */
std::vector<std::string> versions_in(const std::string &path) {
    std::vector<std::string> out;
    if (compressed_name(path))
        archive_contents(path, out);
    else
        out.push_back(content_of(path));
    return out;
}

/* The model: every version the account wrote and did not itself remove (a minute of holes
 * marked: the daemon leaves it out of its archives), and every version a verified remote
 * archive of the day ever held. A version planted under a private removal name is the
 * daemon's to see from its next clean-up on, which puts it back. A step's child writes what
 * its account did to `out_fd` instead; the test reads it back once the child ended. */
struct Journal {
    std::map<std::string, bool> written; /* version -> left out by the daemon's rule */
    std::set<std::string> planted;
    std::set<std::string> ever_remote;
    int out_fd = -1;

    void wrote(const std::string &version, bool left_out = false) { note(left_out ? 'h' : '+', version); }
    void wrote_planted(const std::string &version) { note('p', version); }
    /* A clean-up ran: what was planted is put back. */
    void cleaned_up() {
        for (const std::string &version : planted)
            written[version] = false;
        planted.clear();
    }
    void removed(const std::string &version) { note('-', version); }
    void removed_below(const std::string &dir) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(dir)))
            return;
        for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && !it->is_symlink())
                for (const std::string &v : versions_in(it->path()))
                    removed(v);
    }
    void note(char op, const std::string &version) {
        if (out_fd < 0) {
            apply(op, version);
            return;
        }
        const uint32_t size = version.size();
        std::string record(1, op);
        record.append((const char *)&size, sizeof(size));
        record += version;
        if (::write(out_fd, record.data(), record.size()) != (ssize_t)record.size())
            _exit(1);
    }
    void apply(char op, const std::string &version) {
        if (op == '-') {
            written.erase(version);
            planted.erase(version);
        } else if (op == 'p')
            planted.insert(version);
        else
            written[version] = op == 'h';
    }
    /* Applies what a child wrote to the file open at fd, and empties it. */
    void replay(int fd) {
        std::string all;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
            all.append(buf, n);
        for (size_t at = 0; at + 1 + sizeof(uint32_t) <= all.size();) {
            uint32_t size;
            memcpy(&size, all.data() + at + 1, sizeof(size));
            apply(all[at], all.substr(at + 1 + sizeof(size), size));
            at += 1 + sizeof(size) + size;
        }
        (void)!ftruncate(fd, 0);
    }
};

struct Account {
    const harness::TestSwitch &sw;
    std::string scratch;                        /* outside the data directories */
    Journal &journal;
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
    /* Writes content at p (a new version) and notes it (as planted, with `planting`). */
    void write(const std::string &p, const std::string &content, int flags = O_TRUNC, bool planting = false) {
        fs::create_directories(fs::path(p).parent_path());
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | flags, 0644);
        if (fd < 0)
            return; /* a FIFO or a link stands there */
        if (::write(fd, content.data(), content.size()) != (ssize_t)content.size())
            throw std::runtime_error("cannot write " + p);
        close(fd);
        set_mtime(p, ++mtime);
        struct stat st;
        if (planting)
            journal.wrote_planted(content_of(p));
        else
            journal.wrote(content_of(p), stat(p.c_str(), &st) == 0 && st.st_size >= holes_size);
    }
    static bool regular(const std::string &p, struct stat *st) {
        return lstat(p.c_str(), st) == 0 && S_ISREG(st->st_mode);
    }

    /* What makes a file acts on the first free minute from its slot on, if any. */
    Action placed(Action a) const {
        if (!makes_a_file(a.act))
            return a;
        struct stat st;
        for (int n = 0; n < slots && lstat(path(a).c_str(), &st) == 0; n++)
            a.slot = (a.slot + 1) % slots;
        return a;
    }

    /* Replaces the compressed file holding the minute by one of the account's own that holds a
     * new version of it, with the same size and modification time; none when no size fits. */
    void forge(const Action &a) {
        const time_t t = day + 10 * 3600 + 60 * a.slot;
        const std::string gz = a.type == DATA_CDR ? harness::cdr_day_archive_path(sw.tree.cdr_dir(), t)
                                                  : harness::pcap_minute_gz_path(sw.tree.pcap_dir(), t);
        struct stat st;
        if (!regular(gz, &st))
            return;
        std::vector<std::pair<std::string, std::string>> entries;
        try {
            entries = harness::read_archive(gz);
        } catch (const std::exception &) {
            return;
        }
        const std::string minute = fs::path(path(a)).filename();
        for (int tries = 0; tries < 20; tries++) {
            const std::string forged = scratch + "/forged.gz", content = fresh(a);
            std::vector<std::pair<std::string, std::string>> mine = entries;
            bool placed = false;
            for (auto &[name, data] : mine)
                if (!placed && fs::path(name).filename() == minute) {
                    data = content;
                    placed = true;
                }
            if (a.type == DATA_PCAP)
                harness::write_zip(forged, minute, content);
            else if (placed)
                harness::write_tar_gz(forged, mine);
            else
                return;
            if ((off_t)fs::file_size(forged) != st.st_size)
                continue;
            for (const std::string &v : versions_in(gz))
                journal.removed(v);
            fs::rename(forged, gz);
            set_mtime(gz, st.st_mtim.tv_sec);
            for (const std::string &v : versions_in(gz))
                journal.wrote(v);
            return;
        }
    }

    void act(Action a) {
        a = placed(a);
        const std::string p = path(a);
        struct stat st;
        const bool here = regular(p, &st), taken = lstat(p.c_str(), &st) == 0;
        const std::string before = here ? content_of(p) : "";
        switch (a.act) {
        case Act::Late:
            if (!taken)
                write(p, fresh(a));
            break;
        case Act::RewriteInPlace:
            if (here) {
                journal.removed(before);
                write(p, fresh(a));
            }
            break;
        case Act::RewriteByRename:
            if (here) {
                journal.removed(before);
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
            if (here) {
                journal.removed(before);
                write(p, "+" + fresh(a).substr(4), O_APPEND);
            }
            break;
        case Act::SameSizeAndMtime:
            if (here) {
                journal.removed(before);
                write(p, fresh(a, st.st_size));
                set_mtime(p, st.st_mtim.tv_sec);
            }
            break;
        case Act::Delete:
            if (taken) {
                if (here) {
                    deleted[p] = st;
                    journal.removed(before);
                }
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
                journal.removed_below(day_dir(a.type));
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
                        journal.removed_below(kept);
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
                const std::string head = fresh(a);
                write(p, head);
                journal.removed(head);
                (void)!truncate(p.c_str(), holes_size);
                set_mtime(p, mtime);
                journal.wrote(content_of(p), true);
            }
            break;
        case Act::Planted: {
            const std::string planted = p + ".halvesta-removing.1";
            if (regular(planted, &st))
                journal.removed(content_of(planted));
            write(planted, fresh(a), O_TRUNC, true);
            break;
        }
        case Act::Forged:
            forge(a);
            break;
        }
    }
};

/* ---- the daemon's steps, each in a process of its own ---- */

/* What a step's child does at the hooks: nothing, the account's action, a kill or a re-index
 * on a second thread. Hooks come on the re-index's thread too. */
struct InStep {
    Hook hook = Hook::None;
    int nth = 0;
    Cut cut = Cut::Account;
    Action action;
    Account *account = nullptr;
    const struct switch_conf *swi = nullptr;
} in_step;
std::mutex in_step_mutex;
int in_step_calls = 0;
std::optional<Hook> came;  /* the hook the cut was placed at, once it came */
std::thread beside;        /* the requested re-index */
int report_fd = -1;        /* where the child says which hook came */

/* A step's exit status: killed, or these bits. */
constexpr int killed_status = 42, failed_status = 1, hook_came_status = 4;

void at(Hook hook) {
    std::lock_guard<std::mutex> lock(in_step_mutex);
    if (came || (in_step.hook != Hook::Any && hook != in_step.hook) || in_step_calls++ != in_step.nth)
        return;
    came = hook;
    if (report_fd >= 0)
        (void)!write(report_fd, hook_names.at(hook), strlen(hook_names.at(hook)));
    switch (in_step.cut) {
    case Cut::Kill:
        log_sink_flush();
        _exit(killed_status);
    case Cut::Reindex:
        beside = std::thread([swi = *in_step.swi] {
            struct switch_conf copy = swi;
            reindex_local_switch(&copy, DATA_CDR);
            reindex_local_switch(&copy, DATA_PCAP);
        });
        break;
    case Cut::Account:
        in_step.account->act(in_step.action);
        break;
    }
}

/* The points a step reaches, each telling at(), for the life of the object. */
struct StepPoints {
    harness::AtPoint pack{TEST_POINT_BEFORE_PACK, [](const test_point_at &) { at(Hook::BeforePack); }};
    harness::AtPoint copy{TEST_POINT_REMOTE_COPY, [](const test_point_at &) { at(Hook::RemoteCopy); }};
    harness::AtPoint compare{TEST_POINT_AFTER_COMPARE, [](const test_point_at &) { at(Hook::AfterCompare); }};
    harness::AtPoint upload{TEST_POINT_AFTER_UPLOAD, [](const test_point_at &) { at(Hook::AfterUpload); }};
    harness::AtPoint open{TEST_POINT_BUILDER_OPEN, [](const test_point_at &) { at(Hook::BuilderOpen); }};
    harness::AtPoint before_rename{TEST_POINT_BEFORE_RENAME, [](const test_point_at &) { at(Hook::BeforeRename); }};
    harness::AtPoint after_rename{TEST_POINT_AFTER_RENAME, [](const test_point_at &) { at(Hook::AfterRename); }};
    harness::AtPoint statement{TEST_POINT_INDEX_STATEMENT, [](const test_point_at &p) {
                                   if (!p.flag)
                                       at(Hook::IndexStatement);
                               }};
};

/* What tells this program, run again, to be a start-up: the fields (a line each) its
 * DayLifeStartUp reads. */
constexpr const char *start_var = "HALVESTA_DAY_LIFE_START";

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
    /* Runs jobs in a child (cut as `cut` says, what its account does noted at journal_fd); its
     * exit status: killed_status, or failed_status when a job gave -1, with hook_came_status
     * when the hook came (its name then in *came_at). */
    int run(const std::vector<Job> &jobs, const InStep &cut = {}, int journal_fd = -1,
            std::string *came_at = nullptr) {
        int report[2];
        if (pipe(report) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            close(report[0]);
            report_fd = report[1];
            int status = 0;
            try {
                in_step = cut;
                in_step.swi = &swi;
                if (cut.account != nullptr)
                    cut.account->journal.out_fd = journal_fd;
                const StepPoints points;
                retention(5, 5);
                for (Job j : jobs)
                    status |= job(j) != 0 ? failed_status : 0;
                if (beside.joinable())
                    beside.join();
            } catch (const std::exception &) {
                status = failed_status;
            }
            status |= came ? hook_came_status : 0;
            log_sink_flush();
            _exit(status);
        }
        close(report[1]);
        std::string said;
        char buf[256];
        for (ssize_t n; (n = read(report[0], buf, sizeof(buf))) > 0;)
            said.append(buf, n);
        close(report[0]);
        if (came_at != nullptr)
            *came_at = said;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    std::string told; /* what a start-up in a new process is told (see DayLifeStartUp) */
    /* A start-up in a new process (this program run again for DayLifeStartUp alone): the
     * re-index, then the first clean-up (leftovers put back or removed; a temporary file of a
     * killed run is older than the process). 0, or -1 when it failed. */
    int start() {
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            setenv(start_var, told.c_str(), 1);
            execl("/proc/self/exe", "day_life_start_up", "--gtest_filter=DayLifeStartUp.DISABLED_InANewProcess",
                  "--gtest_also_run_disabled_tests", (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    }
    int cycle() { return run({Job::Reindex, Job::Backup}); }
};

/* How often what was placed at a hook came, over the whole run. */
struct HookStats {
    long placed = 0, came = 0, kills_placed = 0, kills_came = 0;
} hook_stats;

/* ---- the property ---- */

/* A failure of the property: what failed (the group of a long run) and the whole story. */
struct Lost {
    std::string what;
    std::string story;
};

class DayLife {
public:
    DayLife(const harness::LocalDb &db, const CloudStorages &st, harness::ServiceSettings &settings, int n)
        : db_(db), st_(st), sw_(db, "life" + std::to_string(n)),
          account_{sw_, db.dir() / ("life" + std::to_string(n) + "/scratch"), journal_, 0, day + 12 * 3600, {}, 0},
          daemon_{settings, sw_.conf(), {}} {
        fs::create_directories(account_.scratch);
        journal_fd_ =
            open((account_.scratch + "/journal").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string conf = account_.scratch + "/start.conf";
        harness::write_file(conf, "server_name test\nsqlite_db " + harness::local_db_path() + "\n");
        for (const std::string &field : {conf, log_.path(), std::string(settings.get()->tempdir), sw_.uuid, sw_.name,
                                         sw_.tree.cdr_dir(), sw_.tree.pcap_dir()})
            daemon_.told += field + "\n";
    }
    ~DayLife() {
        close(journal_fd_);
        st_.standin.config(R"({"fail": {}, "put_status": null})");
        switch_delete(sw_.name.c_str());
        std::error_code ec;
        fs::remove_all(db_.dir() / sw_.name, ec);
    }

    /* Lives the life; throws Lost when the property fails. */
    void live(const Life &life) {
        for (int slot = 0; slot < 3; slot++)
            for (DataType type : {DATA_CDR, DATA_PCAP})
                account_.act({Act::Late, type, slot});
        if (daemon_.cycle() != 0)
            fail("the first backup failed", "the first backup failed");
        check("the first backup");
        for (size_t i = 0; i < life.steps.size(); i++) {
            const Step &s = life.steps[i];
            if (!s.daemon) {
                account_.act(s.action);
            } else {
                const InStep cut{s.hook, s.nth, s.cut, s.action, &account_};
                st_.standin.config(answer_settings.at(s.answer));
                std::string came_at;
                const int status = daemon_.run({s.job}, cut, journal_fd_, &came_at);
                st_.standin.config(R"({"fail": {}, "put_status": null})");
                /* A clean-up puts back what was planted before it; what its account planted
                 * inside it may come after its put-back. */
                if (s.job == Job::Cleanup || s.job == Job::Purge)
                    journal_.cleaned_up();
                journal_.replay(journal_fd_);
                const bool killed = status == killed_status;
                if (s.hook != Hook::None) {
                    hook_stats.placed++;
                    hook_stats.came += killed || (status & hook_came_status);
                    hook_stats.kills_placed += s.cut == Cut::Kill;
                    hook_stats.kills_came += killed;
                }
                if (s.hook != Hook::None && !killed && !(status & hook_came_status))
                    trace_ += "\n  step " + std::to_string(i + 1) + ": the hook never came";
                else if (s.hook == Hook::Any)
                    trace_ += "\n  step " + std::to_string(i + 1) + ": placed " + came_at;
                account_.version += 1000; /* past what the child wrote: every content stays new */
                account_.mtime += 1000;
                if (killed && daemon_.start() != 0)
                    fail("a start-up failed", "the start-up after step " + std::to_string(i + 1) + " failed");
                if (killed)
                    journal_.cleaned_up();
                check("step " + std::to_string(i + 1));
            }
        }
        quiet_cycles();
        /* A start-up (leftovers looked at anew, what was planted put back) and its cycle, then
         * the same; then a purge of what was sent, which may leave a day due (a hard link's
         * change time changes when its other name goes), and every version held and sent. */
        if (daemon_.start() != 0)
            fail("a start-up failed", "the start-up after the quiet cycles failed");
        journal_.cleaned_up();
        check("the start-up after the quiet cycles");
        if (daemon_.cycle() != 0)
            fail("the cycle after the start-up failed", "the cycle after the start-up failed");
        check("the cycle after the start-up");
        everything_sent("the cycle after the start-up");
        if (daemon_.run({Job::Purge}) != 0)
            fail("the purge after the quiet cycles failed", "the purge after the quiet cycles failed");
        check("the purge after the quiet cycles");
        everything_sent("the purge after the quiet cycles", false);
    }

private:
    [[noreturn]] void fail(const std::string &what, const std::string &story) const {
        throw Lost{what, story + log_tail()};
    }

    /* Quiet cycles: the last one sends nothing and reports no ERROR; nothing stays due. */
    void quiet_cycles() {
        for (int quiet = 0; quiet < 3; quiet++) {
            const long before = uploads();
            const size_t log_before = log_.text().size();
            if (daemon_.cycle() != 0)
                fail("a quiet cycle failed", "quiet cycle " + std::to_string(quiet + 1) + " failed");
            check("quiet cycle " + std::to_string(quiet + 1));
            if (quiet < 2)
                continue;
            if (uploads() != before)
                fail("the last quiet cycle sent the day again", "the last quiet cycle sent the day again");
            const std::string last = log_.text().substr(log_before);
            if (const size_t error = last.find("ERROR"); error != std::string::npos)
                fail("the last quiet cycle reported an ERROR",
                     "the last quiet cycle reported: " + last.substr(error, last.find('\n', error) - error));
        }
        everything_sent("the quiet cycles");
    }

    /* Nothing is due (where `due_too`), and every version at rest in the day is in its remote
     * archive. */
    void everything_sent(const std::string &when, bool due_too = true) {
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            if (!due_too)
                break;
            std::vector<IndexDueDay> due;
            if (index_db_due_days(sw_.uuid.c_str(), type, (long)utc(2024, 1, 20), 0, due) != 0 || !due.empty())
                fail("a day stays due", "after " + when + ", the " + std::string(data_types[type]) +
                                            " day stays due in the index");
        }
        const std::vector<std::string> remote = remote_contents();
        for (const auto &[path, content] : layout_files())
            if (!holds(remote, content) && !left_out(content))
                fail("a version at rest in the day is in no remote archive",
                         "after " + when + ", '" + path + "' (" + quote(content) +
                             ") is in no remote archive: its day stays due");
        for (const auto &[version, left] : journal_.written)
            if (!left && !holds(remote, version))
                fail("a version the account wrote is in no remote archive",
                     "after " + when + ", version " + quote(version) + " is in no remote archive");
    }

    /* Whether the daemon leaves the content out by its own rule: a minute of holes. */
    bool left_out(const std::string &content) const {
        for (const auto &[version, left] : journal_.written)
            if (left && content.compare(0, version.size(), version) == 0)
                return true;
        return false;
    }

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
    /* What rests in the day's layout, by path: the regular files below the day directory
     * in hour and kept directories (compressed ones opened, their entries "(inside)"),
     * private and temporary names left out, and the entries of the local CDR day archive. */
    std::vector<std::pair<std::string, std::string>> layout_files() const {
        std::vector<std::pair<std::string, std::string>> out;
        const auto layout_dir = [](const std::string &name) {
            int n = 0, len = 0;
            return (name.size() == 2 && isdigit((unsigned char)name[0]) && isdigit((unsigned char)name[1])) ||
                   (sscanf(name.c_str(), "kept-%d%n", &n, &len) == 1 && (size_t)len == name.size());
        };
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            const std::string day_dir = account_.day_dir(type);
            if (!fs::is_directory(fs::symlink_status(day_dir)))
                continue;
            for (auto it = fs::recursive_directory_iterator(day_dir); it != fs::recursive_directory_iterator(); ++it) {
                const std::string name = it->path().filename();
                if (it->is_symlink())
                    continue;
                if (it->is_directory()) {
                    if (!layout_dir(name))
                        it.disable_recursion_pending();
                    continue;
                }
                if (!it->is_regular_file() || name.find(".halvesta-") != std::string::npos)
                    continue;
                if (compressed_name(name)) {
                    std::vector<std::string> inner;
                    archive_contents(it->path(), inner);
                    for (const std::string &c : inner)
                        out.emplace_back(it->path().string() + " (inside)", c);
                } else {
                    out.emplace_back(it->path(), content_of(it->path()));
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

    /* The property after every step: every version in the journal is held. */
    void check(const std::string &when) {
        const std::vector<std::string> remote = remote_contents();
        for (const std::string &c : remote)
            journal_.ever_remote.insert(c);
        std::vector<std::string> local;
        for (auto &[path, content] : layout_files())
            local.push_back(std::move(content));
        for (const auto &[version, left] : journal_.written)
            if (!holds(remote, version) && !holds(local, version))
                fail("a version the account wrote is held nowhere",
                     "after " + when + ", version " + quote(version) +
                         " that the account wrote and did not remove is held nowhere");
        for (const std::string &version : journal_.ever_remote)
            if (!holds(remote, version) && !holds(local, version))
                fail("a version a remote archive held is held nowhere",
                     "after " + when + ", version " + quote(version) +
                         " that a remote archive of the day held is held nowhere");
    }

    const harness::LocalDb &db_;
    const CloudStorages &st_;
    harness::TestSwitch sw_;
    Journal journal_;
    Account account_;
    Daemon daemon_;
    int journal_fd_ = -1;
    std::string trace_; /* what the steps show differs from what happened */
    harness::LogCapture log_{DEBUG};
};

class DayLifeTest : public ::testing::Test {
protected:
    DayLifeTest() { settings.get()->tempdir = strdup(tempdir.path().c_str()); }

    void live(const Life &life) { DayLife(db, st, settings, lives++).live(life); }
    /* What failed when the life is lived, if anything. */
    std::optional<Lost> try_life(const Life &life) {
        try {
            live(life);
        } catch (const Lost &lost) {
            return lost;
        }
        return std::nullopt;
    }
    /* The life with steps dropped, one at a time from the last, while the same thing fails;
     * for `budget` at most. */
    std::pair<Life, Lost> shrink(Life life, Lost lost, std::chrono::seconds budget) {
        const auto until = std::chrono::steady_clock::now() + budget;
        for (size_t i = life.steps.size(); i-- > 0 && std::chrono::steady_clock::now() < until;) {
            Life fewer = life;
            fewer.steps.erase(fewer.steps.begin() + i);
            if (auto again = try_life(fewer); again && again->what == lost.what) {
                life = std::move(fewer);
                lost = *again;
            }
        }
        return {life, lost};
    }

    harness::ScopedTimeZone tz;
    harness::LocalDb db;
    CloudStorages st{db};
    harness::ServiceSettings settings{CloudStorages::cdr, CloudStorages::pcap, st.pg_conf()};
    harness::TempDir tempdir;
    int lives = 0;
};

Life gen_life() {
    return *rc::gen::map(rc::gen::container<std::vector<Step>>(rc::gen::noShrink(gen_step())),
                         [](std::vector<Step> steps) { return Life{std::move(steps)}; });
}

TEST_F(DayLifeTest, EveryVersionWrittenStaysHeldAndNoDayStaysDue) {
    if (long_run()) {
        /* Every case is lived; failures are grouped by what failed. */
        struct Group {
            int count = 0;
            Life first;
            Lost lost;
        };
        std::map<std::string, Group> groups;
        int lived = 0;
        const bool ok = rc::check("a day's life, long", [&] {
            const Life life = gen_life();
            lived++;
            if (auto lost = try_life(life)) {
                Group &g = groups[lost->what];
                if (g.count++ == 0) {
                    g.first = life;
                    g.lost = *lost;
                }
                std::cout << "case " << lived << ": " << lost->what << ", in:";
                showValue(life, std::cout);
                std::cout << lost->story << std::endl;
            }
        });
        EXPECT_TRUE(ok);
        std::cout << "day's life: " << lived << " cases; hooks placed " << hook_stats.placed << ", came "
                  << hook_stats.came << "; kills placed " << hook_stats.kills_placed << ", came "
                  << hook_stats.kills_came << std::endl;
        std::ostringstream out;
        for (auto &[what, g] : groups) {
            const char *budget = getenv("HALVESTA_DAY_LIFE_SHRINK");
            auto [life, lost] = shrink(g.first, g.lost, std::chrono::seconds(budget ? atoi(budget) : 900));
            out << "\n" << what << ": " << g.count << " of " << lived << " cases; shrunk to:";
            showValue(life, out);
            out << lost.story << "\n";
        }
        if (!groups.empty())
            ADD_FAILURE() << out.str();
        return;
    }
    /* A failing life shrinks by dropping steps; once it has shrunk for shrink_budget, the
     * cases left pass at once, so that the shortest failure so far is the one printed. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto shrink_budget = std::chrono::seconds(40);
#else
    const auto shrink_budget = std::chrono::seconds(120);
#endif
    std::optional<std::chrono::steady_clock::time_point> first_failure;
    std::string last_failure;
    const bool ok = rc::check("a day's life", [&] {
        const Life life = gen_life();
        if (first_failure && std::chrono::steady_clock::now() - *first_failure > shrink_budget)
            return;
        if (auto lost = try_life(life)) {
            if (!first_failure)
                first_failure = std::chrono::steady_clock::now();
            last_failure = lost->what + ": " + lost->story;
            RC_FAIL(last_failure);
        }
    });
    EXPECT_TRUE(ok) << "the shortest failing case said: " << last_failure;
}

/* Sequences that runs found, kept as regular cases (the deleted minute written again as a
 * review told it: no run within budget found that one). */
struct Kept {
    const char *name;
    Life life;
};

void PrintTo(const Kept &k, std::ostream *os) { *os << k.name; }

Step account(Act act, DataType type, int slot) { return Step{false, {act, type, slot}}; }
Step daemon(Job job, Hook hook = Hook::None, Action inside = {}, Cut cut = Cut::Account) {
    return Step{true, inside, job, hook, 0, cut};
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
    {"AKeptDirectoryReplacedByALinkInADayCompressedLocally",
     {{account(Act::RewriteInPlace, DATA_CDR, 0), daemon(Job::Backup), account(Act::KeptToLink, DATA_CDR, 0),
       daemon(Job::Cleanup), account(Act::Late, DATA_CDR, 3)}}},
};

class KeptLife : public DayLifeTest, public ::testing::WithParamInterface<Kept> {};

TEST_P(KeptLife, EveryVersionWrittenStaysHeldAndNoDayStaysDue) {
    if (auto lost = try_life(GetParam().life)) {
        std::ostringstream steps;
        showValue(GetParam().life, steps);
        FAIL() << lost->what << ", in:" << steps.str() << lost->story;
    }
}

/* A start-up of a day's life in a new process: run by Daemon::start, which tells it what in
 * HALVESTA_DAY_LIFE_START; it ends the process with 0, or 1 when a job failed. */
TEST(DayLifeStartUp, DISABLED_InANewProcess) {
    const char *told = getenv(start_var);
    if (told == nullptr)
        GTEST_SKIP() << "run by the day's life only";
    std::vector<std::string> f;
    std::stringstream in(told);
    for (std::string line; std::getline(in, line);)
        f.push_back(line);
    if (f.size() != 7 || app_cfg_read(f[0].c_str(), 1) != 0)
        _exit(2);
    sqlite_init();
    log_init(INFO);
    log_set_stderr(0);
    log_set_level(DEBUG);
    if (log_set_file(f[1].c_str()) != 0)
        _exit(2);
    harness::ServiceSettings settings(CloudStorages::cdr, CloudStorages::pcap);
    settings.get()->tempdir = strdup(f[2].c_str());
    Daemon daemon{settings, {f[3].data(), f[4].data(), f[5].data(), f[6].data(), 0}, {}};
    daemon.retention(5, 5);
    const int failed = daemon.job(Job::Reindex) | daemon.job(Job::Leftovers);
    log_sink_flush();
    _exit(failed != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Found, KeptLife, ::testing::ValuesIn(kept_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
