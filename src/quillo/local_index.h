/*
 * A switch's local files of one type as the passes and the day's jobs hold them in the index:
 * the walk that writes the rows of what a data directory holds, the comparison of the files
 * with the states their backups recorded, and the re-index's marks of that comparison.
 *
 * The re-index, the per-minute indexing, the clean-up and the daily backup use them through
 * their SwitchPass, and so do the jobs of one day (a re-send indexes what it restored, a
 * compression drops the mark of what it changed): none of them reaches into another's file.
 *
 * What they keep between calls (the compared marks, the files left alone) is the service's
 * state (service_state.h).
 *
 * Thread-safety: the walk and the comparison belong to the thread of their pass.
 */
#ifndef __QUILLO_LOCAL_INDEX_H__
#define __QUILLO_LOCAL_INDEX_H__

#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "day_archive.h"
#include "index_db.h"
#include "service_state.h"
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

/* The local file `path` of the switch's day, found left alone by a read in the state
 * `as_read` (reported by the step that read it), loses its rows and is remembered (service_state().left):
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

#endif /* __QUILLO_LOCAL_INDEX_H__ */
