// A day's life as a property: random sequences of what the switch's account does to one day
// (CDR and PCAP) and of the daemon's steps, with something placed inside a step at one of
// the objects' hooks (the account's action, a kill, a requested re-index on a second thread,
// a second switch handed over) and a storage that may answer badly for the step. Checked
// against a model that predicts: a journal of every version the account wrote and did not
// itself remove (and of every version a verified remote archive of the day ever held). After
// every step each of them is held: in the day's remote archive, or at rest in the day's layout
// (a minute file, kept versions, compressed minutes, the local CDR day archive); a version
// that grew is held by its longer form. Aside directories, temporary files and private removal
// names hold nothing. Once the second switch is removed, nothing more is sent under its name.
// After quiet cycles: no day is due in the index, the last cycle sends nothing and reports no
// ERROR, every version is in the remote archive (minutes and entries of holes left out, as the
// daemon leaves them); then a start-up and a purge, and the checks again.
//
// Each daemon step is one run of a process forked from the test (the put-back of private
// removal names happens at its first clean-up, as in the daemon), and a kill is that child's
// _exit at the chosen hook, leaving the files, the index and the storage exactly as they are at
// that instant. The start-up that follows is a new process (this program run again for
// DayLifeStartUp alone), so what the killed run left is older than it, as after a crash. A
// hook is chosen by name among those the step's job reaches, or as "any hook"; it is placed at
// one of about as many calls as come in such a step (calls_come; a long run prints the calls
// that came). The hook just after a removal is met where the removal reaches the system (the
// unlink of a private removal name), so that a kill or a requested re-index lands between a
// compression's removal of a raw file and what it records of it. A requested re-index placed outside an index statement runs to its end before
// the step goes on.
//
// The number of cases: HALVESTA_DAY_LIFE_CASES when set (scripts/test leaves it unset), else
// 8, or 2 under AddressSanitizer or ThreadSanitizer. Set, it is a long run: it goes on past a
// failure, groups the failures by what failed, shrinks the first case of each group by
// dropping steps (for HALVESTA_DAY_LIFE_SHRINK seconds a group, else 900) and prints them all
// at the end. Unset, the first failure shrinks through
// RapidCheck, which prints the steps and the RC_PARAMS that replay them.
// HALVESTA_DAY_LIFE_EXTRA names further kinds of step, comma-separated ("all" for every one;
// off by default, they take the short run well past a minute):
//   forged          the account writes a compressed file of its own (a PCAP minute's .gz, the
//                   CDR day archive) holding other bytes with a minute's size and time
//   sparse          the account writes a compressed file of sparse entries, or of holes
//   reindex-beside  a requested re-index runs on a second thread from a hook of the step on
//                   (placed just after a removal, it runs again after each later removal)
//   hand-over       the second switch is removed and its directories registered to a third
//   cannot-look     the storage answers a size query with 403 (it cannot look)
//   ftp             a third of the lives store through FTP (the harness's scripted server),
//                   which may take bare names only, lack SIZE and MDTM, or find the day's
//                   archives left aside by an interrupted upload (`<name>.old`, nothing in
//                   place), which still hold what they held, or cannot look into the day's
//                   month directory (550, as for one that is not there)
#include "quillo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_storages.h"
#include "control.h"
#include "data_tree.h"
#include "ftp_harness.h"
#include "ftp_script_server.h"
#include "index_db.h"
#include "local_db.h"
#include "application.h"
#include "log.h"
#include "log_capture.h"
#include "replaced_before_removal.h"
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
    Forged,
    SparseArchive,
    HolesArchive
};
enum class Job { Reindex, Cleanup, Purge, Backup, Hourly, Leftovers };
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
    IndexStatement,
    Flag,
    Removal
};
/* What happens at the hook: the account's action, a kill, a requested re-index on a second
 * thread, or the second switch removed and its directories registered to a third. */
enum class Cut { Account, Kill, Reindex, HandOver };
/* The storage of a life: the cloud stand-in, or FTP through the scripted server of the
 * harness. */
enum class Storage { Cloud, Ftp };
/* How the storage answers during the step (the cloud's, then the FTP server's). */
enum class Answer {
    Well,
    SizeQueryFails,
    DownloadFails,
    UploadFails,
    StoredButFails,
    ListingFails,
    CannotLook,
    BareNames,
    WithoutSize,
    LeftAside,
    MonthHidden
};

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
    Storage storage = Storage::Cloud;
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
    {Act::Forged, "writes a compressed file of its own (the minute's size and time, other bytes) for"},
    {Act::SparseArchive, "writes a compressed file of its own of sparse entries, mostly holes, for"},
    {Act::HolesArchive, "makes the compressed file a file of holes, for"},
};
const std::map<Job, const char *> job_names = {{Job::Reindex, "re-index"},
                                               {Job::Cleanup, "clean-up with compression"},
                                               {Job::Purge, "purge"},
                                               {Job::Backup, "backup"},
                                               {Job::Hourly, "hourly backup"},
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
                                                 {Hook::IndexStatement, "at an index statement"},
                                                 {Hook::Flag, "at the flag of a changed record"},
                                                 {Hook::Removal, "just after a removal"}};
/* The hooks each job reaches. */
const std::map<Job, std::vector<Hook>> reached = {
    {Job::Reindex, {Hook::IndexStatement}},
    {Job::Cleanup,
     {Hook::BuilderOpen, Hook::BeforeRename, Hook::AfterRename, Hook::IndexStatement, Hook::Flag, Hook::Removal}},
    {Job::Purge, {Hook::BeforeRename, Hook::AfterRename, Hook::IndexStatement, Hook::Removal}},
    {Job::Hourly, {Hook::BuilderOpen, Hook::IndexStatement}},
    {Job::Backup,
     {Hook::BeforePack, Hook::RemoteCopy, Hook::AfterCompare, Hook::AfterUpload, Hook::BuilderOpen,
      Hook::BeforeRename, Hook::AfterRename, Hook::IndexStatement, Hook::Flag}}};
const std::map<Answer, const char *> answer_names = {{Answer::Well, ""},
                                                     {Answer::SizeQueryFails, "size queries fail (500)"},
                                                     {Answer::DownloadFails, "downloads fail (500)"},
                                                     {Answer::UploadFails, "uploads fail (503)"},
                                                     {Answer::StoredButFails, "uploads are stored but answered 500"},
                                                     {Answer::ListingFails, "listings fail (500)"},
                                                     {Answer::CannotLook, "size queries answer 403"},
                                                     {Answer::BareNames, "the server takes bare names only (550)"},
                                                     {Answer::WithoutSize, "the server has no SIZE or MDTM (502)"},
                                                     {Answer::LeftAside,
                                                      "the day's archives were left aside by an interrupted upload, "
                                                      "nothing in their place"},
                                                     {Answer::MonthHidden,
                                                      "the server cannot look into the day's month directory (550)"}};
/* The stand-in's settings for each answer (every one undone after the step). */
const std::map<Answer, const char *> answer_settings = {
    {Answer::Well, "{}"},
    {Answer::SizeQueryFails, R"({"fail": {"meta": {"status": 500}}})"},
    {Answer::DownloadFails, R"({"fail": {"media": {"status": 500}}})"},
    {Answer::UploadFails, R"({"fail": {"upload_put": {"status": 503}}})"},
    {Answer::StoredButFails, R"({"put_status": 500})"},
    {Answer::ListingFails, R"({"fail": {"list": {"status": 500}}})"},
    {Answer::CannotLook, R"({"fail": {"meta": {"status": 403}}})"}};
/* The cloud's answers drawn (by weight), and the FTP server's. */
std::vector<std::pair<int, Answer>> answers_of(Storage storage) {
    if (storage == Storage::Ftp)
        return {{14, Answer::Well},     {2, Answer::BareNames},  {2, Answer::WithoutSize},
                {2, Answer::LeftAside}, {2, Answer::MonthHidden}};
    std::vector<std::pair<int, Answer>> answers = {{16, Answer::Well},          {1, Answer::SizeQueryFails},
                                                   {1, Answer::DownloadFails},  {1, Answer::UploadFails},
                                                   {1, Answer::StoredButFails}, {1, Answer::ListingFails}};
    if (extra("cannot-look"))
        answers.push_back({2, Answer::CannotLook});
    return answers;
}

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
        return out + (s.hook == Hook::Removal ? "a requested re-index runs on a second thread, and again after each "
                                                "removal that follows"
                                              : "a requested re-index starts on a second thread");
    case Cut::HandOver:
        return out + "the second switch is removed and its directories registered to a third";
    case Cut::Account:
        break;
    }
    return out + show_action(s.action);
}

void showValue(const Life &life, std::ostream &os) {
    os << (life.storage == Storage::Ftp ? " (storage: FTP)\n" : "\n");
    for (size_t i = 0; i < life.steps.size(); i++)
        os << "  " << i + 1 << ". " << show_step(life.steps[i]) << "\n";
}

rc::Gen<Action> gen_action() {
    /* A rewrite that keeps size and mtime thrice: only a comparison of content tells it. */
    std::vector<Act> acts = {Act::Late,         Act::Late,         Act::RewriteInPlace,   Act::RewriteByRename,
                             Act::CopyInPlace,  Act::CopyInPlace,  Act::Append,           Act::SameSizeAndMtime,
                             Act::Delete,       Act::Delete,       Act::BackAsBefore,     Act::DayMovedAside,
                             Act::KeptToLink,   Act::Fifo,         Act::HardLink,         Act::Holes,
                             Act::Planted,      Act::SameSizeAndMtime, Act::SameSizeAndMtime};
    if (extra("forged"))
        acts.insert(acts.end(), {Act::Forged, Act::Forged, Act::Forged});
    if (extra("sparse"))
        acts.insert(acts.end(), {Act::SparseArchive, Act::HolesArchive});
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

/* About how many calls of each hook a step of the job sees (long runs print the calls that
 * came): a hook is placed at one of them. */
int calls_come(Job job, Hook hook) {
    static const std::map<std::pair<Job, Hook>, int> calls = {
        {{Job::Reindex, Hook::Any}, 40},        {{Job::Reindex, Hook::IndexStatement}, 40},
        {{Job::Cleanup, Hook::Any}, 40},        {{Job::Cleanup, Hook::IndexStatement}, 30},
        {{Job::Cleanup, Hook::BuilderOpen}, 4}, {{Job::Cleanup, Hook::BeforeRename}, 8},
        {{Job::Cleanup, Hook::AfterRename}, 8}, {{Job::Cleanup, Hook::Flag}, 2},
        {{Job::Cleanup, Hook::Removal}, 6},     {{Job::Purge, Hook::Removal}, 4},
        {{Job::Purge, Hook::Any}, 40},          {{Job::Purge, Hook::IndexStatement}, 30},
        {{Job::Purge, Hook::BeforeRename}, 8},  {{Job::Purge, Hook::AfterRename}, 8},
        {{Job::Backup, Hook::Any}, 60},         {{Job::Backup, Hook::IndexStatement}, 40},
        {{Job::Hourly, Hook::Any}, 10},         {{Job::Hourly, Hook::IndexStatement}, 8}};
    const auto n = calls.find({job, hook});
    return n == calls.end() ? 2 : n->second;
}

/* How often a hook the job reaches is drawn against once for the others: a clean-up's removals
 * six times and its flags of changed records three times, since between a compression's
 * removal of a raw file and the record of it the compressed file stands beside a file that is
 * gone; the builder's open of an hourly backup twice, the point where the second switch's
 * backup has begun. */
int hook_weight(Job job, Hook hook) {
    if (job == Job::Cleanup && hook == Hook::Removal)
        return 6;
    if (job == Job::Cleanup && hook == Hook::Flag)
        return 3;
    return job == Job::Hourly && hook == Hook::BuilderOpen ? 2 : 1;
}

/* What may be placed at the job's hook, by weight. Just after a removal a kill or a requested
 * re-index is drawn more often than the account's action, which the raw file gone meets
 * anywhere else as well, and at a clean-up's flag of a changed record (the record of a removal
 * not yet written) a kill most often; in an hourly backup, the one step that works on the
 * second switch, its hand-over more often than elsewhere. */
std::vector<std::pair<int, Cut>> cuts_at(Job job, Hook hook) {
    const bool removal = hook == Hook::Removal, flag = job == Job::Cleanup && hook == Hook::Flag;
    std::vector<std::pair<int, Cut>> cuts = {{removal || flag ? 3 : 6, Cut::Account},
                                             {removal ? 3 : flag ? 9 : 2, Cut::Kill}};
    if (extra("reindex-beside"))
        cuts.push_back({removal ? 12 : 3, Cut::Reindex});
    if (extra("hand-over"))
        cuts.push_back({job == Job::Hourly ? 6 : 1, Cut::HandOver});
    return cuts;
}

rc::Gen<Step> gen_daemon_step(Job job, Storage storage) {
    /* No hook thrice, any hook twice, each hook the job reaches by its weight. */
    std::vector<std::pair<int, Hook>> hooks = {{3, Hook::None}, {2, Hook::Any}};
    for (Hook hook : reached.at(job))
        hooks.push_back({hook_weight(job, hook), hook});
    const std::vector<std::pair<int, Answer>> answers = answers_of(storage);
    return rc::gen::mapcat(weighted(hooks), [=](Hook hook) {
        return rc::gen::build<Step>(
            rc::gen::set(&Step::daemon, rc::gen::just(true)), rc::gen::set(&Step::action, gen_action()),
            rc::gen::set(&Step::job, rc::gen::just(job)), rc::gen::set(&Step::hook, rc::gen::just(hook)),
            rc::gen::set(&Step::nth, rc::gen::inRange(0, std::max(1, calls_come(job, hook)))),
            rc::gen::set(&Step::cut, weighted(cuts_at(job, hook))), rc::gen::set(&Step::answer, weighted(answers)));
    });
}

rc::Gen<Step> gen_step(Storage storage) {
    const auto account = rc::gen::map(gen_action(), [](const Action &a) { return Step{false, a}; });
    const auto daemon =
        rc::gen::mapcat(rc::gen::element(Job::Reindex, Job::Cleanup, Job::Purge, Job::Backup, Job::Backup, Job::Hourly),
                        [storage](Job job) { return gen_daemon_step(job, storage); });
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
    /* Of an entry of the size of a minute of holes, only its head, as of such a file. */
    const auto head = [](const std::string &content) {
        return content.size() >= (size_t)holes_size ? content.substr(0, 64) : content;
    };
    for (const auto &[name, content] : entries) {
        if (compressed_name(name)) {
            try {
                for (const auto &[inner, data] : harness::entries_of(content))
                    out.push_back(head(data));
            } catch (const std::exception &) {
            }
        } else {
            out.push_back(head(content));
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

    /* The size and modification time the account last saw a minute file in, by path. */
    std::map<std::string, std::pair<off_t, time_t>> known;
    void remember(const std::string &p) {
        struct stat st;
        if (regular(p, &st))
            known[p] = {st.st_size, st.st_mtim.tv_sec};
    }

    /* Writes a compressed file of its own for the minute: a PCAP minute's `.gz`, or the CDR
     * day archive with the minute's entry, holding a new version of the minute with the size
     * and modification time it last saw it in; the raw minute goes, and so does what the
     * compressed file held before (the other entries of a day archive are written again as
     * they were). Nothing when the account never saw the minute. */
    void own_compressed(const Action &a) {
        const std::string p = path(a);
        const auto seen = known.find(p);
        if (seen == known.end())
            return;
        const auto [size, time] = seen->second;
        if (size >= holes_size)
            return;
        const time_t t = day + 10 * 3600 + 60 * a.slot;
        const std::string gz = compressed_path(a.type, t);
        bool was = false;
        if (!regular_or_none(gz, &was))
            return;
        std::vector<std::pair<std::string, std::string>> entries;
        if (was && a.type == DATA_CDR) {
            try {
                entries = harness::read_archive(gz);
            } catch (const std::exception &) {
                return;
            }
        }
        const std::string minute = fs::path(p).filename(), content = fresh(a, size),
                          entry = fs::path(p).lexically_relative(fs::path(day_dir(a.type)).parent_path());
        bool placed = false;
        for (auto &[name, data] : entries)
            if (!placed && fs::path(name).filename() == minute) {
                data = content;
                placed = true;
            }
        if (!placed)
            entries.emplace_back(entry, content);
        const std::string mine = scratch + "/own.gz";
        if (a.type == DATA_PCAP)
            harness::write_zip(mine, minute, content, time);
        else
            harness::write_tar_gz(mine, entries, time);
        if (was)
            for (const std::string &v : versions_in(gz))
                journal.removed(v);
        if (struct stat st; regular(p, &st)) {
            journal.removed(content_of(p));
            fs::remove(p);
        }
        fs::create_directories(fs::path(gz).parent_path());
        fs::rename(mine, gz);
        set_mtime(gz, time);
        for (const std::string &v : versions_in(gz))
            journal.wrote(v);
    }

    /* The compressed file that holds the minute t: the CDR day archive, a PCAP minute's `.gz`. */
    std::string compressed_path(DataType type, time_t t) const {
        return type == DATA_CDR ? harness::cdr_day_archive_path(sw.tree.cdr_dir(), t)
                                : harness::pcap_minute_gz_path(sw.tree.pcap_dir(), t);
    }
    /* Whether path is a regular file or nothing (*was: something is there). */
    static bool regular_or_none(const std::string &path, bool *was) {
        struct stat st;
        *was = lstat(path.c_str(), &st) == 0;
        return !*was || S_ISREG(st.st_mode);
    }

    /* Replaces the compressed file of the minute (the CDR day archive, a PCAP minute's `.gz`)
     * by one of sparse entries of the day's minutes, holes but their last byte, or by a file
     * of holes; what it held goes. */
    void holes_compressed(const Action &a) {
        const time_t t = day + 10 * 3600 + 60 * a.slot;
        const std::string gz = compressed_path(a.type, t);
        bool was = false;
        if (!regular_or_none(gz, &was))
            return;
        const std::string mine = scratch + "/holes.gz";
        if (a.act == Act::SparseArchive) {
            /* The minutes up to the one named: one minute of holes reads within the archive's
             * bound, two or more go past it. */
            std::vector<std::pair<std::string, long long>> entries;
            for (int slot = 0; slot <= a.slot; slot++) {
                const std::string minute = path({a.act, a.type, slot});
                entries.emplace_back(a.type == DATA_PCAP ? fs::path(minute).filename()
                                                         : fs::path(minute).lexically_relative(
                                                               fs::path(day_dir(a.type)).parent_path()),
                                     holes_size);
                if (a.type == DATA_PCAP)
                    break;
            }
            harness::write_sparse_tar_gz(mine, entries);
        } else {
            harness::write_file(mine, "");
            fs::resize_file(mine, 4 * holes_size);
        }
        if (was)
            for (const std::string &v : versions_in(gz))
                journal.removed(v);
        fs::create_directories(fs::path(gz).parent_path());
        fs::rename(mine, gz);
        set_mtime(gz, ++mtime);
        for (const std::string &v : versions_in(gz))
            journal.wrote(v, true);
    }

    void act(Action a) {
        a = placed(a);
        const std::string p = path(a);
        remember(p);
        struct stat st;
        const bool here = regular(p, &st), taken = lstat(p.c_str(), &st) == 0;
        const std::string before = here ? content_of(p) : "";
        do_act(a, p, st, here, taken, before);
        remember(p);
    }
    void do_act(const Action &a, const std::string &p, struct stat &st, bool here, bool taken,
                const std::string &before) {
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
                /* The first free name: a move made inside a step's child is not counted here. */
                std::string aside;
                do
                    aside = day_dir(a.type) + ".aside" + std::to_string(++asides);
                while (fs::exists(fs::symlink_status(aside)));
                fs::rename(day_dir(a.type), aside);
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
            own_compressed(a);
            break;
        case Act::SparseArchive:
        case Act::HolesArchive:
            holes_compressed(a);
            break;
        }
    }
};

/* ---- the daemon's steps, each in a process of its own ---- */

/* The storages a life stores through: the cloud stand-in, or an FTP server serving a local
 * directory (work directories "cdr" and "pcap"). */
struct Remote {
    const CloudStorages &st;
    harness::ScriptedFtpServer &ftp;
    std::string ftp_root;
    Storage storage = Storage::Cloud;

    static constexpr const char *ftp_cdr = "ftp-cdr", *ftp_pcap = "ftp-pcap";
    std::string store(DataType type) const {
        if (storage == Storage::Ftp)
            return type == DATA_CDR ? ftp_cdr : ftp_pcap;
        return type == DATA_CDR ? CloudStorages::cdr : CloudStorages::pcap;
    }
    std::string ftp_path(DataType type, const std::string &path) const {
        return ftp_root + (type == DATA_CDR ? "/cdr/" : "/pcap/") + path;
    }
    /* An object's content; on FTP, an object left aside (`<path>.old`, nothing at the path)
     * stands, as the daemon takes it. */
    std::optional<std::string> object(DataType type, const std::string &path) const {
        if (storage == Storage::Cloud)
            return st.object(store(type), path);
        for (const std::string &local : {ftp_path(type, path), ftp_path(type, path) + ".old"})
            if (fs::is_regular_file(local))
                return harness::read_file(local);
        return std::nullopt;
    }
    /* The object paths under a switch's name. */
    std::vector<std::string> objects(const std::string &name) const {
        std::vector<std::string> out;
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            std::vector<std::string> all;
            if (storage == Storage::Cloud) {
                all = st.objects(store(type));
            } else {
                const std::string dir = ftp_path(type, "");
                for (const std::string &local : harness::files_below(dir))
                    all.push_back(local.substr(dir.size()));
            }
            for (const std::string &object : all)
                if (object.rfind(name + "/", 0) == 0)
                    out.push_back(object);
        }
        return out;
    }
    long uploads() const {
        if (storage == Storage::Cloud)
            return st.standin.count("/upload/storage/v1/b/bucket-1/o", "POST");
        long n = 0;
        for (const std::string &command : ftp.commands())
            n += command.rfind("STOR ", 0) == 0;
        return n;
    }
    /* The storage answers as told for the step (the day's archives at `paths` left aside
     * before it), or well again. */
    void answer(Answer answer, const std::map<DataType, std::string> &paths) const {
        if (storage == Storage::Cloud) {
            st.standin.config(answer == Answer::Well ? R"({"fail": {}, "put_status": null})"
                                                     : answer_settings.at(answer));
            return;
        }
        ftp.bare_names_only(answer == Answer::BareNames);
        ftp.without_size(answer == Answer::WithoutSize);
        ftp.cannot_look(answer == Answer::MonthHidden && !paths.empty()
                            ? fs::path(paths.begin()->second).parent_path().string()
                            : "");
        if (answer == Answer::LeftAside)
            for (const auto &[type, path] : paths) {
                const std::string local = ftp_path(type, path);
                std::error_code ec;
                if (fs::is_regular_file(local) && !fs::exists(local + ".old")) {
                    fs::rename(local, local + ".old");
                    fs::rename(local + ".md5.txt", local + ".old.md5.txt", ec);
                }
            }
    }
};

/* What a step's child does at the hooks: nothing, the account's action, a kill or a re-index
 * on a second thread. Hooks come on the re-index's thread too. */
struct InStep {
    Hook hook = Hook::None;
    int nth = 0;
    Cut cut = Cut::Account;
    Action action;
    Account *account = nullptr;
    const struct switch_conf *swi = nullptr;
    /* The switch handed over, the one that takes its directories, and where the names of the
     * objects the first has at that moment are written. */
    const harness::TestSwitch *from = nullptr;
    const Remote *remote = nullptr;
    std::string to, objects_at_hand_over;
} in_step;
std::mutex in_step_mutex;
int in_step_calls = 0;
std::optional<Hook> came;  /* the hook the cut was placed at, once it came */
std::thread beside;        /* the requested re-index */
int report_fd = -1;        /* where the child says which hook came, and the calls that came */

/* A step's exit status: killed, or these bits. */
constexpr int killed_status = 42, failed_status = 1, hook_came_status = 4;

/* How many calls of each hook came in the step, and of any (Hook::Any). */
std::map<Hook, int> calls_seen;

/* A requested re-index of the switch. */
void reindex_beside() {
    struct switch_conf copy = *in_step.swi;
    reindex_local_switch(&copy, DATA_CDR);
    reindex_local_switch(&copy, DATA_PCAP);
}

/* The second switch removed and its directories registered to a third; the names of the
 * objects the second has then are written down. */
void hand_over() {
    if (quillo_switch_delete(in_step.from->name.c_str()) != 0)
        return;
    std::string cdr = in_step.from->tree.cdr_dir(), pcap = in_step.from->tree.pcap_dir();
    const struct switch_p taker = {in_step.to.data(), cdr.data(), pcap.data(), 0};
    quillo_switch_insert(&taker);
    std::string names;
    for (const std::string &object : in_step.remote->objects(in_step.from->name))
        names += object + "\n";
    harness::write_file(in_step.objects_at_hand_over, names);
}

thread_local bool on_beside = false; /* on the requested re-index's or hand-over's thread */

/* Whether a requested re-index runs again at this call: one placed just after a removal runs
 * after each later removal of the step too (as a client that keeps asking would have it), so
 * that it meets the removal of whichever file matters and what follows it. */
bool beside_again(std::initializer_list<Hook> hooks) {
    return in_step.hook == Hook::Removal && came && in_step.cut == Cut::Reindex && !on_beside &&
           std::find(hooks.begin(), hooks.end(), Hook::Removal) != hooks.end();
}

/* A call of the hooks given, the most particular first (a flag of a changed record is an
 * index statement too). */
void at(std::initializer_list<Hook> hooks) {
    std::unique_lock<std::mutex> lock(in_step_mutex);
    calls_seen[Hook::Any]++;
    for (Hook h : hooks)
        calls_seen[h]++;
    const bool here = in_step.hook == Hook::Any || std::find(hooks.begin(), hooks.end(), in_step.hook) != hooks.end();
    const bool again = beside_again(hooks);
    if (!again && (came || !here || in_step_calls++ != in_step.nth))
        return;
    const Hook hook = again ? Hook::Removal : in_step.hook == Hook::Any ? *hooks.begin() : in_step.hook;
    if (!again && report_fd >= 0)
        (void)!write(report_fd, hook_names.at(hook), strlen(hook_names.at(hook)) + 1);
    came = hook;
    switch (in_step.cut) {
    case Cut::Kill:
        log_sink_flush();
        _exit(killed_status);
    case Cut::Reindex:
    case Cut::HandOver: {
        /* A request on a second thread, as the control API runs one (the one before it, at
         * an earlier removal, has ended). */
        if (beside.joinable()) {
            lock.unlock();
            beside.join();
            lock.lock();
        }
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        beside = std::thread([cut = in_step.cut, done] {
            on_beside = true;
            if (cut == Cut::Reindex)
                reindex_beside();
            else
                hand_over();
            done->set_value();
        });
        lock.unlock();
        /* The step goes on once the request ended, so that it runs at this point of the step;
         * at an index statement, whose connection the request waits for, it goes on at once.
         * The wait only guards against such a wait elsewhere. */
        if (hook != Hook::IndexStatement && hook != Hook::Flag)
            finished.wait_for(std::chrono::seconds(20));
        break;
    }
    case Cut::Account:
        in_step.account->act(in_step.action);
        break;
    }
}

/* The points a step reaches, each telling at(), for the life of the object. */
struct StepPoints {
    harness::AtPoint pack{TEST_POINT_BEFORE_PACK, [](const test_point_at &) { at({Hook::BeforePack}); }};
    harness::AtPoint copy{TEST_POINT_REMOTE_COPY, [](const test_point_at &) { at({Hook::RemoteCopy}); }};
    harness::AtPoint compare{TEST_POINT_AFTER_COMPARE, [](const test_point_at &) { at({Hook::AfterCompare}); }};
    harness::AtPoint upload{TEST_POINT_AFTER_UPLOAD, [](const test_point_at &) { at({Hook::AfterUpload}); }};
    harness::AtPoint open{TEST_POINT_BUILDER_OPEN, [](const test_point_at &) { at({Hook::BuilderOpen}); }};
    harness::AtPoint before_rename{TEST_POINT_BEFORE_RENAME,
                                   [](const test_point_at &) { at({Hook::BeforeRename}); }};
    harness::AtPoint after_rename{TEST_POINT_AFTER_RENAME, [](const test_point_at &) { at({Hook::AfterRename}); }};
    harness::AfterRemoval removal{[] { at({Hook::Removal}); }};
    harness::AtPoint statement{TEST_POINT_INDEX_STATEMENT, [](const test_point_at &p) {
                                   if (p.flag)
                                       return;
                                   if (p.name != nullptr && strncmp(p.name, "archived_flag_changed",
                                                                    strlen("archived_flag_changed")) == 0)
                                       at({Hook::Flag, Hook::IndexStatement});
                                   else
                                       at({Hook::IndexStatement});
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
        case Job::Hourly:
            return db_hourly_cdr_backup(now);
        case Job::Leftovers: /* nothing due for compression or purge */
            return db_cleanup(now);
        }
        return -1;
    }
    /* Runs jobs in a child (cut as `cut` says, what its account does noted at journal_fd); its
     * exit status: killed_status, or failed_status when a job gave -1, with hook_came_status
     * when the hook came (its name then in *came_at). How many calls of each hook came, unless
     * the child was killed, in *calls. */
    int run(const std::vector<Job> &jobs, const InStep &cut = {}, int journal_fd = -1,
            std::string *came_at = nullptr, std::map<Hook, int> *calls = nullptr) {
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
            if (!came)
                (void)!write(report_fd, "", 1);
            for (const auto &[hook, n] : calls_seen) {
                const int record[2] = {(int)hook, n};
                (void)!write(report_fd, record, sizeof(record));
            }
            log_sink_flush();
            _exit(status);
        }
        close(report[1]);
        std::string said;
        char buf[256];
        for (ssize_t n; (n = read(report[0], buf, sizeof(buf))) > 0;)
            said.append(buf, n);
        close(report[0]);
        /* The name of the hook that came (empty when none came) and a NUL, then (hook, calls)
         * pairs. */
        const size_t named = said.find('\0');
        if (came_at != nullptr)
            *came_at = said.substr(0, named);
        for (size_t at = named + 1; calls != nullptr && named != std::string::npos && at + sizeof(int[2]) <= said.size();
             at += sizeof(int[2])) {
            int record[2];
            memcpy(record, said.data() + at, sizeof(record));
            (*calls)[(Hook)record[0]] = record[1];
        }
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
    /* The calls of each hook that came in the steps of each job not killed: steps, sum, most. */
    std::map<std::pair<Job, Hook>, std::array<long, 3>> calls;

    void step(Job job, const std::map<Hook, int> &seen) {
        std::vector<Hook> hooks = reached.at(job);
        hooks.push_back(Hook::Any);
        for (Hook hook : hooks) {
            auto &[steps, sum, most] = calls[{job, hook}];
            const auto n = seen.find(hook);
            steps++;
            sum += n == seen.end() ? 0 : n->second;
            most = std::max<long>(most, n == seen.end() ? 0 : n->second);
        }
    }
    void print(std::ostream &os) const {
        os << "calls that came in a step (mean, most):";
        for (const auto &[key, c] : calls)
            os << "\n  " << job_names.at(key.first) << ", " << (key.second == Hook::Any ? "any hook" : hook_names.at(key.second))
               << ": " << (c[0] ? c[1] / c[0] : 0) << ", " << c[2];
        os << std::endl;
    }
} hook_stats;

/* ---- the property ---- */

/* A failure of the property: what failed (the group of a long run) and the whole story. */
struct Lost {
    std::string what;
    std::string story;
};

class DayLife {
public:
    DayLife(const harness::LocalDb &db, const Remote &remote, harness::ServiceSettings &settings, int n)
        : db_(db), remote_(remote), settings_(settings), sw_(db, "life" + std::to_string(n)), other_(db, "life" + std::to_string(n) + "b"),
          taker_("life" + std::to_string(n) + "c"),
          account_{sw_, db.dir() / ("life" + std::to_string(n) + "/scratch"), journal_, 0, day + 12 * 3600, {}, 0, {}},
          daemon_{settings, sw_.conf(), {}} {
        fs::create_directories(account_.scratch);
        stores(remote_.store(DATA_CDR), remote_.store(DATA_PCAP));
        /* The second switch has an hour for the hourly backup (the one before `now`'s). */
        for (int minute = 0; minute < 3; minute++)
            other_.tree.cdr_minute(utc(2024, 1, 20, 2, minute));
        journal_fd_ =
            open((account_.scratch + "/journal").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string conf = account_.scratch + "/start.conf";
        harness::write_file(conf, "server_name test\nsqlite_db " + harness::local_db_path() + "\n");
        for (const std::string &field : {conf, log_.path(), std::string(settings.get()->tempdir), sw_.uuid, sw_.name,
                                         sw_.tree.cdr_dir(), sw_.tree.pcap_dir(), remote_.store(DATA_CDR),
                                         remote_.store(DATA_PCAP)})
            daemon_.told += field + "\n";
    }
    ~DayLife() {
        close(journal_fd_);
        remote_.answer(Answer::Well, {});
        stores(CloudStorages::cdr, CloudStorages::pcap);
        std::error_code ec;
        for (const std::string &name : {sw_.name, other_.name, taker_}) {
            switch_delete(name.c_str());
            fs::remove_all(db_.dir() / name, ec);
        }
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
                const InStep cut{s.hook, s.nth, s.cut, s.action, &account_, nullptr, &other_, &remote_, taker_, handed_};
                remote_.answer(s.answer, {{DATA_CDR, remote_path(DATA_CDR)}, {DATA_PCAP, remote_path(DATA_PCAP)}});
                std::string came_at;
                std::map<Hook, int> calls;
                const int status = daemon_.run({s.job}, cut, journal_fd_, &came_at, &calls);
                remote_.answer(Answer::Well, {});
                /* A clean-up puts back what was planted before it; what its account planted
                 * inside it may come after its put-back. */
                if (s.job == Job::Cleanup || s.job == Job::Purge)
                    journal_.cleaned_up();
                journal_.replay(journal_fd_);
                const bool killed = status == killed_status;
                if (!killed)
                    hook_stats.step(s.job, calls);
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

    long uploads() const { return remote_.uploads(); }

    std::string remote_path(DataType type) const {
        return type == DATA_CDR ? harness::remote_cdr_day(sw_.name, day) : harness::remote_pcap_day(sw_.name, day);
    }
    /* What the day's remote archives hold now. */
    std::vector<std::string> remote_contents() const {
        std::vector<std::string> out;
        for (DataType type : {DATA_CDR, DATA_PCAP}) {
            const auto object = remote_.object(type, remote_path(type));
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
        check_handed(when);
    }

    /* Once the second switch was handed over, nothing more is sent under its name. */
    void check_handed(const std::string &when) const {
        if (!fs::exists(handed_))
            return;
        std::istringstream in(harness::read_file(handed_));
        std::set<std::string> then;
        for (std::string line; std::getline(in, line);)
            then.insert(line);
        for (const std::string &object : remote_.objects(other_.name))
            if (!then.count(object))
                fail("a removed switch sent", "after " + when + ", '" + object + "' was sent under the name of switch '" +
                                                   other_.name + "', removed and its directories registered to '" +
                                                   taker_ + "'");
    }

    /* The storages the settings name. */
    void stores(const std::string &cdr, const std::string &pcap) {
        struct config *c = settings_.get();
        free(c->cdr_store_uuid);
        free(c->pcap_store_uuid);
        c->cdr_store_uuid = strdup(cdr.c_str());
        c->pcap_store_uuid = strdup(pcap.c_str());
    }

    const harness::LocalDb &db_;
    const Remote &remote_;
    harness::ServiceSettings &settings_;
    harness::TestSwitch sw_;
    harness::TestSwitch other_; /* the second switch, which may be handed over */
    std::string taker_;         /* the name of the switch that takes its directories */
    Journal journal_;
    Account account_;
    Daemon daemon_;
    int journal_fd_ = -1;
    std::string handed_ = account_.scratch + "/handed"; /* the second switch's objects at its hand-over */
    std::string trace_; /* what the steps show differs from what happened */
    harness::LogCapture log_{DEBUG};
};

class DayLifeTest : public ::testing::Test {
protected:
    DayLifeTest() {
        settings.get()->tempdir = strdup(tempdir.path().c_str());
        for (const auto &[store, workdir] : {std::pair{Remote::ftp_cdr, "cdr"}, std::pair{Remote::ftp_pcap, "pcap"}}) {
            fs::create_directories(ftp_root / workdir);
            harness::insert_storage(st.pg, false, store,
                                    {{"ip", "127.0.0.1"},
                                     {"port", std::to_string(ftp.port())},
                                     {"username", "u"},
                                     {"password", "p"},
                                     {"workdir", workdir}});
            db.add_storage(store);
        }
    }

    void live(const Life &life) {
        const Remote remote{st, ftp, ftp_root.path(), life.storage};
        DayLife(db, remote, settings, lives++).live(life);
    }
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
    harness::TempDir tempdir, ftp_root;
    harness::ScriptedFtpServer ftp{ftp_root.path()};
    int lives = 0;
};

/* A quarter of the lives open where a compression has the most to prove: a minute of the day
 * the first cycle sent is rewritten keeping its size and mtime (only a comparison of content
 * tells it from the one sent), and the next step is a clean-up, with whatever is placed inside
 * it. Otherwise nothing is added before the steps. */
rc::Gen<std::vector<Step>> gen_opening(Storage storage) {
    const auto rewrite =
        rc::gen::build<Action>(rc::gen::set(&Action::act, rc::gen::just(Act::SameSizeAndMtime)),
                               rc::gen::set(&Action::type, rc::gen::element(DATA_CDR, DATA_PCAP)),
                               rc::gen::set(&Action::slot, rc::gen::inRange(0, slots)));
    const auto opened = rc::gen::apply(
        [](const Action &a, const Step &cleanup) { return std::vector<Step>{Step{false, a}, cleanup}; }, rewrite,
        gen_daemon_step(Job::Cleanup, storage));
    return rc::gen::weightedOneOf<std::vector<Step>>({{3, rc::gen::just(std::vector<Step>{})}, {1, opened}});
}

Life gen_life() {
    const std::vector<std::pair<int, Storage>> storages =
        extra("ftp") ? std::vector<std::pair<int, Storage>>{{2, Storage::Cloud}, {1, Storage::Ftp}}
                     : std::vector<std::pair<int, Storage>>{{1, Storage::Cloud}};
    return *rc::gen::mapcat(weighted(storages), [](Storage storage) {
        return rc::gen::apply(
            [storage](std::vector<Step> opening, const std::vector<Step> &steps) {
                opening.insert(opening.end(), steps.begin(), steps.end());
                return Life{std::move(opening), storage};
            },
            rc::gen::noShrink(gen_opening(storage)),
            rc::gen::container<std::vector<Step>>(rc::gen::noShrink(gen_step(storage))));
    });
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
        hook_stats.print(std::cout);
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
Step daemon(Job job, Hook hook = Hook::None, Action inside = {}, Cut cut = Cut::Account, int nth = 0,
           Answer answer = Answer::Well) {
    return Step{true, inside, job, hook, nth, cut, answer};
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
    {"APcapMinuteGzOfTheAccountsOwnWithTheMinutesSizeAndTime", {{account(Act::Forged, DATA_PCAP, 0)}}},
    {"ARewrittenMinuteWhoseCompressionIsKilledAtTheFlagAfterItsRemoval",
     {{account(Act::SameSizeAndMtime, DATA_CDR, 0), daemon(Job::Cleanup, Hook::Flag, {}, Cut::Kill)}}},
    {"ASwitchHandedOverAtItsHourlyBackupsOpen", {{daemon(Job::Hourly, Hook::BuilderOpen, {}, Cut::HandOver)}}},
    {"ADayArchiveTheIndexKnowsLeftAsideByAnInterruptedUpload",
     {{account(Act::CopyInPlace, DATA_CDR, 0), daemon(Job::Purge, Hook::None, {}, Cut::Account, 0, Answer::LeftAside)},
      Storage::Ftp}},
    {"ACdrMinuteRewrittenInAnHourlyBackupThenReindexedBesideItsCompressionAfterItsRemoval",
     {{daemon(Job::Hourly, Hook::BuilderOpen, {Act::SameSizeAndMtime, DATA_CDR, 1}, Cut::Account, 0,
              Answer::ListingFails),
       daemon(Job::Cleanup, Hook::Removal, {}, Cut::Reindex, 1)}}},
    {"ARewrittenPcapMinuteReindexedBesideItsCompressionJustAfterItsRemoval",
     {{account(Act::SameSizeAndMtime, DATA_PCAP, 0), daemon(Job::Cleanup, Hook::Removal, {}, Cut::Reindex, 3)}}},
    {"ARewrittenPcapMinuteWhoseCompressionIsKilledJustAfterItsRemoval",
     {{account(Act::SameSizeAndMtime, DATA_PCAP, 0), daemon(Job::Cleanup, Hook::Removal, {}, Cut::Kill, 3)}}},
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
    if (f.size() != 9 || app_cfg_read(f[0].c_str(), 1) != 0)
        _exit(2);
    sqlite_init();
    log_init(INFO);
    log_set_stderr(0);
    log_set_level(DEBUG);
    if (log_set_file(f[1].c_str()) != 0)
        _exit(2);
    harness::ServiceSettings settings(f[7], f[8]);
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
