/*
 * A day archive against the day's files in a switch's data tree: building the archive that
 * sends a day, whether an archive holds a day, putting back what an archive holds that the day
 * lacks, and removing what an archive holds. Everything goes through a SwitchTree (never
 * through a link below the data directory) and reads archives from descriptors, so a file put
 * in an archive's place meanwhile is never read. Nothing here touches the index; the callers
 * record what these functions establish.
 *
 * Holding a day. An archive holds a day when every local file of the day, as it is now, is in
 * it with the same content: a raw or compressed minute file (kept versions included) as an
 * entry of the same name below the CDR month directory or the PCAP directory, a compressed
 * PCAP minute file made apart from the archive's copy by the content inside it, and each entry
 * of a local CDR day archive as an entry of the same name and content. An archive that cannot
 * be read to its end, or that misses or differs in any one of the day's files, does not hold
 * the day; nor does one holding an entry whose name is no plain relative path (its restore
 * carries it under a name of its own). A compressed PCAP minute file, local or in the
 * archive, holds content only when it holds exactly one entry. This comparison is what verifies an archive found on a storage: only such an
 * archive, or one whose upload was itself verified (store_upload_fd), may be recorded as
 * holding the day's files.
 *
 * Restoring keeps versions. A minute that the day holds already as archived (or that content
 * followed by more, where the caller says a file may have grown) is left as it is. Another
 * version in the day stays where it is, and the archived one goes to the first free kept path
 * ("kept-<n>" beside it; reported at WARNING). A restored file is written to a temporary file
 * and renamed into place without replacing anything: a name taken meanwhile (the switch wrote
 * the minute) keeps the file that appeared, and the restored one takes a free kept path.
 *
 * Removing deletes only what a verified archive holds: the archive in place is read back from
 * its descriptor, and a minute file of the day directory goes only when the archive holds it
 * with the same content as it is now; what goes is the very file that was read
 * (SwitchTree::unlink_verified), so a version renamed over its name meanwhile stays.
 * Everything else stays (and is reported), with the directories that hold it.
 *
 * Thread-safety: the functions keep no state; a SwitchTree belongs to one thread at a time.
 */
#ifndef __ZORV_DAY_ARCHIVE_H__
#define __ZORV_DAY_ARCHIVE_H__

#include <time.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "cdr_pcap.h"
#include "switch_tree.h"

/* What a local file's archived state is compared with: its size and modification time (ns),
 * and what its owner cannot set back: its inode and change time. */
struct FileState {
    long long size = 0;
    long long mtime = 0;
    long long ino = 0;   /* inode number; 0 when not known (recorded before it was kept) */
    long long ctime = 0; /* change time (ns); 0 when not known */
    std::string digest;  /* a record's: the SHA-256 of the content its archive holds for the file
                          * (see content_digest_fd); empty when not known */
    bool operator==(const FileState &) const = default;
};
/* Whether the file now in state `now` is the one `recorded` describes: size and modification
 * time always, inode and change time where they were recorded. */
bool same_state(const FileState &recorded, const FileState &now);
/* Whether `recorded` holds what the file's owner cannot set back (inode and change time) and
 * the digest of the content its archive holds: only then does a match with same_state say
 * where that content is, and a digest of the file's bytes read prove it. A state recorded
 * before they were kept shows no more than size and modification time, which a rewrite in
 * place can put back (cp -p, touch -r); it licenses nothing until its day was compared again. */
bool state_identified(const FileState &recorded);

/* The digest that stands for a local compressed file holding several entries (a CDR day
 * archive): the SHA-256 of the entries' names and content digests, each name followed by a
 * NUL and its digest, in the order of (name, digest). */
std::string entries_digest(std::vector<std::pair<std::string, std::string>> entries);

/* The digest of the content an archive holds for the local data file open at fd, of the
 * tree's type, as records keep it: the SHA-256 of a raw minute file's bytes; of the one entry
 * of a compressed PCAP minute file (none when it holds another number of entries); of a CDR day
 * archive, entries_digest of its entries. A compressed file is read within its read bound
 * (ar_read_bound). With `entries`, a compressed file's entries (name, SHA-256 of its data) in
 * archive order. 0, or -1 when it cannot be read
 * to its end within the bound, or a stop was requested (nothing reported). */
int content_digest_fd(int fd, bool compressed, DataType type, std::string *out,
                      std::vector<std::pair<std::string, std::string>> *entries = nullptr);

/* A local file and the state an archive recorded for it. */
struct ArchivedFile {
    long long id = 0; /* its row: local_files or archived_files, as the query says */
    std::string path;
    bool archived = false; /* a verified remote archive holds it as `state` says */
    FileState state;
};

/* An entry of a remote day archive that cannot be restored below its day, since a link
 * stands on its way: it is carried from the archive's copy into the day's new archive, under
 * `name`, and recorded as held there for the local path it stands for. */
struct CarriedEntry {
    std::string name;
    std::string path;
    FileState state;
};
/* By the entry's name in the remote archive; an archive that holds a name twice (written
 * before carried names were kept apart) has each of its entries here, in archive order. */
using Carried = std::multimap<std::string, CarriedEntry>;

/* The state of the local data file `path` of the tree, without following a link (the
 * archive builders take regular files only): 1 with *out filled for a regular file, 2 for
 * anything else that is there (no archive takes it), 0 when nothing is there, -1 on another
 * failure (a link on the way among them; reported). errno is cleared. */
int file_state(SwitchTree &tree, const std::string &path, FileState *out);
/* Whether the local data file `path` of the tree's type, of status st, is a minute file that
 * the daemon leaves alone (minute_file_left; with `report`, said at WARNING); a CDR day
 * archive only when it is mostly holes (hollow_file_why). Every step that takes a day's files from the tree or the index asks this
 * of the status it has: such a file is no file of its day. */
bool data_file_left(const SwitchTree &tree, DataType type, const std::string &path, const struct stat &st,
                    bool report = true);
/* The state of the regular file open at fd (its fstat): 0, or -1 with errno set. */
int fd_file_state(int fd, FileState *out);
/* The state a status describes. */
FileState file_state_of(const struct stat &st);

/* Looks for the place of a version of the data file home among home and its kept paths:
 * 0 with *where set when one of them holds it already (same(fd) says so of the file opened
 * there), 1 with *where set to the first free kept path, -1 (reported) when a path cannot be
 * probed (a link on the way among them; *where is then that path) or none is free. With
 * `past_links`, a kept path behind a link is passed over as taken. */
int find_version(SwitchTree &tree, const std::string &home, const std::function<bool(int)> &same,
                 std::string *where, bool past_links = false);

/* Whether the day archive `archive`, open at archive_fd (downloaded from the storage), holds
 * every local file of its day (`files`, each a regular file) as it is now (see the top of
 * this file); `base` is the CDR month directory or the PCAP directory, `cdr_archive` the
 * path of the day's local CDR day archive. The entries that no local file holds (their files
 * left the disk) are added to `beyond`, each under its local path with its archived size and
 * modification time. A minute file left alone (minute_file_left) is passed over unread, as no
 * file of the day; no entry is read past the bound of ar_entry_read. */
bool archive_holds_day(SwitchTree &tree, int archive_fd, const std::string &archive, DataType type,
                       const std::string &base, const std::string &cdr_archive, const std::vector<ArchivedFile> &files,
                       std::vector<ArchivedFile> &beyond);

/* Whether every entry of the local compressed file `path` has, read from the file, the digest
 * of the content that the day's verified remote archive holds for the file of its own name
 * (`archived`: the archived states by path); an entry's file lies in the compressed file's
 * directory under the entry's name. The remote archive then holds everything the compressed
 * file does; names, sizes and times prove nothing. Fills `raw` with the archived rows of those
 * files and *state with the file's state as it was read, its digest (content_digest_fd) among
 * it; false too when the file changed while it was read, or cannot be read within its bound. */
bool compressed_is_archived(SwitchTree &tree, DataType type, const std::string &path,
                            const std::unordered_map<std::string, const ArchivedFile *> &archived,
                            std::vector<const ArchivedFile *> &raw, FileState *state);

/* Restores into the CDR day directory day_dir of the tree every minute file of the day
 * archive open at archive_fd (`archive` names it) that the directory does not hold as it is
 * archived, keeping versions (see the top of this file); with `grown`, a version in the
 * directory that merely extends the archived one (the same bytes, then more) holds it. An
 * entry that a link keeps from its place goes into *carried when carried is given (and fails
 * the restore otherwise). So does a regular entry that is no minute file of the day
 * (anything else the account put below the day directory): it is carried as it is, named by
 * its own name below the month directory, or by the first free kept name of it when another
 * carried entry or a local file that packing the day takes under that name holds it (no two
 * entries of the new archive share a name; a name that is no plain relative path, empty,
 * absolute or with a "." or ".." component, takes the first free kept name of its plain
 * components, or of "unnamed"); when a local file that packing the day takes under that name holds exactly its data,
 * it is not carried at all. An entry that restored would be a minute file left alone (a
 * minute of holes, or one past the bound: minute_file_left) is never written into the tree,
 * where nothing would pack it again; it is carried as it stands (reported at WARNING).
 * Directory entries are passed over. 0, or -1 with the reason in why
 * when the archive cannot be read to its end or holds anything that packing the directory anew
 * would leave out and that cannot be carried, or (reported) a file cannot be written. */
int restore_cdr_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, const std::string &day_dir,
                        std::string &why, bool grown = false, Carried *carried = nullptr);

/* Restores below the tree's PCAP directory every compressed minute file of the remote PCAP
 * day archive open at archive_fd (`archive` names it; kept versions included) that the
 * directory does not hold: a minute whose raw or compressed file there (or a kept version of
 * it) holds the archived content, or that content followed by more (a file that grew), is
 * left as it is; another version is kept beside the archived one (see the top of this
 * file). Entries behind a link, and regular entries that are no compressed minute file in its
 * place (at its day, or in a kept directory beside it), or that restored would be a minute
 * file left alone, go to *carried as with restore_cdr_minutes, named below the PCAP directory. Directory entries are passed over. 0,
 * or -1 (reported) when the archive cannot be read to its end, holds anything else, or a file
 * cannot be written. */
int restore_pcap_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, Carried *carried = nullptr);

/* Before a CDR day directory is packed into its day archive: when that archive exists
 * already (an earlier compression whose directory removal failed, or minute files that came
 * back later), the minutes it holds that the directory lacks are restored first, so the new
 * archive loses nothing the old one held. An archive that is mostly holes (hollow_file_why),
 * that cannot be read to its end within its read bound (ar_read_bound), or that holds an entry
 * which restored would be a minute file left alone (minute_file_left), is left alone as a
 * minute file of holes is: nothing of it is restored, it is said at WARNING, and *left (when
 * given) is set to the state it was found in. 0, or -1 with the reason in why (the old archive
 * stays). */
int keep_archived_minutes(SwitchTree &tree, const std::string &archive, const std::string &day_dir, std::string &why,
                          FileState *left = nullptr);

/* Once the day archive of day_dir is in place (open at archive_fd, `archive` names it):
 * removes every file of the directory that the archive holds with the same content, then the
 * directories left empty. A minute file that the archive does not hold as it is now (written
 * or changed after the archive was built) stays, is reported at WARNING and added to kept;
 * one the builder left alone (minute_file_left) stays as it is; anything else stays too
 * (reported), with the directories that hold it. */
void remove_archived_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, const std::string &day_dir,
                             std::vector<std::string> &kept, std::vector<ArchivedFile> *removed = nullptr);

/* Once the compressed form of the raw PCAP minute file `raw` is in place at `compressed`:
 * removes raw when the compressed file holds exactly its content; otherwise raw stays, is
 * reported at WARNING and added to kept. With `removed`, both append each file removed with
 * the state in which its content was found in the archive (id 0): the version the archive
 * holds. */
void remove_compressed_minute(SwitchTree &tree, const std::string &raw, const std::string &compressed,
                              std::vector<std::string> &kept, std::vector<ArchivedFile> *removed = nullptr);

/* Builds a temporary archive with `build(out_dir, name, temp)` (a builder's descriptor form)
 * as `name` in the temporary directory `tempdir` when it is set (a trailing "/"), else in the
 * tree's directory `beside`; the archive is handed out as the descriptor of a file already
 * removed, so that what is uploaded is exactly what was built, and nothing of it stays
 * behind. The descriptor, or -1 (reported at DEBUG unless a stop caused it). */
int build_temp_archive(SwitchTree &tree, const std::string &tempdir, const std::string &beside,
                       const std::string &name, const std::function<int(int, const char *, int)> &build);

/* The archive that sends the day of `day` of the tree's type, as a descriptor at offset 0:
 * for a `compressed` CDR day a copy of its local day archive, made once with
 * build_temp_archive as temp_name beside it (what is sent is that copy, whatever becomes of
 * the local archive meanwhile); otherwise one built from the day's
 * files with build_temp_archive as temp_name (a CDR day directory packed, beside it in the
 * month directory; a PCAP day's compressed minutes put together as they are when
 * `compressed`, else its raw minutes compressed, in the data directory). The entries of `carried` go in as they are
 * from the archive copy open at `copy`. label names what the archive was made of, for
 * reports. With `manifest`, what the archive holds is appended to it: for a built archive the
 * builder's own record of what it packed (see compose_tar_at); for the local CDR day archive
 * its entries as ar_manifest_fd reads them (not nested) from the copy handed out, each with the
 * archive's path as its source and the archive's fstat before and after the copy. A local CDR
 * day archive that is mostly holes (hollow_file_why), whose read meets its bound
 * (ar_read_bound), or that holds an entry which would be a minute file left alone, is left alone as a minute file of holes is: neither copied nor sent,
 * said at WARNING, and *left set (when given). The descriptor, or -1 (reported at DEBUG unless
 * a stop caused it; the manifest untouched). */
int open_day_archive(SwitchTree &tree, DataType type, time_t day, bool compressed, const std::string &tempdir,
                     const std::string &temp_name, const Carried &carried, int copy, std::string &label,
                     ArManifest *manifest = nullptr, bool *left = nullptr);

#endif /* __ZORV_DAY_ARCHIVE_H__ */
