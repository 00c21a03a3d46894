/*
 * One due day of a switch sent to the type's storage: the job of the daily backup for one day.
 *
 * A day that has no remote archive yet is packed and sent; where the index knows none, the
 * storage is asked first whether one stands at the day's path (RemoteView::remote_stands, on
 * FTP and SFTP the listing of its directory, which the pass's Store keeps for the days after),
 * and one found there is handled as the index's own would be. A day that has one is sent again
 * only in a way that drops nothing that archive holds: when every file recorded as held by it
 * is still here as recorded, and every record identifies its file (inode and change time),
 * those records stand for what it holds; otherwise the archive is
 * downloaded, and either it holds the whole day already (recorded, nothing sent) or what it
 * holds that the day lacks is restored into the day (a version that differs is kept beside
 * the local one; an entry that cannot be put back below the day is carried from the copy as
 * it is). A day with raw and compressed files is then compressed whole (DayCompression), and
 * the new archive is built with the manifest of what it packed.
 *
 * The cover check: the new archive replaces the remote one only when it is shown, from the
 * two archives themselves, to hold every entry of the old one: an old entry read from the
 * downloaded copy by an entry of its own home name with the digest of its content (or that
 * content followed by more), an old entry known from the records by its path and state. A new
 * archive that would hold a name twice is not sent. Whatever happened between the steps (a file removed right after it was
 * restored, a minute rewritten while the day was compressed), an entry that the new archive
 * does not hold keeps the old archive in place and sends the day back to the comparison, at
 * most three times. What is recorded as held after the upload is the builder's manifest:
 * every entry with the state read when it was packed, never a later look at the files.
 *
 * Thread-safety: an object belongs to the thread of its pass.
 */
#ifndef __QUILLO_DAY_RESEND_H__
#define __QUILLO_DAY_RESEND_H__

#include <time.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cdr_pcap.h"
#include "day_archive.h"
#include "fs.h"
#include "index_db.h"
#include "local_index.h"
#include "remote_listing.h"
#include "switch_pass.h"

/* The day a turn of the daily backup sends. */
struct DueDay {
    time_t day = 0;
    bool compressed = false; /* the flag of one of the day's local rows */
    bool mixed = false;      /* the day has raw and compressed local rows */
};

/* Which kinds of local files the day of `due` has, in due->mixed and, when it has one kind
 * only, due->compressed. 0, or -1 (reported). */
int day_kinds(const struct switch_conf *swi, DataType type, DueDay *due);

/* An entry that the remote archive of a day holds, as the cover check knows it: from the
 * downloaded copy, its name, the digest and length of its content and, when the new archive
 * carries it from that copy, the name it is carried under; from the records, the local path
 * and state of the file it was packed from. */
struct HeldEntry {
    std::string name;       /* the entry's name, or the recorded path */
    std::string digest;     /* SHA-256 of its content; empty when known from the records */
    std::string path;       /* recorded: the local file's path */
    FileState state;        /* recorded: the state it was packed in */
    long long size = -1;    /* from the copy: the length of its content */
    std::string carried_as; /* from the copy: its name in the new archive when carried */
};

/* The SHA-256 of the first `length` bytes of the content of the new archive's entry `name`,
 * when that content holds more than `length` bytes; "" otherwise. */
using PrefixDigest = std::function<std::string(const std::string &name, long long length)>;

/* The first entry of `old` that the archive whose manifest is `packed` does not hold. An
 * entry of the remote archive's copy is held only by an entry of the same home name (its own
 * name, a kept version of it, or the name it is carried under) whose content has its digest,
 * or, by `prefix` (when given), holds its whole content followed by more (a minute file that
 * grew). A recorded entry is held only when its record identifies its file (inode and change
 * time) and that file was packed in that state, read unchanged. NULL when it holds every one. */
const HeldEntry *first_uncovered(const std::vector<HeldEntry> &old, const ArManifest &packed,
                                 const PrefixDigest &prefix = nullptr);

/* The names of the entries of `packed` that may hold an entry of `old` grown (one that no entry
 * of its home name holds as it is), with the lengths of the old contents to compare them with
 * (see first_uncovered). */
std::map<std::string, std::map<long long, std::string>> grown_candidates(const std::vector<HeldEntry> &old,
                                                                        const ArManifest &packed);

class DayResend {
public:
    /* NOTHING_TO_SEND: what the day holds locally is left alone or holds no file (said at
     * WARNING); nothing is sent or recorded. */
    enum class Result { SENT, HELD_ALREADY, NOTHING_TO_SEND, STAYS_DUE };

    /* The day `due` of the pass's switch and type, compared with what `view` takes the storage
     * to hold. */
    DayResend(SwitchPass &pass, RemoteView &view, const DueDay &due) : pass_(pass), view_(view), due_(due) {}

    /* Sends the day (at most three rounds of comparing, restoring, joining, packing and
     * checking). STAYS_DUE with why() for the one ERROR line of the caller (nothing reported
     * when a stop caused it): the remote archive is then as it was. */
    Result run();
    const std::string &why() const { return why_; }

private:
    enum class Compared { FAILED, NOTHING_TO_RESTORE, RESTORED, HELD };

    /* What the remote archive holds (old_), restored beside the day's files where needed. */
    Compared compare(bool again);
    /* Downloads the remote archive at path and compares the day's files (files_) with it:
     * HELD when it holds them all (what it holds beyond them added to beyond_), else RESTORED
     * once what it holds that the day lacks is restored or carried. */
    Compared download(const std::string &path);
    /* What the downloaded copy whose manifest is `held`, found to hold the day, holds of each
     * of its files (files_; into held_digests_) and of those beyond them (beyond_): the copy's
     * digests, a local CDR day archive's only when each of its entries, read from it, is in
     * the copy. */
    void held_digests(const ArManifest &held, const std::string &base, const std::string &dir);
    /* A day with raw and compressed files compressed whole. 0, 1 when the day must be compared
     * again, -1. */
    int join();
    /* The new archive, its manifest in packed_; *left when the day's local archive is left
     * alone (see open_day_archive). */
    Fd pack(bool *left);
    bool upload(int archive);
    /* The uploaded archive recorded: its remote row and, as held by it, the manifest. */
    bool record();
    /* The first entry of old_ that the new archive open at `archive` does not hold (see
     * first_uncovered); *failed when the archive cannot be read for it. */
    const HeldEntry *uncovered(int archive, bool *failed);

    SwitchPass &pass_;
    RemoteView &view_;
    DueDay due_;
    std::string why_;
    std::vector<HeldEntry> old_; /* what the remote archive holds */
    ArManifest packed_;          /* what the new archive holds */
    Carried carried_;            /* entries carried from the remote archive's copy as they are */
    Fd copy_;                    /* that copy, while entries are carried from it */
    std::vector<ArchivedFile> files_;  /* the day's local files as they were compared */
    std::vector<ArchivedFile> beyond_; /* what a remote archive holds beyond them */
    std::map<std::string, std::string> held_digests_; /* what a remote archive found holding the
                                                       * day holds of each of its files, by path */
    std::string label_;          /* what the new archive was made of, for reports */
    std::string remote_;         /* the remote object */
};

#endif /* __QUILLO_DAY_RESEND_H__ */
