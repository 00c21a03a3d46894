/*
 * Archive builders for softswitch data.
 *
 * - compress: one file into a one-entry ZIP archive. Callers name the result "*.gz", but it
 *   is ZIP, never gzip, and must be read back as ZIP.
 * - compress_cdr_dir: a CDR day (or hour) directory into a gzip-compressed ustar archive,
 *   verified by reading the finished archive back and comparing MD5 digests of the content.
 * - compress_pcap_dir: a PCAP day directory into a plain ustar archive whose entries are the
 *   minute files, each made into a single-file ZIP archive on the way in.
 * - compose_tar: the files of a directory whose names begin with a time pattern into a
 *   plain ustar archive, unchanged.
 *
 * Entries follow the program's walk order (within each directory, names in descending byte
 * order: newest first). Symbolic links below the input, to files or to directories, are
 * never followed nor archived; each file is opened without following a link in its place and
 * archived only when what was opened is a regular file, its entry's header made of that
 * file's own stat. Each builder writes a temporary file beside `out` ("<out>.XXXXXX",
 * mode 0600) and only a complete archive, flushed to disk, is renamed onto `out`; so `out`
 * never holds a partial archive and, once a builder reports success, the input may be
 * deleted. The path forms open the input and the directory of `out` by path (links on the way
 * followed) and go on as the descriptor forms (the *_at builders) do. A stop request
 * (is_killed) ends a build with -1 and removes the temporary file.
 *
 * Result of every builder, by `temp`:
 * - AR_OUT_DURABLE (0): 0 when the archive is in place at `out` (any file there replaced)
 *   and flushed to disk with its directory entry, -1 on failure (out untouched, no temporary
 *   file left; only when the directory cannot be flushed after the rename does the complete
 *   new archive stay at `out` despite the -1).
 * - AR_OUT_DESCRIPTOR (1): an open read-write descriptor of the finished archive at offset 0
 *   whose file is already deleted (the caller reads and closes it), or -1.
 * - AR_OUT_DIR_LATER: as AR_OUT_DURABLE, except that the directory is not flushed: the
 *   content is on disk before the rename, and the caller flushes the directory (sync_dir)
 *   before it deletes the input. For many files built into one directory in a row.
 * - AR_OUT_UNFLUSHED: as AR_OUT_DURABLE with nothing flushed, for an archive the same run
 *   uses and deletes (a backup's temporary archive): after a crash it is a leftover.
 * - AR_OUT_NOREPLACE: as AR_OUT_DIR_LATER, except that a file at `out` is never replaced
 *   (renameat2 RENAME_NOREPLACE): 1 when one is there (nothing written, no temporary file
 *   left), for a name that another process may take meanwhile.
 * Failures are DEBUG reports; the callers report their own failure. Empty input or output
 * paths are a PANIC.
 *
 * Reading archives back (every archive the builders write, and copies of them from a storage):
 * ar_walk hands each entry in archive order to a callback, the one loop over entries in the
 * program; inside the callback the entry's header and data are read with the ar_entry_*
 * functions, compared with a file, digested or written out to a temporary file. A few
 * comparisons of a single-file archive's content stand on their own.
 *
 * Thread-safety: builders and readers keep no shared state (but the test points they reach,
 * TEST_POINT_BUILDER_OPEN and TEST_POINT_AFTER_READ); they may run at once on different
 * outputs. They need daemon_init (for is_killed).
 */
#ifndef __ZORV_CDR_PCAP_H__
#define __ZORV_CDR_PCAP_H__

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

/* What a builder makes of the finished archive: its `temp` argument (see above). */
#define AR_OUT_DURABLE 0
#define AR_OUT_DESCRIPTOR 1
#define AR_OUT_DIR_LATER 2
#define AR_OUT_UNFLUSHED 3
#define AR_OUT_NOREPLACE 4

/* Size of every block read from a file or from an archive being checked. */
#define AR_CHUNK 8192

/* One-entry ZIP archive (deflate) of the regular file `in`, the entry named by its base name
 * with the stat of the file opened. `in` itself is not followed when it is a symbolic link
 * (the directories on its way are). This is not zlib's one-shot compress(): that one has C
 * linkage and another signature, and both may be called from the same program. */
int compress(const char *in, const char *out, int temp);

/* Whether the minute file `path` (raw or compressed), of status st, is one the daemon leaves
 * alone: a regular file made mostly of holes (at least HOLLOW_MIN_SIZE bytes long with fewer
 * than one byte in HOLLOW_RATIO of them stored), or one longer than minute_size_max() bytes.
 * A switch writes its records, so a file of holes holds none, and no real minute comes near
 * the bound; reading either to its size (a name truncated to terabytes) would hold back every
 * other switch's work for hours. Every step that takes or reads a minute file asks this of the
 * status it reads from (the walks that index, the builders, the compression, the comparison
 * with an archive): such a file is never indexed, packed, compressed or read, holds no day
 * back, and stays where it is. True (after a DEBUG line that names it: the service says it at
 * WARNING, see data_file_left); false otherwise. A day archive is no minute
 * file: the size bound is not its, the rule of holes is (hollow_file_why). */
bool minute_file_left(const char *path, const struct stat &st);
/* Why minute_file_left leaves a file of status st alone, as its reports say it ("of its N bytes
 * only M are stored, ..."); empty when it does not. */
std::string minute_file_left_why(const struct stat &st);
/* The first half of that rule, which holds for every local data file, a day archive too:
 * why a regular file of status st is mostly holes; empty when it is not. */
std::string hollow_file_why(const struct stat &st);
#define HOLLOW_MIN_SIZE (16LL << 20)
#define HOLLOW_RATIO 64

/* The most bytes a minute file may hold, and the most bytes of data that one entry of an
 * archive may give (what a compressed file decompresses to): ar_entry_read fails past it, so
 * no entry is ever decompressed, compared or written out beyond it. Default MINUTE_SIZE_MAX;
 * ar_set_minute_size_max changes it process-wide, for tests (safe from any thread). */
#define MINUTE_SIZE_MAX (4LL << 30)
long long minute_size_max(void);
void ar_set_minute_size_max(long long bytes);

/* The most work one read of an archive may cost, whatever it says it decompresses to: the
 * bytes of data its entries give (holes of a sparse entry included), the bytes of entry data
 * passed over, and the bytes of the decompressed stream read past, each at most AR_READ_RATIO
 * times the bytes the archive's file stores (never fewer than AR_READ_FLOOR), for a file of
 * status st. An archive read through ar_walk or ar_walk_fd, and every single-file archive
 * nested in its entries, shares that one bound; a walk that would go past it ends there
 * (AR_WALK_BOUND) and the read that met it fails. No compressed file the builders make comes
 * near it: deflate packs nothing, zeros included, into less than about a thousandth of it, so
 * only what no deflate stream gives meets it (the holes of sparse entries, compression nested
 * in compression). */
#define AR_READ_RATIO 2048
#define AR_READ_FLOOR (16LL << 10)
long long ar_read_bound(const struct stat &st);

/* Plain ustar of every regular file below in_dir whose name begins with the strptime
 * pattern name_pat (every regular file when it is NULL or empty). in_dir is followed when it
 * is a symbolic link; nothing below it is. */
int compose_tar(char *in_dir, const char *name_pat, const char *out, int temp);

/* gzip-compressed ustar (one gzip member, no time stamp in its header) of the minute files
 * YYYYMMDDHHMM.cdr below `in`, checked by a read-back before it is handed out. */
int compress_cdr_dir(char *in, const char *out, int temp);

/* The most bytes of tar stream that compress_cdr_dir deflates in one piece, holding about
 * twice as much in memory; a longer stream is deflated as it is written, slower and somewhat
 * larger. Process-wide, default CDR_GZIP_WHOLE_MAX; meant for tests and tools; safe from any
 * thread (a build uses the value at its start). */
#define CDR_GZIP_WHOLE_MAX ((size_t)64 << 20)
void cdr_set_gzip_whole_max(size_t bytes);

/* Plain ustar of the minute files YYYYMMDDHHMM.pcap below in_dir, each entry the
 * single-file archive of one minute file (as compress makes it) named with ".gz" added. */
int compress_pcap_dir(char *in_dir, const char *out, int temp);

/* The builders on descriptors, for trees that other accounts write. The input is the open
 * directory in_dir (for compress: the file in_name of the directory in_dir); everything below it
 * is reached with openat(O_NOFOLLOW): a symbolic link, file or directory, is never followed or
 * read, and a file is archived only when the descriptor opened for it is a regular file, its entry
 * header taken from fstat of that descriptor. The archive is made as out_name in the directory
 * out_dir (temporary file made with temp_file_create_at, renamed with renameat, directory flushed
 * with fsync(out_dir) as `temp` asks). `label` names the input in reports (a path). Results and
 * `temp` as for the path forms.
 *
 * The entries are named as the path forms name them with `label` as their input path: below a
 * label without a trailing "/", its last component, "/" and the file's path below in_dir
 * ("DD/HH/YYYYMMDDHHMM.cdr" for ".../YYYY/MM/DD"); with one, the path below in_dir. compress_at
 * names its entry in_name. in_name and out_name are names within their directories (no "/");
 * an empty name or label, or a "/" in a name, is a PANIC. in_dir may be an O_PATH descriptor;
 * out_dir must be open for reading (fsync refuses O_PATH). The descriptors stay the caller's
 * (never closed by the builder, their offsets untouched). */
int compress_at(int in_dir, const char *in_name, int out_dir, const char *out_name, int temp, const char *label);

/* One entry of an archive as a builder packed it, or as an archive read back holds it. */
struct ArManifestEntry {
    std::string name;     /* the entry's name in the archive */
    std::string digest;   /* SHA-256 (32 raw bytes) of the entry's content: its data, or, for an
                           * entry of a "nested" archive (a PCAP day archive) whose data is a
                           * single-file archive, the data of the file inside it; empty when it
                           * could not be read */
    std::string source;   /* builders: the path (in the label's terms, as reports name it) of the
                           * local file read; empty for an entry carried from an earlier archive
                           * and for entries read back */
    bool stated = false;  /* builders: fstat of the descriptor read gave the same size, mtime,
                           * inode and ctime before and after the whole read */
    long long size = 0, mtime = 0, ino = 0, ctime = 0; /* that fstat (before the read); mtime
                                                        * and ctime in ns */
    long long content_size = -1; /* read back: the length of the content digested; -1 when not
                                  * known */
};
using ArManifest = std::vector<ArManifestEntry>;

/* The manifest of the archive open at fd, read from its start (the descriptor stays the
 * caller's, its offset left anywhere): every regular entry with its name and content digest,
 * in archive order, replacing what `out` held. With `nested`, an entry whose data is a
 * single-file archive (a ZIP archive that reads cleanly to its end with exactly one entry, a
 * regular file whose data reads to its end) is digested by the data of that file; any other
 * entry by its own data. 0, or -1 (nothing reported; `out` then partly filled) when the archive
 * cannot be read to its end or a stop was requested; how the walk ended then in *end, when
 * given (AR_WALK_BOUND: past its read bound). */
struct ArWalkEnd;
int ar_manifest_fd(int fd, int nested, ArManifest &out, struct ArWalkEnd *end = nullptr);

/* For each regular entry of the archive open at fd (read from its start) whose name is a key
 * of `wanted`, and each length n keyed in its map: the SHA-256 (32 raw bytes) of the first n
 * bytes of the entry's content, by the rule of ar_manifest_fd, when the content holds more than
 * n bytes (a content that holds that much and more); left as it is otherwise. The content is
 * streamed once, whatever its length. 0, or -1 (nothing reported) when the archive cannot be
 * read to its end or a stop was requested. */
int ar_content_prefixes_fd(int fd, int nested, std::map<std::string, std::map<long long, std::string>> &wanted);

/* The directory builders on descriptors. With `manifest`, every entry written is appended to
 * it in archive order once the archive is finished (nothing is appended when the build fails):
 * its name; the digest of what was written, taken from the data as it was read (a raw PCAP
 * minute's content as it was read to be compressed), by the rule of ar_manifest_fd, nested for
 * compose_tar_at and compress_pcap_dir_at (for compose_tar_at the entry's content read back from
 * the descriptor it was written from, and empty when that read gives other bytes than were
 * written) and not for compress_cdr_dir_at; the file's path as reports name it, and its fstat
 * before and after all its reads (`stated`). Carried entries come with the digest of their data
 * as written, no source and stated false. The digest of an entry is the one ar_manifest_fd
 * gives for it in the finished archive. */
struct ArCarry;
int compose_tar_at(int in_dir, const char *name_pat, int out_dir, const char *out_name, int temp, const char *label,
                   const ArCarry *carry = nullptr, ArManifest *manifest = nullptr);
int compress_cdr_dir_at(int in_dir, int out_dir, const char *out_name, int temp, const char *label,
                        const ArCarry *carry = nullptr, ArManifest *manifest = nullptr);
int compress_pcap_dir_at(int in_dir, int out_dir, const char *out_name, int temp, const char *label,
                         const ArCarry *carry = nullptr, ArManifest *manifest = nullptr);

/* Entries of an earlier archive of the same day that a directory builder carries into the
 * new archive as they are, after the directory's files: each entry of the archive open at
 * `fd` (read from its start; the descriptor stays the caller's) named by a key of `names`
 * goes in under the mapped name, with its data, permissions, owner, group and modification
 * time; where the earlier archive holds a name more than once, its k-th entry of that name
 * takes the k-th mapping of it (one that has none is left out). For entries whose files cannot
 * be put back below the day (a link stands on their way). The build fails when the earlier
 * archive lacks one of them. */
struct ArCarry {
    int fd = -1;
    std::multimap<std::string, std::string> names;
};

/* The read-back check of compress_cdr_dir: reads the gzip-compressed tar archive at path to
 * its clean end and compares the number of entries and the MD5 digest of all entry data, in
 * archive order, with the expected ones. 0 when both match; -1 (reported) when they differ,
 * the archive cannot be read to its end, or a stop is requested. */
int cdr_archive_check(const char *path, const unsigned char *digest, long entries);

/*
 * Reading archives back.
 */

/* What ar_walk may open, combined by OR: a tar archive, gzip-compressed or not, and a ZIP
 * archive. */
#define AR_READ_TAR 1
#define AR_READ_ZIP 2
#define AR_READ_ANY (AR_READ_TAR | AR_READ_ZIP)

/* Where a walk that gave -1 ended. */
typedef enum ArWalkStep {
    AR_WALK_OPEN = 1, /* the archive could not be opened */
    AR_WALK_HEADER,   /* an entry's header could not be read */
    AR_WALK_CLOSE,    /* the archive could not be closed after its end */
    AR_WALK_STOPPED,  /* a stop was requested (before an entry) */
    AR_WALK_CALLBACK, /* the callback ended it */
    AR_WALK_BOUND,    /* reading it would have cost more than its bound (ar_read_bound) */
} ArWalkStep;

/* How a walk ended when it gave -1: the step, and for the first three libarchive's message
 * (possibly empty). */
typedef struct ArWalkEnd {
    ArWalkStep step;
    std::string error;
} ArWalkEnd;

/* The entry a walk stands on; valid only inside the callback that receives it. */
typedef struct ArEntry ArEntry;

/* Callback of ar_walk: 0 to go on to the next entry, non-zero to end the walk there. The
 * entry's data need not be read. */
typedef int ar_entry_cb(ArEntry *entry, void *arg);

/* Opens the archive at path (symbolic links followed) as one of `formats` and calls cb for
 * each entry in archive order, a stop request looked for before each. 0 once the archive's
 * own end was read and it closed cleanly; -1 otherwise, with how it ended in *end (when end
 * is not NULL). Nothing is reported. */
int ar_walk(const char *path, int formats, ar_entry_cb *cb, void *arg, ArWalkEnd *end);

/* ar_walk with any callable `visit(ArEntry *)` answering as ar_entry_cb does. */
template <class Visit>
int ar_walk(const char *path, int formats, Visit &&visit, ArWalkEnd *end) {
    using V = std::remove_reference_t<Visit>;
    return ar_walk(path, formats, [](ArEntry *e, void *arg) -> int { return (*static_cast<V *>(arg))(e); },
                   const_cast<std::remove_const_t<V> *>(&visit), end);
}

/* ar_walk over the open file fd, read from its start (the descriptor stays the caller's and
 * is not closed): what was checked or written through a descriptor is read back from that
 * same descriptor, never opened again by name. */
int ar_walk_fd(int fd, int formats, ar_entry_cb *cb, void *arg, ArWalkEnd *end);

template <class Visit>
int ar_walk_fd(int fd, int formats, Visit &&visit, ArWalkEnd *end) {
    using V = std::remove_reference_t<Visit>;
    return ar_walk_fd(fd, formats, [](ArEntry *e, void *arg) -> int { return (*static_cast<V *>(arg))(e); },
                      const_cast<std::remove_const_t<V> *>(&visit), end);
}

/* The entry's path as the archive holds it ("" when it has none). */
const char *ar_entry_name(const ArEntry *entry);
/* The entry's file type as the S_IFMT bits of a mode (S_IFREG, S_IFDIR, ...). */
mode_t ar_entry_type(const ArEntry *entry);
/* The entry's permission bits (07777). */
mode_t ar_entry_perm(const ArEntry *entry);
/* The entry's owner and group ids. */
uid_t ar_entry_uid(const ArEntry *entry);
gid_t ar_entry_gid(const ArEntry *entry);
/* The size of the entry's data as its header states it (0 when it states none). */
long long ar_entry_size(const ArEntry *entry);
/* The entry's modification time (seconds). */
time_t ar_entry_mtime(const ArEntry *entry);

/* Reads up to n bytes of the entry's data, fewer only at its end. The count (0 at the end),
 * or -1 when the data cannot be read, holds more than minute_size_max() bytes, or the walk's
 * read bound (ar_read_bound) is met (no bound is ever read past; ar_entry_error says why;
 * the entry, and with it the walk, is then best given up). */
ssize_t ar_entry_read(ArEntry *entry, void *buf, size_t n);
/* libarchive's message of the last failure on the archive ("" when none). */
const char *ar_entry_error(const ArEntry *entry);

/* Compares the rest of the entry's data with the regular file at path (a link is not
 * followed). 1 when the file holds exactly those bytes; 0 when it holds others, or is
 * missing, not a regular file or unreadable; -1 when the entry cannot be read
 * (ar_entry_error). The entry's data may be left partly read. Nothing is reported. */
int ar_entry_same_file(ArEntry *entry, const char *path);

/* ar_entry_same_file against the open regular file fd, read from its start. */
int ar_entry_same_fd(ArEntry *entry, int fd);

/* Writes the rest of the entry's data into the open, empty file fd (label names the file it
 * becomes in reports), its blocks of zeros left as holes (HoleWriter), and flushes it to disk;
 * the descriptor stays open, at offset 0. 0, or -1 (reported at DEBUG). */
int ar_entry_write_fd(ArEntry *entry, int fd, const char *label);

/* Writes the rest of the entry's data into a new temporary file beside target (made by
 * temp_file_create: mode 0600, never through an existing name), its path in tmp, flushed
 * to disk and closed. target's directory must exist. 0, or -1 (reported at DEBUG; no
 * temporary file left). */
int ar_entry_write_temp(ArEntry *entry, const std::string &target, std::string &tmp);

/* Digests of the rest of the entry's data (16 raw MD5 bytes each). */
typedef struct ArEntryDigest {
    std::string data;  /* of the entry's data */
    bool inner;        /* nested: the data opened as a ZIP archive with a first entry */
    std::string first; /* nested and inner: of that first entry's data ("" when it cannot be
                        * read, or the inner archive holds another entry or does not read to
                        * its end) */
} ArEntryDigest;

/* Reads the rest of the entry's data to its end into out->data and, with `nested` (the
 * entry is itself a single-file archive, as in a PCAP day archive), reads that inner
 * archive's first entry on the way into out->first. 0, or -1 when the entry's data cannot
 * be read (ar_entry_error; out->inner and out->first may be set). Nothing is reported. */
int ar_entry_digest(ArEntry *entry, int nested, ArEntryDigest *out);

/* Whether the file at archive is a single-file archive (as compress makes it) whose first
 * entry is named with path's base name and holds exactly the content of the regular file
 * at path. False whenever either cannot be read. Nothing is reported. */
bool ar_is_copy_of(const char *archive, const char *path);

/* ar_is_copy_of for open files: the single-file archive archive_fd against the regular file
 * file_fd whose base name is name. */
bool ar_is_copy_of_fd(int archive_fd, int file_fd, const char *name);

/* The content of a file for the comparisons below: the regular file at path (a link is not
 * followed) as it is or, with `zipped`, the data of the one entry of the single-file archive
 * there (an archive with another entry, or one that does not read to its end, has none). Content
 * longer than minute_size_max() bytes cannot be read: it is never read past that bound. */

/* Whether the content of (path, zipped) is the whole content of (head, head_zipped),
 * possibly followed by more (a file that grew). False when either cannot be read. */
bool ar_content_extends(const char *path, int zipped, const char *head, int head_zipped);

/* The 16 raw MD5 bytes of the content of (path, zipped) into sum. 0, or -1 when it cannot
 * be read. Nothing is reported. */
int ar_content_md5(const char *path, int zipped, unsigned char *sum);

/* The two above for open regular files, each read from its start. */
bool ar_content_extends_fd(int fd, int zipped, int head_fd, int head_zipped);
int ar_content_md5_fd(int fd, int zipped, unsigned char *sum);

#endif /* __ZORV_CDR_PCAP_H__ */
