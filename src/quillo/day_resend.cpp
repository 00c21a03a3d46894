/*
 * One due day sent (contracts in day_resend.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "day_resend.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "daemon.h"
#include "day_compress.h"
#include "sqlite.h"
#include "storage.h"
#include "test_point.h"
#include "utils.h"
#include "xstring.h"

namespace {

/* Removes a temporary file of the temporary directory. */
void remove_temp_file(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        log_debug_error("Couldn't remove temporary file '%s'!", path.c_str());
    errno = 0;
}

/* The switch's local files of the day of that kind (index_db_day_files) with their state now.
 * Files that are no regular files, or minute files left alone (data_file_left), are left out:
 * no archive takes them. 0, or -1 (reported). */
int files_with_state(SwitchPass &pass, time_t day, int kind, std::vector<ArchivedFile> &out) {
    std::vector<ArchivedFile> rows;
    if (read_archived(rows, [&](auto &r) {
            return index_db_day_files(pass.swi()->uuid, pass.type(), (long)day, kind, r);
        }) != 0)
        return -1;
    for (ArchivedFile &f : rows) {
        struct stat st;
        int found = pass.tree().probe(f.path, &st);
        if (found < 0)
            return -1;
        if (found == 1 && S_ISREG(st.st_mode) && !data_file_left(pass.tree(), pass.type(), f.path, st)) {
            f.state = file_state_of(st);
            out.push_back(std::move(f));
        }
    }
    return 0;
}

/* Those files of `before` (compared with a remote archive that holds them) as records of what
 * that archive holds: a file that is, now, as it was before the comparison, with its state; a
 * file that changed meanwhile with a change time no file has (reported), so that its day is
 * compared with that archive again before it is ever replaced. */
std::vector<IndexFile> still_as_compared(SwitchPass &pass, const std::vector<ArchivedFile> &before,
                                        const std::map<std::string, std::string> &digests) {
    std::vector<IndexFile> rows;
    for (const ArchivedFile &f : before) {
        FileState after;
        FileState held = f.state;
        auto digest = digests.find(f.path);
        held.digest = digest == digests.end() ? "" : digest->second;
        if (file_state(pass.tree(), f.path, &after) != 1 || !same_state(f.state, after)) {
            log_info("Local %s file '%s' of switch '%s' changed while its day was compared: the day stays due",
                     pass.word(), f.path.c_str(), pass.swi()->name);
            held.ctime = -1;
        }
        rows.push_back(index_row(f.id, f.path, held));
    }
    return rows;
}

/* The state of a packed entry as a record of what the archive holds: a file that changed
 * while it was read is recorded with a change time no file has, so that its day is compared
 * with the archive again before it is ever replaced. */
FileState packed_state(const ArManifestEntry &e) {
    FileState st{e.size, e.mtime, e.ino, e.ctime, ""};
    if (!e.stated)
        st.ctime = -1;
    return st;
}

/* The digest of what `packed` holds of each local file it was packed from, by its path: the
 * digest of its one entry, or entries_digest of its entries (a CDR day archive sent as it
 * is); empty when one of them could not be read. */
std::map<std::string, std::string> packed_digests(const ArManifest &packed) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_source;
    for (const ArManifestEntry &e : packed)
        if (!e.source.empty())
            by_source[e.source].emplace_back(e.name, e.digest);
    std::map<std::string, std::string> out;
    for (auto &[source, entries] : by_source) {
        bool unread = false;
        for (const auto &entry : entries)
            unread = unread || entry.second.empty();
        out[source] = unread ? "" : entries.size() == 1 ? entries.front().second : entries_digest(std::move(entries));
    }
    return out;
}

/* A name that two entries of `packed` bear; empty when none does. */
std::string name_packed_twice(const ArManifest &packed) {
    std::unordered_set<std::string> names;
    for (const ArManifestEntry &e : packed)
        if (!names.insert(e.name).second)
            return e.name;
    return "";
}

} // namespace

int day_kinds(const struct switch_conf *swi, DataType type, DueDay *due) {
    long compressed = 0, raw = 0;
    if (index_db_day_kinds(swi->uuid, type, (long)due->day, &compressed, &raw) != 0)
        return -1;
    due->mixed = compressed > 0 && raw > 0;
    if (!due->mixed)
        due->compressed = compressed > 0;
    return 0;
}

namespace {

/* The entries of a new archive by home name and by name: those that may hold an old entry
 * bear its home name, or the name it is carried under. */
class Namesakes {
public:
    explicit Namesakes(const ArManifest &packed) {
        for (const ArManifestEntry &e : packed) {
            by_home_.emplace(home_path(e.name), &e);
            by_name_.emplace(e.name, &e);
        }
    }
    /* Calls visit(entry) for each entry that may hold h, until it answers true. Whether one
     * did. */
    template <class Visit>
    bool any(const HeldEntry &h, Visit visit) const {
        auto range = by_home_.equal_range(home_path(h.name));
        for (auto it = range.first; it != range.second; ++it)
            if (visit(*it->second))
                return true;
        if (h.carried_as.empty())
            return false;
        auto carried = by_name_.find(h.carried_as);
        return carried != by_name_.end() && home_path(carried->second->name) != home_path(h.name) &&
               visit(*carried->second);
    }

private:
    std::unordered_multimap<std::string, const ArManifestEntry *> by_home_;
    std::unordered_map<std::string, const ArManifestEntry *> by_name_;
};

} // namespace

std::map<std::string, std::map<long long, std::string>> grown_candidates(const std::vector<HeldEntry> &old,
                                                                        const ArManifest &packed) {
    std::map<std::string, std::map<long long, std::string>> out;
    const Namesakes namesakes(packed);
    for (const HeldEntry &h : old) {
        if (h.digest.empty() || h.size < 0 ||
            namesakes.any(h, [&](const ArManifestEntry &e) { return e.digest == h.digest; }))
            continue;
        namesakes.any(h, [&](const ArManifestEntry &e) {
            out[e.name][h.size];
            return false;
        });
    }
    return out;
}

const HeldEntry *first_uncovered(const std::vector<HeldEntry> &old, const ArManifest &packed,
                                 const PrefixDigest &prefix) {
    std::map<std::string, const ArManifestEntry *> read_unchanged; /* by source path */
    for (const ArManifestEntry &e : packed)
        if (!e.source.empty() && e.stated)
            read_unchanged[e.source] = &e;
    const std::map<std::string, std::string> digests = packed_digests(packed);
    const Namesakes namesakes(packed);
    for (const HeldEntry &h : old) {
        if (!h.digest.empty()) {
            if (!namesakes.any(h, [&](const ArManifestEntry &e) {
                    return e.digest == h.digest || (prefix && h.size >= 0 && prefix(e.name, h.size) == h.digest);
                }))
                return &h;
            continue;
        }
        /* The state says where the content is; the digest of what was read proves it. */
        auto it = read_unchanged.find(h.path);
        auto digest = digests.find(h.path);
        if (!state_identified(h.state) || it == read_unchanged.end() ||
            !same_state(h.state, packed_state(*it->second)) || digest == digests.end() ||
            digest->second != h.state.digest)
            return &h;
    }
    return nullptr;
}

DayResend::Compared DayResend::download(const std::string &path) {
    SwitchTree &tree = pass_.tree();
    const DataType type = pass_.type();
    const std::string &dir = tree.root();
    const std::string &tempdir = pass_.settings().tempdir;
    const std::string day_dir = day_dir_path(dir, type, due_.day);
    const std::string fixed =
        (tempdir.empty() ? dir + "/" : tempdir) + temp_remote_copy_name(type, remote_name(pass_.swi()), due_.day);
    const std::string base = type == DATA_CDR ? day_dir.substr(0, day_dir.rfind('/')) : dir;
    log_info("Restoring the files of remote archive '%s' that switch '%s' no longer has, before its %s day is "
             "sent again",
             path.c_str(), pass_.swi()->name, pass_.word());
    /* The copy is read, checked and restored from the descriptor it was downloaded into: a
     * file put in its place meanwhile is never read. */
    std::string local = fixed;
    Fd fd;
    if (tempdir.empty()) {
        /* Beside the data the copy never has a name the switch's account could take away. */
        Fd root(tree.open_dir(dir));
        fd = Fd(root.get() < 0 ? -1 : scratch_file_create_at(root.get(), get_basename(fixed.c_str())));
    } else {
        fd = Fd(temp_file_create(fixed, local));
    }
    if (fd.get() < 0) {
        log_debug_error("Couldn't create temporary file '%s'!", (fixed + TEMP_MARK "XXXXXX").c_str());
        return Compared::FAILED;
    }
    int rc = store_download(pass_.store(), path.c_str(), fd.get());
    if (rc == 0)
        test_point(TEST_POINT_REMOTE_COPY, pass_.type(), due_.day, local.c_str());
    /* The directories may have been moved or replaced during the download: none opened
     * before it is written into. */
    tree.forget(dir);
    /* What the copy holds, each entry by the digest of its content, as this copy is read. */
    ArManifest held_entries;
    if (rc == 0 && ar_manifest_fd(fd.get(), type == DATA_PCAP, held_entries) != 0) {
        if (!is_killed())
            log_debug("Couldn't read remote archive '%s' to its end", path.c_str());
        rc = -1;
    }
    bool held = false;
    if (rc == 0) {
        const size_t first = old_.size();
        for (const ArManifestEntry &e : held_entries)
            old_.push_back({e.name, e.digest, "", {}, e.content_size, ""});
        if (!files_.empty() && archive_holds_day(tree, fd.get(), local, type, base,
                                                 cdr_day_archive_path(dir, due_.day), files_, beyond_)) {
            log_info("Remote archive '%s' holds every local %s file of its day as it is: recorded, nothing to send",
                     path.c_str(), pass_.word());
            held = true;
            held_digests(held_entries, base, dir);
        } else {
            std::string reason;
            Carried behind;
            rc = type == DATA_CDR ? restore_cdr_minutes(tree, fd.get(), local, day_dir, reason, true, &behind)
                                  : restore_pcap_minutes(tree, fd.get(), local, &behind);
            if (rc != 0 && !reason.empty() && !is_killed())
                log_debug("%s", reason.c_str());
            /* What cannot be put back, the new archive takes from this copy as it is. */
            if (rc == 0 && !behind.empty() && copy_.get() >= 0) {
                log_debug("A second remote archive of the day holds files that cannot be put back");
                rc = -1;
            } else if (rc == 0 && !behind.empty()) {
                log_warn("%zu files of remote archive '%s' cannot be put back in the %s directory of switch '%s': "
                         "the day's new archive carries them from it as they are",
                         behind.size(), path.c_str(), pass_.word(), pass_.swi()->name);
                copy_ = std::move(fd);
                carried_ = std::move(behind);
                /* The builder carries the k-th entry of a name under the k-th name chosen for it. */
                std::map<std::string, int> seen;
                for (size_t i = first; i < old_.size(); i++) {
                    const auto [lo, hi] = carried_.equal_range(old_[i].name);
                    const int k = seen[old_[i].name]++;
                    if (std::distance(lo, hi) > k)
                        old_[i].carried_as = std::next(lo, k)->second.name;
                }
            }
        }
    }
    fd.reset();
    if (!tempdir.empty())
        remove_temp_file(local);
    errno = 0;
    if (rc != 0) {
        if (!is_killed())
            log_debug("Couldn't restore the files of remote archive '%s'", path.c_str());
        return Compared::FAILED;
    }
    return held ? Compared::HELD : Compared::RESTORED;
}

void DayResend::held_digests(const ArManifest &held, const std::string &base, const std::string &dir) {
    /* Each entry of the copy by its name, as many times as the copy holds it. */
    std::multimap<std::string, std::string> entries;
    for (const ArManifestEntry &e : held)
        entries.emplace(e.name, e.digest);
    const auto of = [&](const std::string &name) {
        auto it = entries.find(name);
        return it == entries.end() ? std::string() : it->second;
    };
    held_digests_.clear();
    const std::string cdr_archive = cdr_day_archive_path(dir, due_.day);
    for (const ArchivedFile &f : files_) {
        if (f.path.compare(0, base.size() + 1, base + "/") != 0)
            continue;
        const std::string name = f.path.substr(base.size() + 1);
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        if (f.path != cdr_archive) {
            held_digests_[f.path] = of(pass_.type() == DATA_PCAP && !gz ? name + ".gz" : name);
            continue;
        }
        /* The local day archive: each of its entries, read from it, held by the copy. */
        struct stat st;
        Fd fd(pass_.tree().open_file(f.path, &st));
        errno = 0;
        std::string digest;
        std::vector<std::pair<std::string, std::string>> local;
        if (fd.get() < 0 ||
            content_digest_fd(fd.get(), true, DATA_CDR, &digest, &local) != 0)
            continue;
        bool all = true;
        for (const auto &[entry, sum] : local) {
            bool found = false;
            for (auto [it, end] = entries.equal_range(entry); it != end && !found; ++it)
                found = it->second == sum;
            all = all && found;
        }
        if (all)
            held_digests_[f.path] = digest;
    }
    for (ArchivedFile &b : beyond_)
        if (b.path.compare(0, base.size() + 1, base + "/") == 0)
            b.state.digest = of(b.path.substr(base.size() + 1));
}

DayResend::Compared DayResend::compare(bool again) {
    const struct switch_conf *swi = pass_.swi();
    const DataType type = pass_.type();
    old_.clear();
    carried_.clear();
    copy_.reset();
    why_ = "what its remote archive holds could not be read";
    std::vector<ArchivedFile> remotes, archived;
    if (read_archived(remotes, [&](auto &rows) {
            return index_db_day_remote(swi->uuid, type, pass_.settings().store.c_str(), (long)due_.day, rows);
        }) != 0)
        return Compared::FAILED;
    /* An archive the index does not know, found at the day's path: recorded with the day. */
    std::string unindexed;
    if (remotes.empty()) {
        const int stands = view_.remote_stands(due_.day, unindexed);
        if (stands < 0)
            why_ = "whether a remote archive stands at its path could not be learned";
        if (stands <= 0)
            return stands == 0 ? Compared::NOTHING_TO_RESTORE : Compared::FAILED;
        remotes.push_back({0, unindexed, false, {}});
    }
    if (read_archived(archived,
                      [&](auto &rows) { return index_db_day_archived(swi->uuid, type, (long)due_.day, rows); }) != 0)
        return Compared::FAILED;
    SwitchTree &tree = pass_.tree();
    /* Every file the remote archive holds is still here, unchanged: its records stand for
     * what it holds. A file gone, one changed since (its state flagged, or found changed now),
     * or a record that does not identify its file (no inode and change time: kept before they
     * were, found held by name and size only, or carried) needs the archive itself. */
    bool all_here = !again && !archived.empty();
    for (const ArchivedFile &a : archived) {
        FileState st;
        int found = file_state(tree, a.path, &st);
        if (found < 0 && !tree.behind_link(a.path))
            return Compared::FAILED;
        all_here = all_here && found == 1 && a.archived && state_identified(a.state) && same_state(a.state, st);
    }
    if (all_here) {
        for (const ArchivedFile &a : archived)
            old_.push_back({a.path, "", a.path, a.state, -1, ""});
        return Compared::NOTHING_TO_RESTORE;
    }
    files_.clear();
    beyond_.clear();
    if (files_with_state(pass_, due_.day, -1, files_) != 0)
        return Compared::FAILED;
    for (const ArchivedFile &r : remotes) {
        const Compared compared = download(r.path);
        if (compared != Compared::FAILED)
            test_point(TEST_POINT_AFTER_COMPARE, type, due_.day);
        if (compared == Compared::FAILED)
            return Compared::FAILED;
        if (compared == Compared::HELD) {
            test_point(TEST_POINT_HELD, type, due_.day);
            /* What the archive holds beyond the local files is recorded too, so that the day
             * is merged with it again before it is ever sent anew. */
            why_ = "what its remote archive holds could not be recorded";
            return index_db_record_archived(swi->uuid, type, (long)due_.day,
                                            unindexed.empty() ? nullptr : unindexed.c_str(),
                                            pass_.settings().store.c_str(), still_as_compared(pass_, files_, held_digests_),
                                            index_rows(beyond_)) == 0
                       ? Compared::HELD
                       : Compared::FAILED;
        }
    }
    why_ = "the files restored from its remote archive could not be indexed";
    const std::string day_dir = day_dir_path(tree.root(), type, due_.day);
    if (index_db_add_local([&](IndexLocalWriter &rows) { return reindex_local_walk(rows, pass_, day_dir); }) != 0)
        return Compared::FAILED;
    /* Files came back: the kinds of the day's files may have changed. */
    if (day_kinds(swi, type, &due_) != 0)
        return Compared::FAILED;
    return Compared::RESTORED;
}

int DayResend::join() {
    struct switch_conf *swi = pass_.swi();
    const DataType type = pass_.type();
    why_ = "its raw and compressed files could not be joined";
    log_info("The %s day %ld of switch '%s' has raw and compressed files: compressing the rest before its backup",
             pass_.word(), (long)due_.day, swi->name);
    due_.compressed = true;
    due_.mixed = false;
    if (type == DATA_CDR) {
        /* A CDR day whose directory is gone has nothing left to compress. */
        struct stat st;
        int found = pass_.tree().probe(day_dir_path(pass_.dir(), DATA_CDR, due_.day), &st);
        if (found < 0)
            return -1;
        if (found == 0)
            return 0;
    }
    DayCompression compression(pass_, due_.day);
    if (compression.run() != 0) {
        /* Beside a local day archive left alone the day's raw files go as they are: the day is
         * decided again without it. */
        if (compression.archive_left() && !is_killed())
            return day_kinds(swi, type, &due_) == 0 ? 1 : -1;
        if (!is_killed())
            log_debug("Couldn't compress the rest of the %s day %ld of switch '%s': %s", pass_.word(),
                      (long)due_.day, swi->name, compression.why().c_str());
        return -1;
    }
    if (is_killed()) /* the compressors skip their inserts after a stop */
        return -1;
    if (delete_raw_rows(swi, type, (long)due_.day, (long)(due_.day + DAY), {}, compression.kept()) != 0)
        return -1;
    /* The archive would miss what changed meanwhile; the next cycle packs it. */
    if (!compression.kept().empty()) {
        log_debug("The %s day %ld of switch '%s' changed while it was compressed; its backup waits for the next "
                  "cycle",
                  pass_.word(), (long)due_.day, swi->name);
        return -1;
    }
    /* The carried entries' names were chosen before the compression made its files: they are
     * chosen again. */
    return carried_.empty() ? 0 : 1;
}

Fd DayResend::pack(bool *left) {
    const DataType type = pass_.type();
    const std::string name = remote_name(pass_.swi());
    test_point(TEST_POINT_BEFORE_PACK, type, due_.day);
    why_ = "its archive could not be built";
    remote_ = remote_day_path(type, name, due_.day);
    packed_.clear();
    return Fd(open_day_archive(pass_.tree(), type, due_.day, due_.compressed, pass_.settings().tempdir,
                               temp_day_archive_name(type, name, due_.day), carried_, copy_.get(), label_, &packed_,
                               left));
}

bool DayResend::upload(int archive) {
    log_debug_verbose("Uploading backup file to '%s'", remote_.c_str());
    if (store_upload_fd(pass_.store(), archive, label_.c_str(), remote_.c_str()) == 0)
        return true;
    why_ = "its upload failed";
    if (!is_killed())
        log_debug("Couldn't upload %s backup file to 'storage://%s'", pass_.word(), remote_.c_str());
    return false;
}

bool DayResend::record() {
    why_ = "its remote file could not be recorded";
    /* Every entry packed, with the state it was read in: what changed since (during the
     * upload too) is found changed, and its day compared with this archive before it is ever
     * replaced. What was carried is held as it was. */
    std::map<std::string, FileState> held;
    for (const ArManifestEntry &e : packed_)
        if (!e.source.empty())
            held.emplace(e.source, packed_state(e));
    /* Each with the digest of what was packed of it; a carried entry with that of its data. */
    const std::map<std::string, std::string> digests = packed_digests(packed_);
    std::map<std::string, std::string> by_name;
    for (const ArManifestEntry &e : packed_)
        by_name.emplace(e.name, e.digest);
    std::vector<IndexFile> files, carried;
    for (auto &[path, state] : held) {
        state.digest = digests.at(path);
        files.push_back(index_row(0, path, state));
    }
    for (const auto &entry : carried_) {
        FileState state = entry.second.state;
        auto packed = by_name.find(entry.second.name);
        state.digest = packed == by_name.end() ? "" : packed->second;
        carried.push_back(index_row(0, entry.second.path, state));
    }
    if (index_db_record_archived(pass_.swi()->uuid, pass_.type(), (long)due_.day, remote_.c_str(),
                                 pass_.settings().store.c_str(), files, carried) == 0)
        return true;
    if (!is_killed())
        log_debug("Couldn't insert remote %s file 'storage://%s' into the database!", pass_.word(), remote_.c_str());
    return false;
}

const HeldEntry *DayResend::uncovered(int archive, bool *failed) {
    *failed = false;
    auto wanted = grown_candidates(old_, packed_);
    if (!wanted.empty() && ar_content_prefixes_fd(archive, pass_.type() == DATA_PCAP, wanted) != 0) {
        *failed = true;
        return nullptr;
    }
    return first_uncovered(old_, packed_, [&](const std::string &name, long long length) {
        auto entry = wanted.find(name);
        if (entry == wanted.end())
            return std::string();
        auto at = entry->second.find(length);
        return at == entry->second.end() ? std::string() : at->second;
    });
}

DayResend::Result DayResend::run() {
    const struct switch_conf *swi = pass_.swi();
    for (int round = 0; round < 3; round++) {
        if (is_killed())
            return Result::STAYS_DUE;
        if (round > 0)
            log_info("Comparing the %s day %ld of switch '%s' with its remote archive again before it is sent",
                     pass_.word(), (long)due_.day, swi->name);
        const Compared compared = compare(round > 0);
        if (compared == Compared::HELD)
            return Result::HELD_ALREADY;
        if (compared == Compared::FAILED)
            return Result::STAYS_DUE;
        if (due_.mixed) {
            int joined = join();
            if (joined < 0)
                return Result::STAYS_DUE;
            if (joined > 0)
                continue;
        }
        if (!carried_.empty() && pass_.type() == DATA_CDR && due_.compressed) {
            why_ = "files of its remote archive cannot be put back and its local archive cannot take them";
            return Result::STAYS_DUE;
        }
        bool left = false;
        Fd archive = pack(&left);
        if (archive.get() < 0)
            return left ? Result::NOTHING_TO_SEND : Result::STAYS_DUE;
        /* An archive that holds nothing is never sent. */
        if (packed_.empty()) {
            log_warn("The %s day %ld of switch '%s' holds no file to send: nothing is sent", pass_.word(),
                     (long)due_.day, swi->name);
            return Result::NOTHING_TO_SEND;
        }
        /* A name packed twice (a carried entry's name taken by a file made meanwhile) would
         * leave it to a reader which of the two the name stands for. */
        if (const std::string twice = name_packed_twice(packed_); !twice.empty()) {
            why_ = str_format("its new archive would hold '%s' twice", twice.c_str());
            log_info("The new archive of the %s day %ld of switch '%s' holds '%s' twice: nothing is sent",
                     pass_.word(), (long)due_.day, swi->name, twice.c_str());
            continue;
        }
        bool failed = false;
        const HeldEntry *missing = uncovered(archive.get(), &failed);
        if (failed || (missing == nullptr && lseek(archive.get(), 0, SEEK_SET) != 0)) {
            why_ = "its archive could not be read again";
            return Result::STAYS_DUE;
        }
        if (missing != nullptr) {
            why_ = str_format("its new archive would not hold '%s' of its remote archive", missing->name.c_str());
            log_info("The new archive of the %s day %ld of switch '%s' does not hold '%s' of its remote archive: "
                     "nothing is sent",
                     pass_.word(), (long)due_.day, swi->name, missing->name.c_str());
            continue;
        }
        test_point(TEST_POINT_BEFORE_UPLOAD, pass_.type(), due_.day);
        const bool sent = upload(archive.get());
        archive.reset();
        copy_.reset();
        if (sent)
            test_point(TEST_POINT_AFTER_UPLOAD, pass_.type(), due_.day);
        if (!sent || !record())
            return Result::STAYS_DUE;
        return Result::SENT;
    }
    return Result::STAYS_DUE;
}
