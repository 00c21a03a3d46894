/*
 * One day compressed locally (contracts in day_compress.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "day_compress.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <unordered_map>

#include "daemon.h"
#include "day_archive.h"
#include "fs.h"
#include "index_db.h"
#include "local_index.h"
#include "sqlite.h"
#include "utils.h"
#include "xstring.h"

namespace {

/* Indexes the new archive of the CDR day of ts. After a stop request no connection is lent
 * and the insert is skipped: the complete file is on disk and the re-index at the next start
 * finds it. 0, or -1 (reported). */
int index_cdr_archive(const struct switch_conf *swi, time_t ts, const std::string &path) {
    SqliteBorrowed db;
    if (db.get() == nullptr || db_local_insert(db.get(), swi->uuid, DATA_CDR, ts, path.c_str(), 1, 0) == 0)
        return 0;
    log_debug("Couldn't insert new CDR archive into the database!");
    return -1;
}

/* The archived records of the raw files a compression removed, where the version it packed is
 * not shown to be the one recorded: the record does not identify its file (no inode and change
 * time), or the file was removed in another state. Those records are flagged changed, so that
 * the compressed file is never taken for what the remote archive holds by its entries' sizes
 * and times, and the day is compared with its remote archive before it is sent again. 0, or
 * -1 (reported). */
int flag_unproven_records(const struct switch_conf *swi, DataType type, const std::vector<ArchivedFile> &removed) {
    if (removed.empty())
        return 0;
    std::vector<IndexFile> rows;
    if (index_db_archived_of_switch(swi->uuid, type, rows) != 0)
        return -1;
    std::unordered_map<std::string, FileState> packed;
    for (const ArchivedFile &f : removed)
        packed.emplace(f.path, f.state);
    std::vector<long long> unproven;
    for (const IndexFile &r : rows) {
        auto it = packed.find(r.path);
        const FileState recorded{r.size, r.mtime, r.ino, r.ctime};
        if (it != packed.end() && (!state_identified(recorded) || !same_state(recorded, it->second)))
            unproven.push_back(r.id);
    }
    if (index_db_flag_changed(unproven) == 0)
        return 0;
    log_debug("Couldn't flag the archived states of compressed %s files in the database!", data_types[type]);
    return -1;
}

} // namespace

/* The compression of one CDR day (see db_local_compress_cdr); the raw files it had to leave
 * are added to kept, the reason of a failure is put in why. */
int DayCompression::cdr() {
    struct switch_conf *swi = pass_.swi();
    const time_t ts = day_;
    const std::string &dir = pass_.dir();
    std::vector<std::string> &kept = kept_;
    std::string &why = why_;
    SwitchTree &tree = pass_.tree();
    const std::string day_dir = day_dir_path(dir, DATA_CDR, ts);
    const std::string archive = cdr_day_archive_path(dir, ts);
    std::string archive_name;
    log_debug_verbose("Compressing outdated CDR directory '%s'", day_dir.c_str());
    bool packed = keep_archived_minutes(tree, archive, day_dir, why) == 0;
    if (packed) {
        Fd in(tree.open_dir(day_dir)), out(in.get() < 0 ? Fd() : tree.open_dir(archive.substr(0, archive.rfind('/'))));
        archive_name = get_basename(archive.c_str());
        packed = in.get() >= 0 && out.get() >= 0 &&
                 compress_cdr_dir_at(in.get(), out.get(), archive_name.c_str(), AR_OUT_DURABLE, day_dir.c_str()) == 0;
        errno = 0;
    }
    if (!packed) {
        if (!is_killed())
            log_debug("Couldn't compress CDR directory '%s'", day_dir.c_str());
        if (why.empty())
            why = str_format("directory '%s' cannot be packed into '%s'", day_dir.c_str(), archive.c_str());
        return -1;
    }
    if (index_cdr_archive(swi, ts, archive) != 0) {
        why = str_format("archive '%s' cannot be indexed: %s", archive.c_str(), sqlite_last_failure());
        return -1;
    }
    Fd made(tree.open_file(archive));
    errno = 0;
    if (made.get() < 0) {
        why = str_format("archive '%s' cannot be read back", archive.c_str());
        return -1;
    }
    std::vector<ArchivedFile> removed;
    remove_archived_minutes(tree, made.get(), archive, day_dir, kept, &removed);
    if (flag_unproven_records(swi, DATA_CDR, removed) != 0) {
        why = str_format("the archived states of directory '%s' cannot be checked: %s", day_dir.c_str(),
                         sqlite_last_failure());
        return -1;
    }
    return 0;
}

/* The compression of one PCAP day (see db_local_compress_pcap). A raw minute file whose
 * compressed name is taken by another version is compressed into a kept path (reported at
 * WARNING); so is a raw version kept beside its minute (indexed raw), unless the minute's
 * compressed name is free or one of its versions holds it already; a raw file is removed only once a compressed file of exactly its content is in
 * place, and is otherwise added to kept (reported at WARNING).
 *
 * The day goes in three steps, so that its minutes share one flush of each directory and one
 * transaction: every minute is compressed (each file's content on disk before its rename),
 * then the directories written are flushed and the compressed files indexed, and only then
 * are the raw files compared with their compressed copies and removed. A failure in the
 * first step still finishes the minutes compressed before it; a failure after it, or a stop,
 * removes no raw file (the re-index at the next start finds the compressed files). */
int DayCompression::pcap() {
    struct switch_conf *swi = pass_.swi();
    const time_t ts = day_;
    const std::string &dir = pass_.dir();
    std::vector<std::string> &kept = kept_;
    std::string &why = why_;
    SwitchTree &tree = pass_.tree();
    struct Minute {
        std::string raw, compressed;
    };
    std::vector<Minute> done;
    std::set<std::string> written_dirs;
    int rc = 0;
    const time_t day = ts - ts % DAY;
    const std::string day_dir = day_dir_path(dir, DATA_PCAP, day);
    struct stat st;
    int day_found = tree.probe(day_dir, &st);
    if (day_found == 1 && S_ISLNK(st.st_mode))
        tree.report_link(day_dir); /* never walked into */
    if (day_found != 1 || !S_ISDIR(st.st_mode))
        return 0;
    /* Each minute's own name, then the raw versions kept beside them, which the index knows. */
    std::vector<std::string> raws;
    for (time_t t = day; t < day + DAY; t += 60)
        raws.push_back(minute_path(dir, DATA_PCAP, t));
    std::vector<IndexFile> rows;
    if (index_db_day_files(swi->uuid, DATA_PCAP, (long)day, 0, rows) != 0) {
        why = str_format("the raw files of directory '%s' cannot be read from the index: %s", day_dir.c_str(),
                         sqlite_last_failure());
        return -1;
    }
    for (const IndexFile &row : rows)
        if (home_path(row.path) != row.path && row.path.compare(0, day_dir.size() + 1, day_dir + "/") == 0)
            raws.push_back(row.path);
    Fd in(tree.open_dir(day_dir));
    for (std::string &path : raws) {
        if (is_killed())
            return -1;
        /* A kept version's compressed copy is a version of its minute's compressed file. */
        std::string gz = home_path(path) + ".gz";
        int found = tree.probe(path, &st); /* a link is never compressed through */
        if (found < 0) {
            why = str_format("'%s' cannot be looked at", path.c_str());
            rc = -1;
            break;
        }
        if (found == 0 || !S_ISREG(st.st_mode) || data_file_left(tree, DATA_PCAP, path, st))
            continue;
        log_debug_verbose("Compressing outdated PCAP file '%s'", path.c_str());
        std::string target = gz;
        const std::string raw_name = get_basename(path.c_str());
        const std::string raw_dir = path.substr(0, path.rfind('/'));
        Fd kept_in(raw_dir == day_dir ? Fd() : tree.open_dir(raw_dir));
        const int from = raw_dir == day_dir ? in.get() : kept_in.get();
        /* Where the compressed minute goes: gz, or when another version is there the first
         * free kept path (none when one of them holds it already). */
        auto find_place = [&]() {
            Fd raw(tree.open_file(path));
            errno = 0;
            return raw.get() < 0 ? -1
                                 : find_version(
                                       tree, gz,
                                       [&](int copy) { return ar_is_copy_of_fd(copy, raw.get(), raw_name.c_str()); },
                                       &target, true);
        };
        found = tree.probe(gz, &st);
        if (found > 0)
            found = find_place();
        else if (found == 0)
            found = 1;
        bool written = false;
        /* A file put at the name chosen meanwhile (a restore by hand) is never replaced: the
         * place is found again. */
        for (int tries = 0; found == 1 && !written && tries < 8; tries++) {
            Fd out(tree.open_dir(target.substr(0, target.rfind('/')), true));
            const std::string target_name = get_basename(target.c_str());
            int made = from >= 0 && out.get() >= 0
                           ? compress_at(from, raw_name.c_str(), out.get(), target_name.c_str(), AR_OUT_NOREPLACE,
                                         path.c_str())
                           : -1;
            errno = 0;
            written = made == 0;
            if (made != 1)
                break;
            log_warn("'%s' appeared while PCAP file '%s' was compressed: it stays", target.c_str(), path.c_str());
            found = find_place();
        }
        if (found < 0 || (found == 1 && !written)) {
            if (is_killed())
                return -1;
            log_debug("Couldn't compress PCAP file '%s'", path.c_str());
            why = str_format("'%s' cannot be compressed", path.c_str());
            rc = -1;
            break;
        }
        if (written && target != gz)
            log_warn("PCAP file '%s' differs from its compressed copy '%s': both are kept, the new one as '%s'",
                     path.c_str(), gz.c_str(), target.c_str());
        if (written) {
            /* A kept path's directory may be new: its entry in the day directory too. */
            written_dirs.insert(target.substr(0, target.rfind('/')));
            written_dirs.insert(day_dir);
        }
        done.push_back({std::move(path), std::move(target)});
    }
    for (const std::string &written_dir : written_dirs)
        if (tree.sync(written_dir) != 0) {
            why = str_format("directory '%s' cannot be flushed to disk", written_dir.c_str());
            return -1;
        }
    if (!done.empty() && index_db_add_local([&](IndexLocalWriter &rows) {
            for (const Minute &minute : done)
                if (rows.insert(swi->uuid, DATA_PCAP, day, minute.compressed.c_str(), true) != 0)
                    return -1;
            return 0;
        }) != 0) {
        if (is_killed())
            return -1;
        log_debug("Couldn't insert new PCAP archive into the database!");
        why = str_format("the compressed files of directory '%s' cannot be indexed: %s", day_dir.c_str(),
                         sqlite_last_failure());
        return -1;
    }
    std::vector<ArchivedFile> removed;
    for (const Minute &minute : done)
        remove_compressed_minute(tree, minute.raw, minute.compressed, kept, &removed);
    if (flag_unproven_records(swi, DATA_PCAP, removed) != 0) {
        why = str_format("the archived states of directory '%s' cannot be checked: %s", day_dir.c_str(),
                         sqlite_last_failure());
        return -1;
    }
    return rc;
}

/* Deletes the switch's raw rows of the days in [from, to) but those of `failed`, and indexes
 * again, as raw, the files in kept that a compression had to leave, in one transaction. 0,
 * or -1 (reported). */
int delete_raw_rows(const struct switch_conf *swi, DataType type, long from, long to, const std::vector<long> &failed,
                    const std::vector<std::string> &kept) {
    const std::string dir = switch_dir(swi, type);
    std::vector<IndexFound> raw;
    for (const std::string &path : kept) {
        time_t ts;
        const LocalKind *kind = local_kind_of(dir, type, path.c_str(), &ts);
        if (kind != nullptr && !kind->compressed)
            raw.push_back({ts, path, false});
    }
    return index_db_replace_raw_rows(swi->uuid, type, from, to, failed, raw);
}


int DayCompression::run() {
    /* A day archive it adds to changes a file the re-index may have compared. The mark goes
     * when the compression is over: a re-index that compared while it ran saw files it was
     * still changing. */
    struct Unmark {
        SwitchPass &pass;
        ~Unmark() { ComparedMarks::service().drop(pass); }
    } unmark{pass_};
    kept_.clear();
    why_.clear();
    /* Compression and its removals never start from "/": no directory, no compression. */
    if (pass_.dir().empty()) {
        log_debug("Switch '%s' has no %s directory!", cstr(pass_.swi()->uuid), pass_.word());
        why_ = pass_.type() == DATA_CDR ? "the switch has no CDR directory" : "the switch has no PCAP directory";
        return -1;
    }
    return pass_.type() == DATA_CDR ? cdr() : pcap();
}
