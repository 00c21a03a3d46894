/*
 * The per-minute indexing's listing of a minute's directory, and what a pass keeps of it for
 * the next (MinuteListings, service_state.h): the directory each switch and type last listed
 * and the paths below it that have a local row. Only the names of a listing that the kept
 * paths lack are parsed and written, and a directory whose change time has not moved since a
 * listing that can be relied on is not listed again, so a pass costs what came into the
 * directories since the last one, not what they hold.
 *
 * Thread-safety: a MinutePass holds the lock of what the passes keep for its whole life, so
 * passes on different threads run one after the other; its calls belong to its thread.
 */
#ifndef __QUILLO_MINUTE_LISTING_H__
#define __QUILLO_MINUTE_LISTING_H__

#include <time.h>

#include <mutex>
#include <set>
#include <string>

#include "index_db.h"
#include "service_state.h"
#include "switch_pass.h"

/* One per-minute pass over one switch and type or over every switch. */
class MinutePass {
public:
    MinutePass();
    MinutePass(const MinutePass &) = delete;
    MinutePass &operator=(const MinutePass &) = delete;

    /* Indexes, as one group of the pass's transaction, the raw minute files that the index
     * lacks in the directory of `minute` (CDR: its hour; PCAP: its day) of the switch and type
     * of sw, listed once through the tree's descriptors; existing rows are left as they are.
     * 0 when done or when there is nothing to index (no directory, or one that cannot be
     * examined); -1 when the minute's directory is not a directory, cannot be listed, or an
     * insert failed (reported; nothing of this call is then kept), or a stop was requested;
     * -2 when the transaction is no longer open. */
    int index(const IndexGroup &group, SwitchPass &sw, time_t minute);
    /* After the pass: forgets what it kept of its directories when it failed (failed_pass
     * not 0: its transaction not committed), and the directories of switches no longer listed
     * (uuids: those of the switch list, or NULL to keep the others). */
    void end(int failed_pass, const std::set<std::string> *uuids);

private:
    /* Once per pass, at its first directory: when a row changed since the last pass (or the
     * mark cannot be read), nothing kept is trusted. */
    void compare_mark(IndexLocalWriter &rows);

    MinuteListings &kept_; /* the service's (service_state.h) */
    std::lock_guard<std::mutex> hold_;
    std::set<SwitchType> touched_; /* the switches and types it listed */
    bool compared_ = false;        /* compare_mark was made */
};

#endif /* __QUILLO_MINUTE_LISTING_H__ */
