/*
 * A switch's local files as the index holds them (contracts in local_index.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "local_index.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <unordered_map>

#include "cdr_pcap.h"
#include "daemon.h"

IndexFile index_row(long long id, const std::string &path, const FileState &state) {
    return {id, path, true, state.size, state.mtime, state.ino, state.ctime, state.digest};
}

std::vector<IndexFile> index_rows(const std::vector<ArchivedFile> &files) {
    std::vector<IndexFile> rows;
    for (const ArchivedFile &f : files)
        rows.push_back(index_row(f.id, f.path, f.state));
    return rows;
}

bool minute_left(const SwitchTree &tree, DataType type, int dir, const char *name, const std::string &path,
                 bool report) {
    struct stat st;
    const bool left = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && data_file_left(tree, type, path, st, report);
    errno = 0;
    return left;
}

int drop_left_file(SwitchPass &pass, time_t day, const std::string &path, const FileState &as_read) {
    service_state().left.add(path, as_read);
    std::vector<IndexFile> rows;
    std::vector<long long> ids;
    if (index_db_day_files(pass.swi()->uuid, pass.type(), (long)day, -1, rows) == 0) {
        for (const IndexFile &row : rows)
            if (row.path == path)
                ids.push_back(row.id);
        if (index_db_drop_local_rows(ids) == 0)
            return 0;
    }
    log_debug("Couldn't remove %s files left alone of switch '%s' from the database!", pass.word(),
              pass.swi()->uuid);
    return -1;
}

int drop_left_minutes(SwitchPass &pass, time_t day, int kind, long *others) {
    *others = 0;
    std::vector<IndexFile> rows;
    if (index_db_day_files(pass.swi()->uuid, pass.type(), (long)day, kind, rows) != 0)
        return -1;
    std::vector<long long> left;
    for (const IndexFile &row : rows) {
        if (is_killed())
            return -1;
        std::string name;
        const int dir = pass.tree().parent(row.path, name);
        errno = 0;
        if (dir >= 0 && minute_left(pass.tree(), pass.type(), dir, name.c_str(), row.path)) {
            service_state().left.add(row.path);
            left.push_back(row.id);
        } else {
            (*others)++;
        }
    }
    if (index_db_drop_local_rows(left) != 0) {
        log_debug("Couldn't remove %s files left alone of switch '%s' from the database!", pass.word(),
                  pass.swi()->uuid);
        return -1;
    }
    return (int)left.size();
}

namespace {

/* Whether the entry of a walk, remembered as left alone (as_read: the state a read found it
 * in, if any), is so still: by its status, or as the same file in the same state. */
bool still_left(SwitchPass &pass, const SwitchTree::Entry &ent, const FileState &as_read) {
    struct stat st;
    const bool left = fstatat(ent.dir_fd, ent.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      ((as_read.ino != 0 && same_state(as_read, file_state_of(st))) ||
                       data_file_left(pass.tree(), pass.type(), ent.path, st));
    errno = 0;
    return left;
}

} // namespace

int reindex_local_walk(IndexLocalWriter &rows, SwitchPass &pass, const std::string &root) {
    const struct switch_conf *swi = pass.swi();
    const DataType type = pass.type();
    SwitchTree &tree = pass.tree();
    const char *word = data_types[type];
    const std::string &dir = tree.root();
    SkipReport skipped, foreign;
    /* Files are taken by their names alone, but for those found left alone before. */
    const std::map<std::string, FileState> left_before = service_state().left.below(root);
    std::set<std::string> left;
    /* The pass goes on past what cannot be read: the rows of what cannot be read are swept
     * and come back with the first pass that can read it again. */
    auto unreadable = [&](const std::string &path, int error) {
        errno = error;
        log_warn("Couldn't read '%s' in %s directory of switch '%s'", path.c_str(), word, swi->name);
    };
    /* A data directory reached through another account's link is left alone: its rows stay. */
    if (!tree.is_open() && !tree.refused_link().empty())
        return -1;
    if (!tree.is_open()) {
        unreadable(dir, pass.closed().error);
        return 0;
    }
    int rc = tree.walk(root, [&](const SwitchTree::Entry &ent) {
        time_t ts;
        const LocalKind *kind = local_kind_of(dir, type, ent.path.c_str(), &ts);
        if (kind == nullptr) {
            if (ent.type == DT_LNK)
                tree.report_link(ent.path);
            log_debug("Skipping '%s': not a %s data file name", ent.path.c_str(), word);
            skipped.add(ent.path.c_str());
            return 0;
        }
        /* Only regular files are data: a link (or anything else) named like a data file is
         * never indexed, so no step archives through it, deletes it or waits for it. */
        if (ent.type != DT_REG) {
            log_debug("Skipping '%s': not a regular file", ent.path.c_str());
            foreign.add(ent.path.c_str());
            return 0;
        }
        if (auto was = left_before.find(ent.path); was != left_before.end() && still_left(pass, ent, was->second)) {
            left.insert(ent.path);
            return 0;
        }
        if (rows.insert(swi->uuid, type, ts, ent.path.c_str(), kind->compressed != 0) == 0)
            return 0;
        log_as_function("reindex_local_switch");
        if (kind->compressed)
            log_debug("Couldn't insert compressed %s file '%s' into the database!", word, ent.path.c_str());
        else
            log_debug("Couldn't insert %s file '%s' into the database!", word, ent.path.c_str());
        return -1;
    }, unreadable);
    if (rc != 0 && !is_killed() && errno != 0) {
        log_as_function("reindex_local_switch");
        log_debug_error("Couldn't process all files in %s directory '%s'", word, root.c_str());
    }
    errno = 0;
    if (rc == 0 && !left_before.empty())
        service_state().left.keep_below(root, left);
    if (rc == 0 && skipped.count() > 0)
        log_warn("Left %ld files alone in %s directory '%s' of switch '%s' that are no %s data files, such as '%s'",
                 skipped.count(), word, root.c_str(), swi->name, word, skipped.first().c_str());
    if (rc == 0 && foreign.count() > 0)
        log_warn("Left %ld entries alone in %s directory '%s' of switch '%s' that are named like %s data files but "
                 "are no regular files (never archived, followed or deleted), such as '%s'",
                 foreign.count(), word, root.c_str(), swi->name, word, foreign.first().c_str());
    return rc;
}

int carry_archived_to_compressed(SwitchPass &pass, const std::vector<ArchivedFile> *archived) {
    const struct switch_conf *swi = pass.swi();
    const DataType type = pass.type();
    std::vector<ArchivedFile> compressed;
    if (read_archived(compressed, [&](auto &rows) { return index_db_compressed_unarchived(swi->uuid, type, rows); }) !=
        0)
        return -1;
    if (compressed.empty())
        return 0;
    /* Without the caller's list, the archived states as recorded now. */
    std::vector<ArchivedFile> recorded;
    if (archived == nullptr) {
        if (read_archived(recorded, [&](auto &rows) { return index_db_archived_of_switch(swi->uuid, type, rows); }) !=
            0)
            return -1;
        archived = &recorded;
    }
    std::unordered_map<std::string, const ArchivedFile *> by_path;
    for (const ArchivedFile &a : *archived)
        by_path.emplace(a.path, &a);
    std::vector<ArchivedFile> carried; /* id: the day row */
    std::vector<long long> dropped;
    SwitchTree &tree = pass.tree();
    for (ArchivedFile &c : compressed) {
        if (is_killed())
            return -1;
        /* A compressed minute file left alone is never read (nor carried). */
        struct stat st;
        if (tree.probe(c.path, &st) != 1 || !S_ISREG(st.st_mode) || data_file_left(tree, type, c.path, st))
            continue;
        std::vector<const ArchivedFile *> raw;
        if (!compressed_is_archived(tree, type, c.path, by_path, raw, &c.state))
            continue;
        for (const ArchivedFile *r : raw) {
            FileState unused;
            if (file_state(tree, r->path, &unused) == 0)
                dropped.push_back(r->id);
        }
        carried.push_back(std::move(c));
    }
    if (carried.empty())
        return 0;
    return index_db_carry_archived(dropped, index_rows(carried));
}

int check_archived_files(SwitchPass &pass) {
    const struct switch_conf *swi = pass.swi();
    const DataType type = pass.type();
    const char *word = data_types[type];
    std::vector<ArchivedFile> files;
    if (read_archived(files, [&](auto &rows) { return index_db_archived_of_switch(swi->uuid, type, rows); }) != 0)
        return -1;
    std::vector<long long> changed;
    std::vector<ArchivedFile> unchanged;
    SwitchTree &tree = pass.tree();
    for (ArchivedFile &f : files) {
        if (is_killed())
            return -1;
        FileState now;
        int found = file_state(tree, f.path, &now);
        /* A file that is gone loses its local row with the re-index; its archived state
         * stays true of the remote archive. One that cannot be examined now (reported) is
         * looked at again next time; the clean-up examines it itself before deleting it. */
        if (found <= 0 || (found == 1 && same_state(f.state, now))) {
            unchanged.push_back(std::move(f));
            continue;
        }
        log_info("Local %s file '%s' of switch '%s' changed after its day was backed up: the day is due again", word,
                 f.path.c_str(), swi->name);
        changed.push_back(f.id);
    }
    if (index_db_flag_changed(changed) != 0)
        return -1;
    return carry_archived_to_compressed(pass, &unchanged);
}

int check_archived_files_reported(SwitchPass &pass, bool only_carry) {
    int rc = only_carry ? carry_archived_to_compressed(pass, nullptr) : check_archived_files(pass);
    if (rc != 0 && !is_killed())
        log_err("Couldn't compare local %s files of switch '%s' with their archived state!", pass.word(),
                pass.swi()->uuid);
    return rc;
}
