/*
 * Every name a switch's data takes: its local files and directories, its archives on a
 * storage and the temporary files the program makes of it.
 *
 * Each kind of name has one strftime template, printed in UTC: the same template makes the
 * name from a time and parses it back, so that what the program writes is exactly what it
 * recognises. Locally, below a data directory: CDR minutes <cdr_dir>/YYYY/MM/DD/HH/YYYYMMDDHHMM.cdr
 * with the day archive <cdr_dir>/YYYY/MM/DD.tar.gz, PCAP minutes
 * <pcap_dir>/YYYYMMDD/YYYYMMDDHHMM.pcap with each compressed minute beside it as ...pcap.gz,
 * and a second version of a minute file in a directory "kept-<n>" beside it. On a storage,
 * below the switch's name: <sw>/YYYY/MM/DD.tar.gz (CDR day), <sw>/YYYY/MM/YYYYMMDD.tar (PCAP
 * day), <sw>/YYYY/MM/DD/HH.tar.gz (CDR hour). Temporary archives: temp_<sw>_YYYYMMDD... (see
 * below). The switch name <sw> of remote and temporary names is the switch's name without a
 * trailing "/".
 *
 * No function here touches the file system or keeps state: all are pure and thread-safe.
 * A parser answers -1 (or NULL, or an empty text) for any name that is not exactly what the
 * matching maker prints for some time after the epoch's first day.
 */
#ifndef __ZORV_DATA_LAYOUT_H__
#define __ZORV_DATA_LAYOUT_H__

#include <stddef.h>
#include <time.h>

#include <string>
#include <string_view>

/* The kind of a switch's data. */
typedef enum DataType {
    DATA_CDR = 0,
    DATA_PCAP = 1,
} DataType;

/* "cdr" and "pcap", indexed by DataType. */
extern const char *const *data_types;
/* "local" and "remote". */
extern const char *const *data_locations;

/*
 * Templates and the two halves every kind uses.
 */

/* The base name template of a CDR minute file. */
#define CDR_MINUTE_TMPL "%Y%m%d%H%M.cdr"
/* The base name templates of a raw and of a compressed PCAP minute file. */
#define PCAP_MINUTE_TMPL "%Y%m%d%H%M.pcap"
#define PCAP_GZ_MINUTE_TMPL "%Y%m%d%H%M.pcap.gz"

/* The base name template of a minute file of the type: the raw one, or with `compressed` the
 * compressed one (PCAP only; NULL for CDR, whose minutes are compressed into day archives). */
const char *minute_name_tmpl(DataType type, bool compressed = false);
/* The length of every name that template prints (0 where it is NULL). */
size_t minute_name_len(DataType type, bool compressed = false);

/* What the strftime template `tmpl` prints for t in UTC. */
std::string utc_name(time_t t, const char *tmpl);

/* The time of `text` when it is exactly what the strftime template `tmpl` prints for that
 * time in UTC and the time's day starts after the epoch (the index admits no day 0); -1
 * otherwise. Blanks, unpadded fields, trailing text and fields that contradict each other
 * are all refused, since the time is printed back and compared. */
time_t parse_exact(const char *text, const char *tmpl);

/*
 * Local names, below a data directory `dir` (a full path without trailing "/").
 */

/* The strftime templates of a type's local data files below its data directory: the raw
 * minute file and its compressed form (CDR: the day archive; PCAP: the compressed minute). */
struct LocalKind {
    const char *tmpl;
    int compressed;
};
/* [type][0] the raw minute, [type][1] the compressed form. */
extern const LocalKind local_kinds[2][2];

/* The path of the raw minute file of `minute` below the data directory `dir` (no trailing
 * "/"), and in *minute_dir the directory that holds it (CDR hour, PCAP day). */
std::string minute_path(const std::string &dir, DataType type, time_t minute, std::string *minute_dir = nullptr);
/* The directory of the day of `day` below `dir`: CDR <dir>/YYYY/MM/DD, PCAP <dir>/YYYYMMDD. */
std::string day_dir_path(const std::string &dir, DataType type, time_t day);
/* The CDR hour directory <dir>/YYYY/MM/DD/HH of `hour`. */
std::string hour_dir_path(const std::string &dir, time_t hour);
/* The local archive of a CDR day: <day directory>.tar.gz. */
std::string cdr_day_archive_path(const std::string &dir, time_t day);

/* The n-th kept path (n >= 1) of the data file `home`: "kept-<n>" inserted before its name. */
std::string kept_path(const std::string &home, int n);
/* The own path of the data file at path: path itself, or for a file in a kept directory the
 * path beside that directory. */
std::string home_path(const std::string &path);
/* No data file has more versions than this kept beside it. */
#define KEPT_MAX 1000

/* The path below the day directory named day_name of an entry of a CDR day archive (named
 * "<day_name>/" and that path) that the archive builder would take again when the day is
 * packed anew: a relative path without empty, "." or ".." components that ends in a minute
 * file name. Empty for any other entry. */
std::string archived_minute_path(const char *name, const std::string &day_name);

/* The local kind of `path` below `dir` (no trailing "/"), with its time in *ts, or NULL when
 * it is none. A kept version of a minute file (a raw CDR, or a raw or compressed PCAP minute
 * file, in a kept directory beside its own path) is of its minute's kind and day. */
const LocalKind *local_kind_of(const std::string &dir, DataType type, const char *path, time_t *ts);

/* The end (exclusive) of the time whose data the directory `rel` (its path below a data
 * directory of the type, without leading "/") holds: the end of its day for a day directory
 * or one below it (CDR hour, kept version), of its month or year for a CDR month or year
 * directory. -1 when rel is no such directory. */
time_t data_dir_span_end(DataType type, const std::string &rel);

/* The mark of the private name a file takes in its directory on its way out (see
 * SwitchTree::unlink_verified): "<name>" REMOVAL_MARK followed by a number. */
#define REMOVAL_MARK ".halvesta-removing."
/* The n-th private name (n >= 0) of the file named `name` on its way out. */
std::string removal_name(const std::string &name, int n);
/* The own name of a file under such a private name; empty for any other name. */
std::string removal_home(const std::string &name);

/*
 * Remote names, below a storage's work directory.
 */

/* The remote object of a day archive: CDR "<sw>/YYYY/MM/DD.tar.gz", PCAP "<sw>/YYYY/MM/YYYYMMDD.tar". */
std::string remote_day_path(DataType type, std::string_view sw, time_t day);
/* The day of such a path of switch sw, or -1 when it is none. */
time_t parse_remote_day(DataType type, std::string_view sw, const char *path);
/* The remote object of a CDR hour archive "<sw>/YYYY/MM/DD/HH.tar.gz", and its parser. */
std::string remote_hour_path(std::string_view sw, time_t hour);
time_t parse_remote_hour(std::string_view sw, const char *path);

/* The filters of the storage listings (DataCmp contract, storage_common.h), switch name as
 * arg, for the remote day archives of CDR and PCAP and the CDR hour archives: level -1 takes
 * a whole relative path, whose date part needs only to be a prefix of what follows
 * "<switch>/"; levels 0 to 4 one entry name of the walk (switch, year, month, then the day
 * file, or the day directory and the hour file), the file by its exact length, so that
 * companion and upload files (".md5.txt", ".temp") never enter a listing. */
int check_cdr(long lvl, const char *path, const char *switch_name);
int check_hourly_cdr(long lvl, const char *path, const char *switch_name);
int check_pcap(long lvl, const char *path, const char *switch_name);

/*
 * Temporary names.
 */

/* Temporary names (base names, no directory): the day archive being sent
 * "temp_<sw>_YYYYMMDD.tar.gz" (CDR) / ".tar" (PCAP), the downloaded copy of a remote day
 * archive "temp_<sw>_YYYYMMDD_remote.tar.gz" / "_remote.tar", the hour archive
 * "temp_<sw>_YYYYMMDDHH.tar.gz". */
std::string temp_day_archive_name(DataType type, std::string_view sw, time_t day);
std::string temp_remote_copy_name(DataType type, std::string_view sw, time_t day);
std::string temp_hour_archive_name(std::string_view sw, time_t hour);
/* Their parsers: the day (hour) of such a name of switch sw, or -1 when it is none. */
time_t parse_temp_day_archive_name(DataType type, std::string_view sw, const char *name);
time_t parse_temp_remote_copy_name(DataType type, std::string_view sw, const char *name);
time_t parse_temp_hour_archive_name(std::string_view sw, const char *name);

/* Whether rel (a directory's path below a data directory of the type, "" for the data
 * directory itself) is one where the program makes temporary files: the data directory (the
 * copies of remote archives, PCAP backup archives without a temporary directory); CDR month
 * directories (daily backup archives), day directories (beside day archives, hourly backup
 * archives) and hour directories (beside restored minute files); PCAP day directories
 * (beside compressed and restored minute files). The directories of minute files count with
 * their kept directories. */
bool is_temp_place(DataType type, const std::string &rel);
/* The depth below a data directory of the type of the deepest such place (a kept directory
 * of a minute directory): a walk for temporary files need not go deeper. */
int temp_place_depth(DataType type);

#endif /* __ZORV_DATA_LAYOUT_H__ */
