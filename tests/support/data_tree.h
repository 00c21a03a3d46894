/*
 * Generated softswitch data: the CDR and PCAP trees a switch writes, the compressed forms the
 * service leaves behind, foreign files, and the remote object names of the backups. Files
 * are real: minute files carry content derived from their minute, a CDR day archive is a
 * gzip-compressed ustar of the day's minute files, a compressed PCAP minute file a one-entry
 * ZIP archive, all written with libarchive here, independently of the archive builders under
 * test.
 *
 * Layouts (all times UTC):
 *   <cdr>/YYYY/MM/DD/HH/YYYYMMDDHHMM.cdr     raw CDR minute file
 *   <cdr>/YYYY/MM/DD.tar.gz                  CDR day archive (entries DD/HH/YYYYMMDDHHMM.cdr)
 *   <pcap>/YYYYMMDD/YYYYMMDDHHMM.pcap        raw PCAP minute file
 *   <pcap>/YYYYMMDD/YYYYMMDDHHMM.pcap.gz     compressed PCAP minute file
 *   remote: <name>/YYYY/MM/DD.tar.gz, <name>/YYYY/MM/YYYYMMDD.tar, <name>/YYYY/MM/DD/HH.tar.gz
 *
 * Everything throws std::runtime_error when a file cannot be written.
 */
#ifndef HALVESTA_TEST_DATA_TREE_H
#define HALVESTA_TEST_DATA_TREE_H

#include <time.h>

#include <string>
#include <vector>

namespace harness {

/* Seconds since the epoch of a UTC date and time. */
time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
/* Start of the UTC day, hour and minute of t. */
inline time_t day_of(time_t t) { return t - t % 86400; }
inline time_t hour_of(time_t t) { return t - t % 3600; }
inline time_t minute_of(time_t t) { return t - t % 60; }

/* Local paths of the layouts for a data directory (no trailing '/'). */
std::string cdr_minute_path(const std::string &cdr_dir, time_t t);
std::string cdr_hour_dir(const std::string &cdr_dir, time_t t);
std::string cdr_day_dir(const std::string &cdr_dir, time_t t);
std::string cdr_day_archive_path(const std::string &cdr_dir, time_t t);
std::string pcap_minute_path(const std::string &pcap_dir, time_t t);
std::string pcap_minute_gz_path(const std::string &pcap_dir, time_t t);
std::string pcap_day_dir(const std::string &pcap_dir, time_t t);

/* Remote object paths below a storage's work directory. */
std::string remote_cdr_day(const std::string &switch_name, time_t t);
std::string remote_pcap_day(const std::string &switch_name, time_t t);
std::string remote_cdr_hour(const std::string &switch_name, time_t t);

/* Content of the minute file of minute t: CDR text lines, or a PCAP file (libpcap header and
 * one packet); the same minute always gives the same bytes. */
std::string cdr_minute_content(time_t t);
std::string pcap_minute_content(time_t t);

/* The data directories of one switch. */
class DataTree {
public:
    /* Creates both directories when missing. */
    DataTree(std::string cdr_dir, std::string pcap_dir);

    const std::string &cdr_dir() const { return cdr_dir_; }
    const std::string &pcap_dir() const { return pcap_dir_; }

    /* Raw minute files of the minute containing t; the path written. */
    std::string cdr_minute(time_t t) const;
    std::string pcap_minute(time_t t) const;
    /* Raw minute files every `step` seconds from `from` (inclusive) to `to` (exclusive);
     * the paths written, in time order. */
    std::vector<std::string> cdr_minutes(time_t from, time_t to, time_t step = 60) const;
    std::vector<std::string> pcap_minutes(time_t from, time_t to, time_t step = 60) const;

    /* The CDR day archive of the day containing t, made from the raw minute files below its
     * day directory, which is then removed (as the service's compression leaves it). Throws
     * when the day has no minute file. The archive's path. */
    std::string compress_cdr_day(time_t t) const;
    /* The compressed form of the PCAP minute file of t, which is then removed; its path. */
    std::string compress_pcap_minute(time_t t) const;
    /* Archives written directly, for days that exist only compressed: a CDR day archive
     * holding `minutes` minute files from the day's start, a compressed PCAP minute file. */
    std::string cdr_day_archive(time_t t, int minutes = 3) const;
    std::string pcap_minute_gz(time_t t) const;

    /* Any file below the CDR or PCAP directory (rel without leading '/'), for names that are
     * no data files; the full path. */
    std::string cdr_file(const std::string &rel, const std::string &content = "foreign\n") const;
    std::string pcap_file(const std::string &rel, const std::string &content = "foreign\n") const;

private:
    std::string cdr_dir_;
    std::string pcap_dir_;
};

/* Every regular file (and symbolic link) below dir, full paths, sorted. */
std::vector<std::string> files_below(const std::string &dir);

/* The modification time of the entries of the archives below, unless one is given. */
constexpr time_t archive_entry_mtime = 1704412800;
/* Writes a gzip-compressed ustar archive at `path` whose entries are the given
 * (name, content) pairs, in order. */
void write_tar_gz(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries,
                  time_t mtime = archive_entry_mtime);
/* Writes a gzip-compressed pax archive at `path` of sparse entries: each (name, size) pair an
 * entry that states `size` bytes, all holes but its last byte ('x'), stored in a few hundred
 * bytes whatever its size. */
void write_sparse_tar_gz(const std::string &path, const std::vector<std::pair<std::string, long long>> &entries);
/* Writes a plain ustar archive. */
void write_tar(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries);
/* Writes a one-entry ZIP archive (deflate) holding `content` under `name`. */
void write_zip(const std::string &path, const std::string &name, const std::string &content,
               time_t mtime = archive_entry_mtime);
void write_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries);
/* The (name, content) entries of an archive libarchive can read (any of the above), at `path`
 * or held in memory; both throw std::runtime_error when it cannot be read. */
std::vector<std::pair<std::string, std::string>> read_archive(const std::string &path);
std::vector<std::pair<std::string, std::string>> entries_of(const std::string &bytes);

} // namespace harness

#endif
