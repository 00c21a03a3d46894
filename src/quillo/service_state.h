/*
 * Everything the service keeps between the calls of its passes, in one place: what is kept,
 * for which switch and type, and the lock that guards it. Each piece is made once with the
 * process (service_state()) and lives until it ends; the modules that use a piece define
 * what it means:
 *   - compared: the re-index's marks of the switches and types whose files it compared with
 *     their archived states (local_index.h);
 *   - left: the minute files found left alone (local_index.h);
 *   - listed: the storage each switch's remote rows of a type were last listed from
 *     (remote_listing.h);
 *   - minutes: what each per-minute pass keeps of the directories it listed
 *     (minute_listing.h);
 *   - swept: the directories cleared of what earlier runs left behind (leftovers.h).
 * What a pass holds for its own length lives in its pass object, never here: a pass over all
 * switches holds the snapshot of their directories (SwitchDirsSnapshot), a pass over one
 * switch and type its tree and its prepared statements (SwitchPass).
 *
 * Thread-safety: every piece may be used from any thread under the lock named beside it.
 */
#ifndef __QUILLO_SERVICE_STATE_H__
#define __QUILLO_SERVICE_STATE_H__

#include <sys/types.h>
#include <time.h>

#include <compare>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "data_layout.h"
#include "day_archive.h"

class SwitchPass;

/* A switch (by uuid) and a data type: the key of everything kept for each. */
struct SwitchType {
    std::string uuid;
    DataType type;

    static SwitchType of(const SwitchPass &pass);
    auto operator<=>(const SwitchType &) const = default;
    bool operator==(const SwitchType &) const = default;
};

/* The switches and types whose local files the re-index has just compared with their
 * archived state: the backup that follows it in the cycle does not compare them all again.
 * Each mark is taken by that backup, and dropped by a compression of the switch's files of
 * that type when it ends; a file that changes otherwise in between is found by the next
 * re-index, and the clean-up examines every file itself before it deletes it. A re-index
 * marks only when no compression of the switch and type ended after it began (a requested
 * re-index may overlap the daily clean-up): each drop moves on the count of changes, which the
 * re-index takes at its start. */
class ComparedMarks {
public:
    /* Drops the mark of the pass's switch and type: the count of changes after the drop. */
    unsigned long drop(const SwitchPass &pass);
    /* Marks them compared, unless a change was counted after `since` (a drop's result). */
    void mark(const SwitchPass &pass, unsigned long since);
    /* Whether the re-index has compared them since the last call for them. */
    bool take(const SwitchPass &pass);

private:
    std::mutex mutex_; /* guards marked_ and changes_ */
    std::set<SwitchType> marked_;
    std::map<SwitchType, unsigned long> changes_;
};

/* The minute files found left alone (minute_left), by full path, and the local day archives
 * found left alone by a read (keep_archived_minutes), with the state they were found in. The
 * full re-index takes every other data file by its name alone and looks again, at its status,
 * only at these: a file left alone that it indexes unknown (a new one, or an empty index) loses
 * its row where its day is decided (drop_left_minutes). A file found left alone by a read stays
 * so while its state is the one it was found in. A file is remembered by the step that finds
 * it left alone and forgotten by a walk below it that finds it no longer left alone or no
 * longer there. */
class LeftFiles {
public:
    /* Remembers path; with `as_read`, as left alone while its state is that one. */
    void add(const std::string &path, const FileState &as_read = {});
    /* The paths remembered below the directory dir (full path, no trailing "/"), with the
     * state each was found in by a read (none: left alone by its status). */
    std::map<std::string, FileState> below(const std::string &dir) const;
    /* Forgets those below dir that are not in `kept`. */
    void keep_below(const std::string &dir, const std::set<std::string> &kept);

private:
    mutable std::mutex mutex_; /* guards paths_ */
    std::map<std::string, FileState> paths_;
};

/* The storage whose objects a switch's remote rows of a type were last brought in line with,
 * by a remote re-index that completed (the empty text: none was set). The backup sends
 * nothing to a storage before it is so listed: what it holds that the index does not know
 * would be replaced unread. */
class ListedStorages {
public:
    void note(const SwitchType &key, const std::string &store_uuid);
    /* Whether nothing tells that the rows stand for another storage than store_uuid: false
     * once they were last listed from another one (or with none set); true when they were
     * never listed in this run. */
    bool listed_on(const SwitchType &key, const std::string &store_uuid) const;

private:
    mutable std::mutex mutex_; /* guards listed_ */
    std::map<SwitchType, std::string> listed_;
};

/* What a per-minute pass keeps of the directory it last listed for a switch and type: the
 * paths below it that have a local row. Only the names of a listing that the kept paths lack
 * are parsed and written, so a name skipped must have its row: when any row of the database
 * changed between two passes (the change mark read at the start of a pass is not the one read
 * at the end of the last), a pass reads the paths below each directory anew before it trusts
 * what it kept (a count would not do: a row deleted and another written below the same
 * directory leave it as it was). A pass that fails, or whose transaction is not committed,
 * forgets what it kept of the directories it touched. */
struct ListedDir {
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::string dir;
    std::unordered_set<std::string, NameHash, std::equal_to<>> indexed;
    bool trusted = false; /* no row changed since the paths were read */
    /* Names found left alone (minute_left), reported once while the directory is kept. */
    std::set<std::string, std::less<>> left;
    /* The directory as it was when it was last listed whole (`listed` false: no such
     * listing to rely on). A name comes and goes only with a new change time of its
     * directory; that listing is relied on only when its change time lay long enough before
     * the listing's start (minute_listing.cpp) that nothing made during or after that listing
     * can share it, even where change times are whole seconds. */
    bool listed = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime = {0, 0};
};
struct MinuteListings {
    std::mutex mutex; /* held by a per-minute pass for its whole length; guards dirs and mark */
    std::map<SwitchType, ListedDir> dirs;
    /* The index's change mark, read at the end of the last pass's last directory. */
    std::pair<long long, long long> mark{-1, -1};
};

/* The directories already cleared of what earlier runs left behind: each is looked at once in
 * the life of the process. */
class SweptDirs {
public:
    /* True the first time dir is given (it is then noted), false after. */
    bool first_look(const std::string &dir);

private:
    std::mutex mutex_; /* guards done_ */
    std::set<std::string> done_;
};

struct ServiceState {
    ComparedMarks compared;
    LeftFiles left;
    ListedStorages listed;
    MinuteListings minutes;
    SweptDirs swept;
};

/* The service's state, made at the first call. */
ServiceState &service_state();

#endif /* __QUILLO_SERVICE_STATE_H__ */
