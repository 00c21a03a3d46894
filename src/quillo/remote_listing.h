/*
 * The remote passes' listings of a storage and their memo: what the passes read from the
 * settings, the listing of a switch's remote archives of a type (or of its hourly CDR
 * archives) written into the index as one transaction, and the note of the storage each
 * switch's remote rows of a type were last brought in line with (kept in service_state.h); and
 * the one room where the daily backup learns whether the index's view of its storage is
 * current (RemoteView).
 *
 * Thread-safety: every function may run on any thread; the listings borrow the read-write
 * connection for their transaction only, never across the storage's answer.
 */
#ifndef __QUILLO_REMOTE_LISTING_H__
#define __QUILLO_REMOTE_LISTING_H__

#include <time.h>

#include <string>

#include "cdr_pcap.h"
#include "data_layout.h"
#include "list.h"
#include "storage.h"
#include "switch_db.h"
#include "switch_pass.h"

/* What the remote passes read from the settings: the storage ids and the PostgreSQL
 * settings (owned by the application configuration). */
struct StoreSettings {
    std::string cdr_store;
    std::string pcap_store;
    const struct pgsql_conf *pg_cfg = nullptr;
    bool unread = false; /* defaults that stand in for a settings row that could not be read */

    const std::string &store(DataType type) const { return type == DATA_CDR ? cdr_store : pcap_store; }
};

/* Copies the settings the remote passes need. false when no settings are published yet
 * (reported): guessing "no storage" then would drop every remote row. */
bool read_store_settings(StoreSettings &out);

/* Which listing a remote pass reads and how its rows are written. */
struct RemotePass {
    const char *word;                     /* "cdr", "pcap" or "backup" in messages */
    bool hourly;                          /* hour archives and backup_files rather than days and remote_files */
    List *(*list)(Store *, const char *); /* the storage front's listing */
};

/* Lists the pass's objects of the switch and indexes them. 0 (an empty listing indexes
 * nothing), or -1 when the listing or the insert failed. A failed listing never reads as an
 * empty one: that would sweep every row. */
int remote_list_and_insert(Store *store, const std::string &store_uuid, const struct switch_conf *swi, DataType type,
                           const RemotePass &pass);

/* Notes that the switch's remote rows of the type were brought in line with store_uuid by a
 * remote re-index that completed (the empty text: no storage was set). */
void note_listed(const struct switch_conf *swi, DataType type, const std::string &store_uuid);
/* Whether nothing tells that the switch's remote rows of the type stand for another storage
 * than store_uuid: false once they were last listed from another one (or with none set). A
 * switch not listed yet in this run (added after the cycle's re-index) has each day asked for
 * at the storage before it is sent. */
bool listed_on(const struct switch_conf *swi, DataType type, const std::string &store_uuid);

/* What a backup_switch call takes its storage to hold of the switch's days of the type, by one
 * rule: the index's remote rows, once they were last listed from this very storage; where the
 * index knows no archive of a day, the storage's own answer for the day's path. Whether the
 * rows stand for the storage is settled once, before the call's first day: rows last listed
 * from another storage are listed anew then. Belongs to the thread of its pass. */
class RemoteView {
public:
    explicit RemoteView(SwitchPass &pass) : pass_(pass) {}

    /* The remote pass that lists a switch's storage of a type anew (reindex_remote_switch). */
    using Relist = int (*)(const struct switch_conf *swi, DataType type);

    /* Settles the view for `store` (not empty): 1 when the rows stand for it (listed anew by
     * relist first when they were last listed from another one), 0 when the storage changed
     * before it was listed (reported at INFO: the days wait for the next call), -1 when the
     * listing failed (reported unless a stop caused it). */
    int settle(const std::string &store, Relist relist);
    /* Whether the storage holds an object at the remote path of `day` (set in path), which the
     * index does not know: 1 (reported at INFO), 0 (the storage answered that none stands
     * there), or -1 when that is unknown. */
    int remote_stands(time_t day, std::string &path);

private:
    SwitchPass &pass_;
};

/* Reports that the storage of the pass's type changed during its switch's backup, whose days
 * then wait for the next call (a storage is listed before anything is sent to it). rc. */
int storage_changed(const SwitchPass &pass, int rc);

#endif /* __QUILLO_REMOTE_LISTING_H__ */
