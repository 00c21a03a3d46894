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

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "daemon.h"
#include "day_archive.h"
#include "fs.h"
#include "index_db.h"
#include "local_index.h"
#include "sqlite.h"
#include "test_point.h"
#include "utils.h"
#include "xstring.h"

namespace {

/* Indexes the new archive of the CDR day of ts. After a stop request no connection is lent
 * and the insert is skipped: the complete file is on disk and the re-index at the next start
 * finds it. 0, or -1 (reported). */
int index_cdr_archive(const struct switch_conf *swi, time_t ts, const std::string &path) {
    log_as_function("db_local_compress_cdr");
    SqliteBorrowed db;
    if (db.get() == nullptr ||
        IndexLocalWriter(db.get(), INDEX_ADD).insert(swi->uuid, DATA_CDR, ts, path.c_str(), true) == 0)
        return 0;
    log_debug("Couldn't insert new CDR archive into the database!");
    return -1;
}

/* The archived records of the day's raw files whose version a compression packed is not shown
 * to be the one recorded, flagged changed, so that the day is compared with its remote archive
 * before it is sent again, and no record stands for a version it does not hold. Before the
 * removals (`packed`: what the new compressed files hold of each raw file, by its path, as the
 * digest of the content read): every record that does not identify its file (no inode, change
 * time or digest), and every record of a packed file whose digest is not the one packed: what
 * happens after (a failure, a stop, a kill) then leaves each version either recorded as
 * unproven or on disk. After them (`removed`): the records of the files removed in another
 * state than recorded. 0, or -1 (reported). */
int flag_unproven_records(const struct switch_conf *swi, DataType type, time_t day,
                          const std::map<std::string, std::string> *packed, const std::vector<ArchivedFile> *removed) {
    if (removed != nullptr && removed->empty())
        return 0;
    std::vector<IndexFile> rows;
    if (index_db_day_archived(swi->uuid, type, (long)day, rows) != 0)
        return -1;
    std::unordered_map<std::string, FileState> gone;
    if (removed != nullptr)
        for (const ArchivedFile &f : *removed)
            gone.emplace(f.path, f.state);
    std::vector<long long> unproven;
    for (const IndexFile &r : rows) {
        const FileState recorded{r.size, r.mtime, r.ino, r.ctime, r.digest};
        if (!r.archived)
            continue;
        if (removed != nullptr) {
            auto it = gone.find(r.path);
            if (it != gone.end() && !same_state(recorded, it->second))
                unproven.push_back(r.id);
            continue;
        }
        auto it = packed->find(r.path);
        if (!state_identified(recorded) || (it != packed->end() && it->second != r.digest))
            unproven.push_back(r.id);
    }
    if (index_db_flag_changed(unproven) == 0)
        return 0;
    log_debug("Couldn't flag the archived states of compressed %s files in the database!", data_types[type]);
    return -1;
}

} // namespace

/* A raw PCAP minute file while it is compressed: its compressed form goes to `gz`, its
 * minute's compressed name, or to a kept path of it (`target`). */
struct DayCompression::Packing {
    const std::string &path; /* the raw file */
    std::string gz;
    std::string target;
    std::string name; /* the raw file's name in its directory, open at `from` */
    int from;
};

/* The compression of one CDR day: its directory becomes its day archive, which is indexed,
 * read back and the minutes it holds removed. */
int DayCompression::cdr() {
    log_as_function("db_local_compress_cdr");
    day_dir_ = day_dir_path(pass_.dir(), DATA_CDR, day_);
    archive_ = cdr_day_archive_path(pass_.dir(), day_);
    log_debug_verbose("Compressing outdated CDR directory '%s'", day_dir_.c_str());
    if (pack_cdr_day() != 0)
        return -1;
    if (index_cdr_archive(pass_.swi(), day_, archive_) != 0) {
        why_ = str_format("archive '%s' cannot be indexed: %s", archive_.c_str(), sqlite_last_failure());
        return -1;
    }
    return remove_packed_day();
}

/* Packs the day directory into its day archive, the minutes of an existing archive restored
 * into it first. 0, or -1 (why_ set). */
int DayCompression::pack_cdr_day() {
    log_as_function("db_local_compress_cdr");
    ArManifest manifest;
    packed_.clear();
    FileState left;
    bool packed = keep_archived_minutes(pass_.tree(), archive_, day_dir_, why_, &left) == 0;
    if (!packed && left.ino != 0) {
        archive_left_ = true;
        drop_left_file(pass_, day_, archive_, left);
        return -1;
    }
    if (packed) {
        Fd in(pass_.tree().open_dir(day_dir_)),
            out(in.get() < 0 ? Fd() : pass_.tree().open_dir(archive_.substr(0, archive_.rfind('/'))));
        const std::string archive_name = get_basename(archive_.c_str());
        packed = in.get() >= 0 && out.get() >= 0 &&
                 compress_cdr_dir_at(in.get(), out.get(), archive_name.c_str(), AR_OUT_DURABLE, day_dir_.c_str(),
                                     nullptr, &manifest) == 0;
        errno = 0;
    }
    if (packed) {
        for (const ArManifestEntry &e : manifest)
            if (!e.source.empty())
                packed_[e.source] = e.digest;
        return 0;
    }
    if (!is_killed())
        log_debug("Couldn't compress CDR directory '%s'", day_dir_.c_str());
    if (why_.empty())
        why_ = str_format("directory '%s' cannot be packed into '%s'", day_dir_.c_str(), archive_.c_str());
    return -1;
}

/* Reads the day archive back and removes the files of the directory it holds as they are.
 * 0, or -1 (why_ set). */
int DayCompression::remove_packed_day() {
    Fd made(pass_.tree().open_file(archive_));
    errno = 0;
    if (made.get() < 0) {
        why_ = str_format("archive '%s' cannot be read back", archive_.c_str());
        return -1;
    }
    if (flag_unproven(&packed_, nullptr) != 0)
        return -1;
    std::vector<ArchivedFile> removed;
    remove_archived_minutes(pass_.tree(), made.get(), archive_, day_dir_, kept_, &removed);
    return flag_unproven(nullptr, &removed);
}

/* The compression of one PCAP day. A raw minute file whose compressed name is taken by
 * another version is compressed into a kept path (reported at WARNING); so is a raw version
 * kept beside its minute (indexed raw), unless the minute's compressed name is free or one of
 * its versions holds it already; a raw file is removed only once a compressed file of exactly
 * its content is in place, and is otherwise added to kept (reported at WARNING).
 *
 * The day goes in three steps, so that its minutes share one flush of each directory and one
 * transaction: every minute is compressed (each file's content on disk before its rename),
 * then the directories written are flushed and the compressed files indexed, and only then
 * are the raw files compared with their compressed copies and removed. A failure in the
 * first step still finishes the minutes compressed before it; a failure after it, or a stop,
 * removes no raw file (the re-index at the next start finds the compressed files). */
int DayCompression::pcap() {
    done_.clear();
    written_dirs_.clear();
    day_dir_ = day_dir_path(pass_.dir(), DATA_PCAP, day_);
    if (!pcap_day_found())
        return 0;
    std::vector<std::string> raws;
    if (list_pcap_minutes(raws) != 0)
        return -1;
    const Step packed = pack_minutes(raws);
    if (packed == Step::STOPPED || sync_written_dirs() != 0 || index_minutes() != 0 || remove_packed_minutes() != 0)
        return -1;
    return packed == Step::DONE ? 0 : -1;
}

/* Whether the day directory is there. */
bool DayCompression::pcap_day_found() {
    struct stat st;
    int found = pass_.tree().probe(day_dir_, &st);
    if (found == 1 && S_ISLNK(st.st_mode))
        pass_.tree().report_link(day_dir_); /* never walked into */
    return found == 1 && S_ISDIR(st.st_mode);
}

/* The raw files of the day: each minute's own name, then the raw versions kept beside them,
 * which the index knows. 0, or -1 (why_ set). */
int DayCompression::list_pcap_minutes(std::vector<std::string> &raws) {
    for (time_t t = day_; t < day_ + DAY; t += 60)
        raws.push_back(minute_path(pass_.dir(), DATA_PCAP, t));
    std::vector<IndexFile> rows;
    if (index_db_day_files(pass_.swi()->uuid, DATA_PCAP, (long)day_, 0, rows) != 0) {
        why_ = str_format("the raw files of directory '%s' cannot be read from the index: %s", day_dir_.c_str(),
                          sqlite_last_failure());
        return -1;
    }
    for (const IndexFile &row : rows)
        if (home_path(row.path) != row.path && row.path.compare(0, day_dir_.size() + 1, day_dir_ + "/") == 0)
            raws.push_back(row.path);
    return 0;
}

/* Compresses the day's raw files in turn (those compressed, or held compressed already, go
 * to done_) until one fails (FAILED, why_ set) or a stop is requested (STOPPED). */
DayCompression::Step DayCompression::pack_minutes(std::vector<std::string> &raws) {
    Fd in(pass_.tree().open_dir(day_dir_));
    for (std::string &path : raws) {
        if (is_killed())
            return Step::STOPPED;
        const Step step = pack_minute(path, in.get());
        if (step != Step::DONE)
            return step;
    }
    return Step::DONE;
}

/* Compresses the raw file path (a file of the day directory, open at day_fd, or of a kept
 * path's directory) unless it is not there, not a regular file or left alone; one compressed
 * or held compressed already goes to done_. FAILED with why_ set, or STOPPED. */
DayCompression::Step DayCompression::pack_minute(std::string &path, int day_fd) {
    /* A kept version's compressed copy is a version of its minute's compressed file. */
    std::string gz = home_path(path) + ".gz";
    struct stat st;
    int found = pass_.tree().probe(path, &st); /* a link is never compressed through */
    if (found < 0) {
        why_ = str_format("'%s' cannot be looked at", path.c_str());
        return Step::FAILED;
    }
    if (found == 0 || !S_ISREG(st.st_mode) || data_file_left(pass_.tree(), DATA_PCAP, path, st))
        return Step::DONE;
    {
        log_as_function("db_local_compress_pcap");
        log_debug_verbose("Compressing outdated PCAP file '%s'", path.c_str());
    }
    Packing minute{path, std::move(gz), "", get_basename(path.c_str()), -1};
    minute.target = minute.gz;
    const std::string raw_dir = path.substr(0, path.rfind('/'));
    Fd kept_in(raw_dir == day_dir_ ? Fd() : pass_.tree().open_dir(raw_dir));
    minute.from = raw_dir == day_dir_ ? day_fd : kept_in.get();
    found = pass_.tree().probe(minute.gz, &st);
    Place place = found > 0 ? find_place(minute) : found == 0 ? Place::FREE : Place::FAILED;
    place = write_minute(minute, place);
    if (place == Place::FAILED) {
        if (is_killed())
            return Step::STOPPED;
        log_as_function("db_local_compress_pcap");
        log_debug("Couldn't compress PCAP file '%s'", path.c_str());
        why_ = str_format("'%s' cannot be compressed", path.c_str());
        return Step::FAILED;
    }
    if (place == Place::WRITTEN && minute.target != minute.gz)
        log_warn("PCAP file '%s' differs from its compressed copy '%s': both are kept, the new one as '%s'",
                 path.c_str(), minute.gz.c_str(), minute.target.c_str());
    if (place == Place::WRITTEN) {
        /* A kept path's directory may be new: its entry in the day directory too. */
        written_dirs_.insert(minute.target.substr(0, minute.target.rfind('/')));
        written_dirs_.insert(day_dir_);
    }
    done_.push_back({std::move(path), std::move(minute.target)});
    return Step::DONE;
}

/* Where the minute's compressed form goes when its compressed name is taken: the first free
 * kept path, or none when one of its versions holds it already. */
DayCompression::Place DayCompression::find_place(Packing &minute) {
    Fd raw(pass_.tree().open_file(minute.path));
    errno = 0;
    if (raw.get() < 0)
        return Place::FAILED;
    const int found = find_version(
        pass_.tree(), minute.gz, [&](int copy) { return ar_is_copy_of_fd(copy, raw.get(), minute.name.c_str()); },
        &minute.target, true);
    return found < 0 ? Place::FAILED : found == 1 ? Place::FREE : Place::HELD;
}

/* Compresses the minute at the free place found: WRITTEN, HELD (a version found meanwhile
 * holds it) or FAILED. A file put there meanwhile (a restore by hand) is never replaced: the
 * place is found again, eight times at most. */
DayCompression::Place DayCompression::write_minute(Packing &minute, Place place) {
    for (int tries = 0; place == Place::FREE && tries < 8; tries++) {
        Fd out(pass_.tree().open_dir(minute.target.substr(0, minute.target.rfind('/')), true));
        const std::string target_name = get_basename(minute.target.c_str());
        int made = minute.from >= 0 && out.get() >= 0
                       ? compress_at(minute.from, minute.name.c_str(), out.get(), target_name.c_str(),
                                     AR_OUT_NOREPLACE, minute.path.c_str())
                       : -1;
        errno = 0;
        if (made == 0)
            return Place::WRITTEN;
        if (made != 1)
            break;
        log_warn("'%s' appeared while PCAP file '%s' was compressed: it stays", minute.target.c_str(),
                 minute.path.c_str());
        place = find_place(minute);
    }
    return place == Place::FREE ? Place::FAILED : place;
}

/* Flushes the directories a compressed file was written in. 0, or -1 (why_ set). */
int DayCompression::sync_written_dirs() {
    for (const std::string &written_dir : written_dirs_)
        if (pass_.tree().sync(written_dir) != 0) {
            why_ = str_format("directory '%s' cannot be flushed to disk", written_dir.c_str());
            return -1;
        }
    return 0;
}

/* Indexes the compressed files of done_ in one transaction. 0, or -1 (why_ set unless a stop
 * caused it). */
int DayCompression::index_minutes() {
    log_as_function("db_local_compress_pcap");
    if (done_.empty() || index_db_add_local([&](IndexLocalWriter &rows) {
            for (const Minute &minute : done_)
                if (rows.insert(pass_.swi()->uuid, DATA_PCAP, day_, minute.compressed.c_str(), true) != 0)
                    return -1;
            return 0;
        }) == 0)
        return 0;
    if (is_killed())
        return -1;
    log_debug("Couldn't insert new PCAP archive into the database!");
    why_ = str_format("the compressed files of directory '%s' cannot be indexed: %s", day_dir_.c_str(),
                      sqlite_last_failure());
    return -1;
}

/* Removes the raw files of done_ that their compressed files hold exactly. 0, or -1 (why_
 * set). */
int DayCompression::remove_packed_minutes() {
    if (done_.empty())
        return 0;
    /* What each compressed file holds, read from it. */
    packed_.clear();
    for (const Minute &minute : done_) {
        struct stat st;
        Fd fd(pass_.tree().open_file(minute.compressed, &st));
        errno = 0;
        std::string digest;
        if (fd.get() >= 0)
            content_digest_fd(fd.get(), true, DATA_PCAP, &digest);
        packed_[minute.raw] = digest;
    }
    if (flag_unproven(&packed_, nullptr) != 0)
        return -1;
    std::vector<ArchivedFile> removed;
    for (const Minute &minute : done_)
        remove_compressed_minute(pass_.tree(), minute.raw, minute.compressed, kept_, &removed);
    return flag_unproven(nullptr, &removed);
}

/* Flags the records that do not prove the version packed (see flag_unproven_records): with
 * `packed` before the removals, with the files `removed` after them. 0, or -1 (why_ set). */
int DayCompression::flag_unproven(const std::map<std::string, std::string> *packed,
                                  const std::vector<ArchivedFile> *removed) {
    test_point(TEST_POINT_COMPRESSION, pass_.type(), day_, nullptr, removed != nullptr ? 1 : 0);
    if (flag_unproven_records(pass_.swi(), pass_.type(), day_, packed, removed) == 0)
        return 0;
    why_ = str_format("the archived states of directory '%s' cannot be checked: %s", day_dir_.c_str(),
                      sqlite_last_failure());
    return -1;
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
        ~Unmark() { service_state().compared.drop(pass); }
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
