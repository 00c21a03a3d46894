/*
 * The names of a switch's data, each made and parsed from its one template (data_layout.h).
 */
#include "data_layout.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xstring.h"

namespace {
const char *const DATA_TYPE_WORDS[] = {"cdr", "pcap"};
const char *const DATA_LOCATION_WORDS[] = {"local", "remote"};
} // namespace

const char *const *data_types = DATA_TYPE_WORDS;
const char *const *data_locations = DATA_LOCATION_WORDS;

const LocalKind local_kinds[2][2] = {
    {{"%Y/%m/%d/%H/" CDR_MINUTE_TMPL, 0}, {"%Y/%m/%d.tar.gz", 1}},
    {{"%Y%m%d/" PCAP_MINUTE_TMPL, 0}, {"%Y%m%d/" PCAP_GZ_MINUTE_TMPL, 1}},
};

namespace {

/* The directories of the local layout below a data directory. */
const char *const day_dir_tmpls[2] = {"%Y/%m/%d", "%Y%m%d"};
const char *const hour_dir_tmpl = "%Y/%m/%d/%H";

const char *const kept_dir_tmpl = "kept-%d";

/* The remote archives below "<sw>/": a day of each type, a CDR hour. */
const char *const remote_day_tmpls[2] = {"%Y/%m/%d.tar.gz", "%Y/%m/%Y%m%d.tar"};
const char *const remote_hour_tmpl = "%Y/%m/%d/%H.tar.gz";

/* The temporary archives after "temp_<sw>_". */
const char *const temp_prefix = "temp_";
const char *const temp_day_tmpls[2] = {"%Y%m%d.tar.gz", "%Y%m%d.tar"};
const char *const temp_remote_copy_tmpls[2] = {"%Y%m%d_remote.tar.gz", "%Y%m%d_remote.tar"};
const char *const temp_hour_tmpl = "%Y%m%d%H.tar.gz";

/* Any time: what the length of a template's names is measured with (every field of these
 * templates prints with a fixed width from year 1000 to 9999). */
const time_t SAMPLE_TIME = 86400;

/* "<sw><sep><what tmpl prints for t>". */
std::string prefixed_name(std::string_view prefix, std::string_view sw, char sep, time_t t, const char *tmpl) {
    std::string name(prefix);
    name.append(sw);
    name += sep;
    return name + utc_name(t, tmpl);
}

/* The time of text when it is "<prefix><sw><sep>" followed by exactly what tmpl prints for
 * it; -1 otherwise. The switch name is compared as text, never used as a template. */
time_t parse_prefixed(std::string_view prefix, std::string_view sw, char sep, const char *text, const char *tmpl) {
    if (text == nullptr)
        return -1;
    const size_t n = prefix.size() + sw.size();
    if (strncmp(text, prefix.data(), prefix.size()) != 0 ||
        strncmp(text + prefix.size(), sw.data(), sw.size()) != 0 || memchr(text, '\0', n) != nullptr ||
        text[n] != sep)
        return -1;
    return parse_exact(text + n + 1, tmpl);
}

} // namespace

const char *minute_name_tmpl(DataType type, bool compressed) {
    if (type == DATA_CDR)
        return compressed ? nullptr : CDR_MINUTE_TMPL;
    return compressed ? PCAP_GZ_MINUTE_TMPL : PCAP_MINUTE_TMPL;
}

size_t minute_name_len(DataType type, bool compressed) {
    /* Measured once: the archive builders ask for every name they meet. */
    static const auto len = [](DataType t, bool c) {
        const char *tmpl = minute_name_tmpl(t, c);
        return tmpl == nullptr ? 0 : utc_name(SAMPLE_TIME, tmpl).size();
    };
    static const size_t lens[2][2] = {{len(DATA_CDR, false), len(DATA_CDR, true)},
                                      {len(DATA_PCAP, false), len(DATA_PCAP, true)}};
    return lens[type][compressed ? 1 : 0];
}

std::string utc_name(time_t t, const char *tmpl) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[128];
    size_t n = strftime(buf, sizeof(buf), tmpl, &tm);
    return std::string(buf, n);
}

time_t parse_exact(const char *text, const char *tmpl) {
    struct tm tm = {};
    const char *end = strptime(text, tmpl, &tm);
    if (end == nullptr || *end != '\0')
        return -1;
    time_t t = timegm(&tm);
    if (t < 86400)
        return -1;
    struct tm back;
    if (gmtime_r(&t, &back) == nullptr)
        return -1;
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), tmpl, &back);
    if (n == 0 || strcmp(buf, text) != 0)
        return -1;
    return t;
}

/* ---- local names ---- */

std::string minute_path(const std::string &dir, DataType type, time_t minute, std::string *minute_dir) {
    std::string sub = type == DATA_CDR ? hour_dir_path(dir, minute) : day_dir_path(dir, DATA_PCAP, minute);
    std::string path = sub + "/" + utc_name(minute, minute_name_tmpl(type));
    if (minute_dir != nullptr)
        *minute_dir = std::move(sub);
    return path;
}

std::string day_dir_path(const std::string &dir, DataType type, time_t day) {
    return dir + "/" + utc_name(day, day_dir_tmpls[type]);
}

std::string hour_dir_path(const std::string &dir, time_t hour) { return dir + "/" + utc_name(hour, hour_dir_tmpl); }

std::string cdr_day_archive_path(const std::string &dir, time_t day) {
    return dir + "/" + utc_name(day, local_kinds[DATA_CDR][1].tmpl);
}

std::string kept_path(const std::string &home, int n) {
    size_t slash = home.rfind('/');
    return home.substr(0, slash + 1) + str_format(kept_dir_tmpl, n) + home.substr(slash);
}

std::string home_path(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t up = slash == std::string::npos || slash == 0 ? std::string::npos : path.rfind('/', slash - 1);
    if (up == std::string::npos)
        return path;
    if (path.compare(up + 1, 5, "kept-") != 0)
        return path;
    const std::string dir = path.substr(up + 1, slash - up - 1);
    int n = 0, len = 0;
    if (sscanf(dir.c_str(), "kept-%d%n", &n, &len) != 1 || n < 1 || (size_t)len != dir.size() ||
        str_format(kept_dir_tmpl, n) != dir)
        return path;
    return path.substr(0, up) + path.substr(slash);
}

std::string archived_minute_path(const char *name, const std::string &day_name) {
    if (strncmp(name, day_name.c_str(), day_name.size()) != 0 || name[day_name.size()] != '/')
        return "";
    const std::string rel = name + day_name.size() + 1;
    for (size_t start = 0;;) {
        size_t end = rel.find('/', start);
        std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return "";
        if (end == std::string::npos)
            return parse_exact(part.c_str(), CDR_MINUTE_TMPL) > 0 ? rel : "";
        start = end + 1;
    }
}

time_t data_dir_span_end(DataType type, const std::string &rel) {
    const char *day_tmpl = day_dir_tmpls[type];
    if (type == DATA_PCAP) {
        time_t day = parse_exact(rel.substr(0, rel.find('/')).c_str(), day_tmpl);
        return day > 0 ? day + 86400 : -1;
    }
    /* YYYY, YYYY/MM, or YYYY/MM/DD and below. */
    const size_t n = rel.size();
    if (n >= 10 && (n == 10 || rel[10] == '/')) {
        time_t day = parse_exact(rel.substr(0, 10).c_str(), day_tmpl);
        return day > 0 ? day + 86400 : -1;
    }
    const std::string first = n == 7 ? rel + "/01" : n == 4 ? rel + "/01/01" : "";
    time_t start = first.empty() ? -1 : parse_exact(first.c_str(), day_tmpl);
    if (start <= 0)
        return -1;
    struct tm tm;
    gmtime_r(&start, &tm);
    if (n == 7)
        tm.tm_mon++;
    else
        tm.tm_year++;
    return timegm(&tm);
}

const LocalKind *local_kind_of(const std::string &dir, DataType type, const char *path, time_t *ts) {
    if (strncmp(path, dir.c_str(), dir.size()) != 0 || path[dir.size()] != '/')
        return nullptr;
    const std::string home = home_path(path);
    const bool kept = home.size() != strlen(path);
    const char *tail = home.c_str() + dir.size() + 1;
    for (const LocalKind &kind : local_kinds[type]) {
        if (kept && type == DATA_CDR && kind.compressed)
            continue;
        time_t t = parse_exact(tail, kind.tmpl);
        if (t > 0) {
            *ts = t;
            return &kind;
        }
    }
    return nullptr;
}

std::string removal_name(const std::string &name, int n) { return name + REMOVAL_MARK + std::to_string(n); }

std::string removal_home(const std::string &name) {
    static const size_t mark = sizeof(REMOVAL_MARK) - 1;
    size_t at = name.rfind(REMOVAL_MARK);
    if (at == std::string::npos || at == 0 || at + mark == name.size())
        return "";
    for (size_t i = at + mark; i < name.size(); i++)
        if (!isdigit((unsigned char)name[i]))
            return "";
    return name.substr(0, at);
}

/* ---- remote names ---- */

std::string remote_day_path(DataType type, std::string_view sw, time_t day) {
    return prefixed_name("", sw, '/', day, remote_day_tmpls[type]);
}

time_t parse_remote_day(DataType type, std::string_view sw, const char *path) {
    return parse_prefixed("", sw, '/', path, remote_day_tmpls[type]);
}

std::string remote_hour_path(std::string_view sw, time_t hour) {
    return prefixed_name("", sw, '/', hour, remote_hour_tmpl);
}

time_t parse_remote_hour(std::string_view sw, const char *path) {
    return parse_prefixed("", sw, '/', path, remote_hour_tmpl);
}

namespace {

/* Which archive layout a filter recognises. */
enum class Layout { CdrDay, CdrHour, PcapDay };

/* The remote template of a layout, below "<sw>/". */
const char *layout_tmpl(Layout layout) {
    switch (layout) {
    case Layout::CdrDay:
        return remote_day_tmpls[DATA_CDR];
    case Layout::CdrHour:
        return remote_hour_tmpl;
    case Layout::PcapDay:
        return remote_day_tmpls[DATA_PCAP];
    }
    return "";
}

/* The last entry of a remote template (the archive's own name) and the length of the names
 * it prints: what the walk takes at the archive's level. */
struct FileLevel {
    const char *tmpl;
    size_t len;
};

FileLevel file_level(Layout layout) {
    const char *tmpl = layout_tmpl(layout);
    const char *slash = strrchr(tmpl, '/');
    const char *file = slash == nullptr ? tmpl : slash + 1;
    return {file, utc_name(SAMPLE_TIME, file).size()};
}

bool digits(const char *s, size_t len) {
    if (strlen(s) != len)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

/* True when the whole of s matches the strptime pattern fmt. */
bool whole_match(const char *s, const char *fmt) {
    struct tm tm = {};
    const char *end = strptime(s, fmt, &tm);
    return end != nullptr && *end == '\0';
}

/* True when s is the archive's own name as the walk meets it: its exact length, and the
 * whole of it matching the template. */
bool file_match(Layout layout, const char *s) {
    static const FileLevel levels[] = {file_level(Layout::CdrDay), file_level(Layout::CdrHour),
                                       file_level(Layout::PcapDay)};
    const FileLevel &level = levels[static_cast<int>(layout)];
    return strlen(s) == level.len && whole_match(s, level.tmpl);
}

int check(Layout layout, long lvl, const char *path, const char *switch_name) {
    if (zstr(path))
        return -1;
    switch (lvl) {
    case -1: {
        /* switch/ compared as text, so that no character of the name acts as a directive;
         * the date part needs only to be a prefix of the rest. */
        const char *name = cstr(switch_name);
        size_t n = strlen(name);
        if (strncmp(path, name, n) != 0 || path[n] != '/')
            return -1;
        struct tm tm = {};
        return strptime(path + n + 1, layout_tmpl(layout), &tm) != nullptr ? 1 : -1;
    }
    case 0:
        return strcmp(path, cstr(switch_name)) == 0 ? 0 : -1;
    case 1:
        return digits(path, 4) && atoi(path) >= 1900 ? 0 : -1;
    case 2:
        return digits(path, 2) && atoi(path) >= 1 && atoi(path) <= 12 ? 0 : -1;
    case 3:
        switch (layout) {
        case Layout::CdrDay:
        case Layout::PcapDay:
            return file_match(layout, path) ? 1 : -1;
        case Layout::CdrHour:
            return digits(path, 2) && atoi(path) >= 1 && atoi(path) <= 31 ? 0 : -1;
        }
        return -1;
    case 4:
        return layout == Layout::CdrHour && file_match(layout, path) ? 1 : -1;
    default:
        return -1;
    }
}

} // namespace

int check_cdr(long lvl, const char *path, const char *switch_name) {
    return check(Layout::CdrDay, lvl, path, switch_name);
}

int check_hourly_cdr(long lvl, const char *path, const char *switch_name) {
    return check(Layout::CdrHour, lvl, path, switch_name);
}

int check_pcap(long lvl, const char *path, const char *switch_name) {
    return check(Layout::PcapDay, lvl, path, switch_name);
}

/* ---- temporary names ---- */

std::string temp_day_archive_name(DataType type, std::string_view sw, time_t day) {
    return prefixed_name(temp_prefix, sw, '_', day, temp_day_tmpls[type]);
}

std::string temp_remote_copy_name(DataType type, std::string_view sw, time_t day) {
    return prefixed_name(temp_prefix, sw, '_', day, temp_remote_copy_tmpls[type]);
}

std::string temp_hour_archive_name(std::string_view sw, time_t hour) {
    return prefixed_name(temp_prefix, sw, '_', hour, temp_hour_tmpl);
}

time_t parse_temp_day_archive_name(DataType type, std::string_view sw, const char *name) {
    return parse_prefixed(temp_prefix, sw, '_', name, temp_day_tmpls[type]);
}

time_t parse_temp_remote_copy_name(DataType type, std::string_view sw, const char *name) {
    return parse_prefixed(temp_prefix, sw, '_', name, temp_remote_copy_tmpls[type]);
}

time_t parse_temp_hour_archive_name(std::string_view sw, const char *name) {
    return parse_prefixed(temp_prefix, sw, '_', name, temp_hour_tmpl);
}

namespace {

/* The places of is_temp_place below a data directory, as templates of a directory's path
 * (its kept part taken off) followed by `added`. */
struct TempPlace {
    const char *tmpl;  /* what the directory's path, followed by `added`, must be exactly */
    const char *added; /* a month directory is completed to its first day: a time needs one */
};
const TempPlace temp_places[2][3] = {
    {{day_dir_tmpls[DATA_CDR], "/01"}, {day_dir_tmpls[DATA_CDR], ""}, {hour_dir_tmpl, ""}},
    {{day_dir_tmpls[DATA_PCAP], ""}, {nullptr, nullptr}, {nullptr, nullptr}}};
/* The depth of the deepest of them: a kept directory of an hour (CDR) or day (PCAP). */
const int temp_place_depths[2] = {5, 2};

} // namespace

bool is_temp_place(DataType type, const std::string &rel) {
    if (rel.empty())
        return true;
    const std::string home = home_path(rel + "/-");
    const std::string dir = home.substr(0, home.size() - 2);
    for (const TempPlace &place : temp_places[type])
        if (place.tmpl != nullptr && parse_exact((dir + place.added).c_str(), place.tmpl) > 0)
            return true;
    return false;
}

int temp_place_depth(DataType type) { return temp_place_depths[type]; }
