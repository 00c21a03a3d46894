/*
 * Archive builders for softswitch data, and the data kind `DataType` with its words.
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
 * order: newest first). Each builder writes a temporary file beside `out` ("<out>.XXXXXX",
 * mode 0600) and only a complete archive, flushed to disk, is renamed onto `out`; so `out`
 * never holds a partial archive and, once a builder reports success, the input may be
 * deleted. A stop request (is_killed) ends a build with -1 and removes the temporary file.
 *
 * Result of every builder: with `temp` 0, 0 when the archive is in place at `out` (any file
 * there replaced) and flushed to disk with its directory entry, -1 on failure (out
 * untouched, no temporary file left; only when the directory cannot be flushed after the
 * rename does the complete new archive stay at `out` despite the -1). With `temp`
 * non-zero, an open read-write descriptor of the finished archive at offset 0 whose file is
 * already deleted (the caller reads and closes it), or -1. Failures are DEBUG reports; the
 * callers report their own failure. Empty input or output paths are a PANIC.
 *
 * Thread-safety: builders keep no shared state; they may run at once on different outputs.
 * They need daemon_init (for is_killed).
 */
#ifndef __ZORV_CDR_PCAP_H__
#define __ZORV_CDR_PCAP_H__

#include <stddef.h>

typedef enum DataType {
    DATA_CDR = 0,
    DATA_PCAP = 1,
} DataType;

/* "cdr" and "pcap", indexed by DataType. */
extern const char *const *data_types;
/* "local" and "remote". */
extern const char *const *data_locations;

/* Size of every block read from a file or from an archive being checked. */
#define AR_CHUNK 8192

/* One-entry ZIP archive (deflate) of the regular file `in`, the entry named by its base name
 * with its stat. This is not zlib's one-shot compress(): that one has C linkage and another
 * signature, and both may be called from the same program. */
int compress(const char *in, const char *out, int temp);

/* Plain ustar of every regular file below in_dir whose name begins with the strptime
 * pattern name_pat (every regular file when it is NULL or empty). */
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

/* The read-back check of compress_cdr_dir: reads the gzip-compressed tar archive at path to
 * its clean end and compares the number of entries and the MD5 digest of all entry data, in
 * archive order, with the expected ones. 0 when both match; -1 (reported) when they differ,
 * the archive cannot be read to its end, or a stop is requested. */
int cdr_archive_check(const char *path, const unsigned char *digest, long entries);

#endif /* __ZORV_CDR_PCAP_H__ */
