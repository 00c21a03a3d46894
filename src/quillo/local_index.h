/*
 * A switch's local files of one type as the passes and the day's jobs hold them in the index:
 * the walk that writes the rows of what a data directory holds, the comparison of the files
 * with the states their backups recorded, and the re-index's marks of that comparison.
 *
 * The re-index, the per-minute indexing, the clean-up and the daily backup use them through
 * their SwitchPass, and so do the jobs of one day (a re-send indexes what it restored, a
 * compression drops the mark of what it changed): none of them reaches into another's file.
 *
 * Thread-safety: the walk and the comparison belong to the thread of their pass; the marks
 * may be used from any thread.
 */
#ifndef __QUILLO_LOCAL_INDEX_H__
#define __QUILLO_LOCAL_INDEX_H__

#include <time.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "day_archive.h"
#include "index_db.h"
#include "switch_pass.h"

/* Appends to out the rows that read(rows) gives (an index_db read) as archived files. 0, or
 * -1 (reported, or no connection lent). */
template <class Read>
int read_archived(std::vector<ArchivedFile> &out, Read read) {
    std::vector<IndexFile> rows;
    if (read(rows) != 0)
        return -1;
    for (IndexFile &r : rows)
        out.push_back({r.id, std::move(r.path), r.archived, {r.size, r.mtime, r.ino, r.ctime, std::move(r.digest)}});
    return 0;
}

/* Archived files as the index records their states (id: as each record says). */
IndexFile index_row(long long id, const std::string &path, const FileState &state);
std::vector<IndexFile> index_rows(const std::vector<ArchivedFile> &files);

/* Whether the data file `name` of the directory open at dir (`path`) is a minute file the
 * tree's switch leaves alone (data_file_left; reported at WARNING with `report`): it is never
 * indexed. A file that cannot be looked at is left to the steps that read it. */
bool minute_left(const SwitchTree &tree, DataType type, int dir, const char *name, const std::string &path,
                 bool report = true);

/* The minute files found left alone (minute_left), by full path, and the local day archives
 * found left alone by a read (keep_archived_minutes), with the state they were found in. The
 * full re-index takes every other data file by its name alone and looks again, at its status,
 * only at these: a file left alone that it indexes unknown (a new one, or an empty index) loses
 * its row where its day is decided (drop_left_minutes). A file found left alone by a read stays
 * so while its state is the one it was found in. A file is remembered by the step that finds
 * it left alone and forgotten by a walk below it that finds it no longer left alone or no
 * longer there. Thread-safe. */
class LeftFiles {
public:
    /* The service's memory: the per-minute pass, the backup and the clean-up add to it, the
     * walks read it. */
    static LeftFiles &service();

    /* Remembers path; with `as_read`, as left alone while its state is that one. */
    void add(const std::string &path, const FileState &as_read = {});
    /* The paths remembered below the directory dir (full path, no trailing "/"), with the
     * state each was found in by a read (none: left alone by its status). */
    std::map<std::string, FileState> below(const std::string &dir) const;
    /* Forgets those below dir that are not in `kept`. */
    void keep_below(const std::string &dir, const std::set<std::string> &kept);

private:
    mutable std::mutex mutex_;
    std::map<std::string, FileState> paths_;
};

/* The local file `path` of the switch's day, found left alone by a read in the state
 * `as_read` (reported by the step that read it), loses its rows and is remembered (LeftFiles):
 * it holds back no day and is not read again while it stays as it is. 0, or -1 (reported at
 * DEBUG). */
int drop_left_file(SwitchPass &pass, time_t day, const std::string &path, const FileState &as_read);

/* Of the switch's local files of the day of that kind (index_db_day_files: 0 raw, 1
 * compressed, -1 all), those that are minute files left alone now (reported at WARNING) lose
 * their rows and are remembered (LeftFiles): they hold back no day and are never read. For the
 * steps that decide a day from its rows (the backup of a due day, the compression of a raw
 * one), before they look at its files. How many rows were dropped, with in *others the number
 * of the other rows of the day; or -1 (reported at DEBUG). */
int drop_left_minutes(SwitchPass &pass, time_t day, int kind, long *others);

/* The walk of one local re-index pass below `root` (the data directory of the pass's tree or
 * a directory in it): every data file found goes to rows.insert, inside the caller's
 * transaction. Nothing is followed through a link: a link named like a data file is reported
 * with the other entries so named that are no regular files, any other link by the tree. A
 * data directory that is not open is reported at WARNING and gives 0 (its rows are swept).
 * 0, or -1 (reported unless a stop ended it). */
int reindex_local_walk(IndexLocalWriter &rows, SwitchPass &pass, const std::string &root);

/* Forgets what the verified remote archives hold of the switch's local files of that type
 * that have changed since, so their days become due again, and records local compressed
 * files made of archived files as archived themselves. Each file is looked at through the
 * switch's tree, relative to its directory. 0, or -1 (reported at DEBUG). */
int check_archived_files(SwitchPass &pass);
/* The second half of check_archived_files alone: a compressed file made locally from files
 * that a verified remote archive holds (archived: their records; NULL: as recorded now) is
 * recorded as held by that archive too, when every one of its entries, read from it, has the
 * digest its record keeps (compressed_is_archived), in place of those of its files that are gone, so the
 * day is neither sent again nor taken for one whose archive holds more than is local. 0, or
 * -1 (reported at DEBUG). */
int carry_archived_to_compressed(SwitchPass &pass, const std::vector<ArchivedFile> *archived);
/* check_archived_files, its failure reported at ERROR (not when a stop caused it): what it
 * missed is found by the next call, and the clean-up examines every file itself before it
 * deletes it. With only_carry, carry_archived_to_compressed alone. 0, or -1. */
int check_archived_files_reported(SwitchPass &pass, bool only_carry = false);

/* The switches and types (by uuid) whose local files the re-index has just compared with
 * their archived state: the backup that follows it in the cycle does not compare them all
 * again. Each mark is taken by that backup, and dropped by a compression of the switch's
 * files of that type when it ends; a file that changes otherwise in between is found by the
 * next re-index, and the clean-up examines every file itself before it deletes it. A
 * re-index marks only when no compression of the switch and type ended after it began (a
 * requested re-index may overlap the daily clean-up): each drop moves on the count of
 * changes, which the re-index takes at its start. Thread-safe. */
class ComparedMarks {
public:
    /* The service's marks: set, taken and dropped by different passes, they outlive each. */
    static ComparedMarks &service();

    /* Drops the mark of the pass's switch and type: the count of changes after the drop. */
    unsigned long drop(const SwitchPass &pass);
    /* Marks them compared, unless a change was counted after `since` (a drop's result). */
    void mark(const SwitchPass &pass, unsigned long since);
    /* Whether the re-index has compared them since the last call for them. */
    bool take(const SwitchPass &pass);

private:
    using Key = std::pair<std::string, int>; /* switch uuid, type */
    static Key key(const SwitchPass &pass);

    std::mutex mutex_;
    std::set<Key> marked_;
    std::map<Key, unsigned long> changes_;
};

#endif /* __QUILLO_LOCAL_INDEX_H__ */
