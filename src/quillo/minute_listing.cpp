/*
 * The per-minute indexing's listing (contracts in minute_listing.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "minute_listing.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "daemon.h"
#include "data_layout.h"
#include "fs.h"
#include "local_index.h"

namespace {

/* How long before a listing its directory's change time must lie for the listing to be
 * relied on: more than a tick of the clock that stamps change times (a whole second on some
 * file systems). */
const time_t listing_settle = 2;

/* True when the entry `name` (of DT_ type `type`) of the directory open at fd is a regular
 * file (never through a link). */
bool regular_entry(int fd, const char *name, unsigned char type) {
    if (type != DT_UNKNOWN)
        return type == DT_REG;
    struct stat st;
    return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

/* The directory of `minute` in the pass's tree (CDR: its hour; PCAP: its day), in
 * *minute_dir. 1 when it is a directory; 0 when there is nothing to index (no data directory,
 * nothing there, a link (reported, never followed), or a failure the probe reported); -1 when
 * it is not a directory. */
int find_minute_dir(SwitchPass &sw, time_t minute, std::string *minute_dir) {
    log_as_function("db_populate_switch");
    /* No directory means no data (as in the full pass), never the file system's root. */
    const std::string &dir = sw.dir();
    if (dir.empty())
        return 0;
    SwitchTree &tree = sw.tree();
    minute_path(dir, sw.type(), minute, minute_dir);
    struct stat st;
    const int there = tree.probe(*minute_dir, &st);
    if (there == 1 && !S_ISDIR(st.st_mode)) {
        if (S_ISLNK(st.st_mode)) {
            tree.report_link(*minute_dir);
            return 0; /* never followed: nothing there is data */
        }
        log_debug("'%s' is not a directory!", minute_dir->c_str());
        return -1;
    }
    return there == 1 ? 1 : 0; /* 0: missing, or reported by the probe */
}

/* One listing of a minute's directory, as one group of the pass's transaction: what the pass
 * keeps of the directory (an entry of `kept`, made anew for another directory) and the names
 * this listing indexed, kept with it only once the group is done. The caller holds the lock of
 * `kept` for the object's whole life. */
class MinuteListing {
public:
    MinuteListing(SwitchPass &sw, std::string minute_dir, MinuteListings &kept, std::set<SwitchType> &touched);

    /* The group's work: the names of the directory that have no row get theirs. 0 when done
     * or when there is nothing to list; -1 when the directory cannot be listed or an insert
     * failed (reported), or a stop was requested. */
    int index_missing(IndexLocalWriter &rows);
    /* After the group, with its result rc: on failure nothing of this listing is kept, the
     * directory included; else the names it indexed are kept with it. Returns rc. */
    int finish(int rc);

private:
    /* The directory's descriptor (fd_, the tree's) and its state (st_): 1; 0 when it is gone;
     * -1 (reported). */
    int reach();
    /* Nothing came into the directory since its last whole listing, and every name of that
     * listing has its row: nothing to list. */
    bool listed_as_before() const;
    /* Reads anew the paths below the directory that have a row. 0, or -1. */
    int read_indexed(IndexLocalWriter &rows);
    /* The names of the listing that have no row. false (reported) when it cannot be listed
     * whole. */
    bool list_missing(std::vector<std::string> &missing) const;
    /* The rows of the minute files among `missing` (moved into added_). 0, or -1 when an
     * insert failed (reported) or a stop was requested. */
    int insert_missing(IndexLocalWriter &rows, std::vector<std::string> &missing);
    /* Keeps the directory's state for the next pass: the listing, started at `start`, is
     * relied on only when the directory's change time lay listing_settle seconds or more
     * before it. */
    void record_listing(const struct timespec &start);

    SwitchPass &sw_;
    const std::string minute_dir_;
    ListedDir &seen_;
    int fd_ = -1;                    /* the tree's descriptor of the directory */
    struct stat st_ = {};            /* its state as the listing found it */
    std::vector<std::string> added_; /* the names this listing indexed */
};

MinuteListing::MinuteListing(SwitchPass &sw, std::string minute_dir, MinuteListings &kept,
                             std::set<SwitchType> &touched)
    : sw_(sw), minute_dir_(std::move(minute_dir)), seen_(kept.dirs[*touched.insert(SwitchType::of(sw)).first]) {
    if (seen_.dir != minute_dir_)
        seen_ = ListedDir{minute_dir_, {}, false, {}};
}

int MinuteListing::index_missing(IndexLocalWriter &rows) {
    const int reached = reach();
    if (reached != 1)
        return reached;
    if (listed_as_before())
        return 0;
    seen_.listed = false;
    struct timespec start;
    clock_gettime(CLOCK_REALTIME_COARSE, &start);
    if (!seen_.trusted && read_indexed(rows) != 0)
        return -1;
    seen_.trusted = true;
    std::vector<std::string> missing;
    if (!list_missing(missing) || insert_missing(rows, missing) != 0 || is_killed())
        return -1;
    record_listing(start);
    return 0;
}

int MinuteListing::finish(int rc) {
    if (rc != 0) {
        seen_ = ListedDir{};
        return rc;
    }
    for (std::string &name : added_)
        seen_.indexed.insert(std::move(name));
    return 0;
}

int MinuteListing::reach() {
    log_as_function("db_populate_switch");
    fd_ = sw_.tree().dir(minute_dir_);
    if (fd_ < 0) {
        if (errno == ENOENT)
            return 0;
        log_debug_error("Couldn't traverse %s directory '%s'!", sw_.word(), minute_dir_.c_str());
        return -1;
    }
    if (fstat(fd_, &st_) != 0) {
        log_debug_error("Couldn't traverse %s directory '%s'!", sw_.word(), minute_dir_.c_str());
        return -1;
    }
    return 1;
}

bool MinuteListing::listed_as_before() const {
    return seen_.trusted && seen_.listed && seen_.dev == st_.st_dev && seen_.ino == st_.st_ino &&
           seen_.ctime.tv_sec == st_.st_ctim.tv_sec && seen_.ctime.tv_nsec == st_.st_ctim.tv_nsec;
}

int MinuteListing::read_indexed(IndexLocalWriter &rows) {
    std::vector<std::string> below;
    if (rows.paths_below(minute_dir_, below) != 0)
        return -1;
    seen_.indexed.clear();
    seen_.indexed.insert(below.begin(), below.end());
    return 0;
}

bool MinuteListing::list_missing(std::vector<std::string> &missing) const {
    log_as_function("db_populate_switch");
    const size_t name_len = minute_name_len(sw_.type());
    if (!dir_each(fd_, [&](const char *name, unsigned char entry_type) {
            if (strlen(name) == name_len && seen_.indexed.find(std::string_view(name, name_len)) ==
                                                seen_.indexed.end() && regular_entry(fd_, name, entry_type))
                missing.emplace_back(name);
            return true;
        })) {
        log_debug_error("Couldn't process all files in %s directory '%s'", sw_.word(), minute_dir_.c_str());
        return false;
    }
    return true;
}

int MinuteListing::insert_missing(IndexLocalWriter &rows, std::vector<std::string> &missing) {
    log_as_function("db_populate_switch");
    const DataType type = sw_.type();
    for (std::string &name : missing) {
        if (is_killed())
            return -1;
        /* A minute file of this very directory, as the full pass takes it. */
        const time_t t = parse_exact(name.c_str(), minute_name_tmpl(type));
        const std::string path = minute_dir_ + "/" + name;
        if (t <= 0 || minute_path(sw_.dir(), type, t) != path)
            continue;
        const bool reported = seen_.left.count(name) > 0;
        if (minute_left(sw_.tree(), type, fd_, name.c_str(), path, !reported)) {
            seen_.left.insert(name);
            service_state().left.add(path);
            continue;
        }
        if (rows.insert(sw_.swi()->uuid, type, t, path.c_str(), false) != 0) {
            log_debug("Couldn't insert %s file '%s' into the database!", sw_.word(), path.c_str());
            return -1;
        }
        added_.push_back(std::move(name));
    }
    return 0;
}

void MinuteListing::record_listing(const struct timespec &start) {
    seen_.listed = st_.st_ctim.tv_sec + listing_settle < start.tv_sec ||
                   (st_.st_ctim.tv_sec + listing_settle == start.tv_sec && st_.st_ctim.tv_nsec <= start.tv_nsec);
    seen_.dev = st_.st_dev;
    seen_.ino = st_.st_ino;
    seen_.ctime = st_.st_ctim;
}

} // namespace

MinutePass::MinutePass() : kept_(service_state().minutes), hold_(kept_.mutex) {}

void MinutePass::compare_mark(IndexLocalWriter &rows) {
    if (compared_)
        return;
    std::pair<long long, long long> mark;
    if (rows.change_mark(&mark) != 0 || mark != kept_.mark)
        for (auto &entry : kept_.dirs)
            entry.second.trusted = false;
    compared_ = true;
}

int MinutePass::index(const IndexGroup &group, SwitchPass &sw, time_t minute) {
    std::string minute_dir;
    const int found = find_minute_dir(sw, minute, &minute_dir);
    if (found != 1)
        return found;
    MinuteListing listing(sw, std::move(minute_dir), kept_, touched_);
    const int rc = group([&](IndexLocalWriter &rows) {
        compare_mark(rows);
        const int done = listing.index_missing(rows);
        /* Taken last: what the next pass compares with (the commit changes no row). */
        if (rows.change_mark(&kept_.mark) != 0)
            kept_.mark = {-1, -1};
        return done;
    });
    return listing.finish(rc);
}

void MinutePass::end(int failed_pass, const std::set<std::string> *uuids) {
    if (failed_pass != 0)
        kept_.mark = {-1, -1};
    for (auto it = kept_.dirs.begin(); it != kept_.dirs.end();) {
        if ((failed_pass != 0 && touched_.count(it->first) != 0) ||
            (uuids != nullptr && uuids->count(it->first.uuid) == 0))
            it = kept_.dirs.erase(it);
        else
            ++it;
    }
}
