/*
 * The one way the program touches a switch's data directory. Where data lies in it, and
 * every other name of a switch's data, is data_layout's (included here).
 *
 * The program runs as root, so nothing below the data directory may be reached through a
 * symbolic link: a `SwitchTree` opens the data directory once (a link on its path is followed
 * only when root owns it and it lies in a directory that root owns and alone may write: the
 * operator's choice, which no switch account can make or move) and reaches
 * everything below it through directory descriptors
 * opened with O_NOFOLLOW | O_DIRECTORY, reading, creating, renaming and removing with the *at
 * system calls. A link met on the way, file or directory, is never followed: the operation
 * fails with ELOOP and the link is reported at WARNING, once per tree object and directory.
 * Paths handed to a tree are full paths at or below its root, as the index stores them.
 *
 * Thread-safety: a SwitchTree belongs to one thread at a time (one pass); the free functions
 * keep no state.
 */
#ifndef __ZORV_SWITCH_TREE_H__
#define __ZORV_SWITCH_TREE_H__

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_layout.h"
#include "fs.h"

/*
 * Touching the tree.
 */

class SwitchTree {
public:
    /* Opens the data directory root (without trailing "/") one component at a time without
     * following a symbolic link, except one that root owns in a directory that root owns and
     * that neither group nor others may write (the operator's: the registered path is the
     * operator's, and no account can rename such a link into it), whose target is opened the
     * same way. Any other link on the way leaves the tree closed (errno ELOOP), is reported at
     * ERROR with the path and the link, and is in refused_link().
     * `word` ("cdr", "pcap") and `switch_name` name the tree in reports. Check is_open(). */
    SwitchTree(const std::string &root, const char *word, const char *switch_name);
    SwitchTree(const SwitchTree &) = delete;
    SwitchTree &operator=(const SwitchTree &) = delete;
    SwitchTree(SwitchTree &&) = default;

    /* False when the data directory could not be opened as a directory (errno tells why;
     * ENOENT for an empty root). */
    bool is_open() const { return root_fd_.get() >= 0; }
    const std::string &root() const { return root_; }
    /* The link that kept the data directory from being opened (see the constructor); empty
     * when none did. */
    const std::string &refused_link() const { return refused_link_; }
    /* True when path is root or lies below it. */
    bool holds(const std::string &path) const;
    /* Where the open data directory lies now, as the kernel names it (errno set when empty:
     * the tree is not open, or that cannot be read). */
    std::string root_target() const;

    /* The descriptor of the directory `dir` (root or below it), opened through descriptors
     * without following a link; with `create`, missing directories are made (mode 0755).
     * The descriptor stays the tree's, valid until the next call of the tree that opens a
     * directory (it keeps a bounded number open). -1 with errno set: ELOOP for a link on the
     * way (reported at WARNING), ENOTDIR, ENOENT, EXDEV for a path outside the tree, or the
     * failed call's. */
    int dir(const std::string &dir, bool create = false);
    /* As dir(), as a descriptor of the caller's own; a kept descriptor on the way is used only
     * while its name still leads to its directory (as before every write, rename and delete of
     * the tree). */
    Fd open_dir(const std::string &dir, bool create = false);
    /* The descriptor of the directory holding the file `path` (see dir()), its base name in
     * name. */
    int parent(const std::string &path, std::string &name, bool create = false);
    /* Forgets the descriptors kept of `dir` and everything below it (after removing it). */
    void forget(const std::string &dir);

    /* Opens the regular file path read-only (or with `flags`) without following a link: a
     * link (reported) or anything but a regular file fails (ELOOP, EPERM); *st gets the
     * descriptor's fstat when given. The descriptor, or -1 with errno set (not reported
     * otherwise). */
    int open_file(const std::string &path, struct stat *st = nullptr, int flags = O_RDONLY);
    /* lstat of path through the descriptors: 1 with *st filled, 0 when nothing is there (the
     * path's directory missing included), -1 on another failure (a link on the way reported
     * at WARNING, anything else at DEBUG). errno is cleared. */
    int probe(const std::string &path, struct stat *st);
    /* Removes the file path (never a directory; a link is removed as a link). 0 when it is
     * gone (ENOENT included), -1 with errno set (not reported). */
    int unlink(const std::string &path);
    /* Removes the regular file path only when it is still the file open at fd in the state
     * `verified` (fd's fstat taken before its content was checked): the name first moves, never
     * onto an existing name, to a private marked name in its directory ("<name>" REMOVAL_MARK
     * "<n>"), and that name is unlinked only when it holds fd's device and inode with the
     * verified size and modification time, and fd's change time was still the verified one
     * just before the move (the move sets it). A file renamed into path meanwhile, or one
     * written since it was checked (a record appended in place), goes back (put_back) and
     * stays. When every private name is taken, that is reported at WARNING (once per tree
     * object) and the file stays. 1 when the verified file is gone (gone already included),
     * 0 when another file or another state stood there (it stays), -1 with errno set (not
     * reported; the file stays). */
    int unlink_verified(const std::string &path, int fd, const struct stat &verified);
    /* Puts the file under the private marked name `marked` (see unlink_verified; a full path)
     * back under its own name without replacing anything: the name itself, or when that is
     * taken the first free kept path of it (reported at WARNING), passing over a kept path
     * that lies behind a link. 0 with the path it took in *where when given, or -1
     * (reported). */
    int put_back(const std::string &marked, std::string *where = nullptr);
    /* Removes the empty directory path. 0, or -1 with errno set (not reported). */
    int rmdir(const std::string &path);
    /* Removes the directories between each file of `removed` and the root (never the root),
     * deepest first, as long as each is empty, and the empty directories below the day
     * directory of each (for a CDR day archive, the day directory beside it: hours a
     * compression cut short emptied): rmdir only, never through a link, and only a directory
     * of the type's layout whose whole span (data_dir_span_end) ends at or before `limit`, so
     * that the month or year the switch writes in stays. For the directories that a purge of
     * the days before limit emptied. Failures (a directory still in use) are no error and are
     * not reported. */
    void remove_empty_parents(const std::vector<std::string> &removed, DataType type, time_t limit);
    /* The day directories of the type's layout (day_dir_path) whose whole day ends at or
     * before `limit`, found by listing the data directory (and, for CDR, its year and month
     * directories) through descriptors, never through a link; what cannot be read is passed
     * over. For the days a purge takes whole, files that no row leads to included. */
    std::vector<std::string> day_dirs_before(DataType type, time_t limit);
    /* A new temporary file for target (see temp_file_create_at), its directory made when
     * missing: the descriptor and in tmp the temporary file's full path, or -1 (reported at
     * DEBUG). */
    int create_temp(const std::string &target, std::string &tmp);
    /* Renames from onto to, both in this tree; with `noreplace`, never onto an existing name
     * (EEXIST). 0, or -1 with errno set (not reported). The test points
     * TEST_POINT_BEFORE_RENAME and TEST_POINT_AFTER_RENAME are reached around it. */
    int rename(const std::string &from, const std::string &to, bool noreplace = false);
    /* Flushes the directory dir. 0, or -1 (reported at DEBUG). */
    int sync(const std::string &dir);

    /* True when a link this tree met (and reported) is path itself or stands on its way. */
    bool behind_link(const std::string &path) const;
    /* Reports at WARNING, once per tree object, that `path` is a symbolic link left alone.
     * errno is kept. */
    void report_link(const std::string &path);

    /* An entry that walk() meets: the descriptor of its directory (valid during the visit),
     * its full path and base name, and its type: DT_REG, DT_LNK or another DT_ value (never
     * DT_DIR or DT_UNKNOWN: directories are walked into, unknown types looked up). */
    struct Entry {
        int dir_fd;
        const std::string &path;
        const char *name;
        unsigned char type;
    };
    /* Walks everything below the directory `from` (root or below it), each directory's
     * entries in descending byte order of their names (newest time-stamp name first),
     * descending into directories through descriptors, never into a link. visit(entry) sees
     * every entry that is no directory and answers 0 to go on; unreadable(path, error) hears
     * of a directory that cannot be opened or read, and the walk goes on without it; with
     * `leave`, leave(path) hears of each directory walked once all of it was visited (`from`
     * last). Directories deeper than max_depth (the entries of `from` are at depth 1) are not
     * walked into. 0 after the whole walk; -1 when `from` cannot be opened (errno set; a
     * missing `from` is an empty walk: 0), when visit ended it or when a stop was requested. */
    int walk(const std::string &from, const std::function<int(const Entry &)> &visit,
             const std::function<void(const std::string &, int)> &unreadable,
             const std::function<void(const std::string &)> &leave = nullptr, int max_depth = 1 << 20);

private:
    int open_below(int at, const std::string &name, bool create);
    /* Before a directory kept open is written into, renamed in or removed from: forgets the
     * kept descriptors on the way to `dir` (root excluded) whose names no longer lead to the
     * directory opened (fstatat(parent, name, AT_SYMLINK_NOFOLLOW) against its fstat), so
     * that the next lookup opens what the path leads to now. */
    void recheck(const std::string &dir);
    /* recheck of the directory holding path. */
    void recheck_parent(const std::string &path);

    std::string root_;
    const char *word_;
    std::string switch_name_;
    Fd root_fd_;
    std::string refused_link_;
    std::map<std::string, Fd> dirs_; /* by path relative to the root */
    std::map<std::string, std::pair<dev_t, ino_t>> ids_; /* of the directories of dirs_, as opened */
    std::set<std::string> links_reported_;
    bool marks_reported_ = false;
};

/* Where the data directory `path` leads, opened as a SwitchTree opens it (one component at a
 * time, following only the links a tree follows), as the kernel names the directory reached;
 * empty when it is refused or cannot be opened. Nothing is reported: for looking at another
 * switch's directory, whose own passes report it. */
std::string trusted_dir_target(const std::string &path);

/* The private names a file may take on its way out (see SwitchTree::unlink_verified):
 * numbers 0 to REMOVAL_NAMES_MAX - 1. */
#define REMOVAL_NAMES_MAX 100

#endif /* __ZORV_SWITCH_TREE_H__ */
