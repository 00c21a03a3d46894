// Every name of a switch's data, made from a time and parsed back: the two halves of each
// kind agree, and what is no such name is refused.
#include "data_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data_tree.h"

using harness::utc;

namespace {

const time_t MINUTE = utc(2024, 1, 5, 7, 8); /* every kind's time is this, cut to its unit */
const time_t HOUR = utc(2024, 1, 5, 7);
const time_t DAY = utc(2024, 1, 5);

/* The time a local path below "/d" is of, by its kind; -1 when it is none. */
time_t local_time(DataType type, int compressed, const std::string &path) {
    time_t ts = -1;
    const LocalKind *kind = local_kind_of("/d", type, path.c_str(), &ts);
    return kind == &local_kinds[type][compressed] ? ts : -1;
}

/* The day a data directory's path below "/d" holds, from the end of its span. */
time_t dir_day(DataType type, const std::string &path) {
    if (path.compare(0, 3, "/d/") != 0)
        return -1;
    const time_t end = data_dir_span_end(type, path.substr(3));
    return end > 0 ? end - 86400 : -1;
}

struct Kind {
    const char *what;
    time_t t; /* what the name is made from */
    std::function<std::string(time_t)> make;
    std::function<time_t(const std::string &)> parse;
    const char *made; /* the name, character for character */
    std::vector<const char *> refused;
};

const std::vector<Kind> &kinds() {
    static const std::vector<Kind> table = {
        {"raw CDR minute",
         MINUTE,
         [](time_t t) { return minute_path("/d", DATA_CDR, t); },
         [](const std::string &p) { return local_time(DATA_CDR, 0, p); },
         "/d/2024/01/05/07/202401050708.cdr",
         {"/d/2024/01/05/07/202401050708.cdr.bak", "/d/2024/01/05/07/20240105078.cdr",
          "/d/2024/01/05/08/202401050708.cdr", "/d/2024/01/05/07/202401050760.cdr", "/e/2024/01/05/07/202401050708.cdr",
          "/d/2024/1/05/07/202401050708.cdr"}},
        {"CDR day archive",
         DAY,
         [](time_t t) { return cdr_day_archive_path("/d", t); },
         [](const std::string &p) { return local_time(DATA_CDR, 1, p); },
         "/d/2024/01/05.tar.gz",
         {"/d/2024/01/05.tar.gz.temp", "/d/2024/01/5.tar.gz", "/d/2024/01/32.tar.gz", "/d/2024/01/05.tar"}},
        {"raw PCAP minute",
         MINUTE,
         [](time_t t) { return minute_path("/d", DATA_PCAP, t); },
         [](const std::string &p) { return local_time(DATA_PCAP, 0, p); },
         "/d/20240105/202401050708.pcap",
         {"/d/20240105/202401050708.pcapx", "/d/20240106/202401050708.pcap", "/d/20240105/2024010507080.pcap",
          "/d/20240105/202401052408.pcap"}},
        {"compressed PCAP minute",
         MINUTE,
         [](time_t t) { return minute_path("/d", DATA_PCAP, t) + ".gz"; },
         [](const std::string &p) { return local_time(DATA_PCAP, 1, p); },
         "/d/20240105/202401050708.pcap.gz",
         {"/d/20240105/202401050708.pcap.gz.temp", "/d/20240105/202401050708.pcap.zip"}},
        {"kept compressed PCAP minute",
         MINUTE,
         [](time_t t) { return kept_path(minute_path("/d", DATA_PCAP, t) + ".gz", 3); },
         [](const std::string &p) { return local_time(DATA_PCAP, 1, p); },
         "/d/20240105/kept-3/202401050708.pcap.gz",
         {"/d/20240105/kept-0/202401050708.pcap.gz", "/d/20240105/kept-03/202401050708.pcap.gz",
          "/d/20240105/kept-3/202401050708.pcap"}},
        {"CDR minute name",
         MINUTE,
         [](time_t t) { return utc_name(t, minute_name_tmpl(DATA_CDR)); },
         [](const std::string &n) { return parse_exact(n.c_str(), minute_name_tmpl(DATA_CDR)); },
         "202401050708.cdr",
         {"202401050708.cdr ", " 202401050708.cdr", "202401050708.pcap", "202401310860.cdr"}},
        {"PCAP minute name",
         MINUTE,
         [](time_t t) { return utc_name(t, minute_name_tmpl(DATA_PCAP)); },
         [](const std::string &n) { return parse_exact(n.c_str(), minute_name_tmpl(DATA_PCAP)); },
         "202401050708.pcap",
         {"202401050708.pcap.gz", "20240105078.pcap", "202402300708.pcap"}},
        {"compressed PCAP minute name",
         MINUTE,
         [](time_t t) { return utc_name(t, minute_name_tmpl(DATA_PCAP, true)); },
         [](const std::string &n) { return parse_exact(n.c_str(), minute_name_tmpl(DATA_PCAP, true)); },
         "202401050708.pcap.gz",
         {"202401050708.pcap", "202401050708.pcap.gzip"}},
        {"CDR day directory",
         DAY,
         [](time_t t) { return day_dir_path("/d", DATA_CDR, t); },
         [](const std::string &p) { return dir_day(DATA_CDR, p); },
         "/d/2024/01/05",
         {"/d/2024/01/05x", "/d/2024/01/5", "/d/2024/00/05"}},
        {"PCAP day directory",
         DAY,
         [](time_t t) { return day_dir_path("/d", DATA_PCAP, t); },
         [](const std::string &p) { return dir_day(DATA_PCAP, p); },
         "/d/20240105",
         {"/d/2024010", "/d/20241305", "/d/x20240105"}},
        {"CDR day remotely",
         DAY,
         [](time_t t) { return remote_day_path(DATA_CDR, "sw1", t); },
         [](const std::string &p) { return parse_remote_day(DATA_CDR, "sw1", p.c_str()); },
         "sw1/2024/01/05.tar.gz",
         {"sw1/2024/01/05.tar.gz.md5.txt", "sw1/2024/01/05.tar.gz.temp", "sw2/2024/01/05.tar.gz",
          "sw10/2024/01/05.tar.gz", "sw1/2024/01/5.tar.gz", "sw1/2024/01/32.tar.gz", "sw1/2024/01/20240105.tar", "sw1",
          ""}},
        {"PCAP day remotely",
         DAY,
         [](time_t t) { return remote_day_path(DATA_PCAP, "sw1", t); },
         [](const std::string &p) { return parse_remote_day(DATA_PCAP, "sw1", p.c_str()); },
         "sw1/2024/01/20240105.tar",
         {"sw1/2024/01/20240105.tar.gz", "sw1/2024/01/2024010.tar", "sw1/2024/01/05.tar.gz",
          "sw/2024/01/20240105.tar"}},
        {"CDR hour remotely",
         HOUR,
         [](time_t t) { return remote_hour_path("sw1", t); },
         [](const std::string &p) { return parse_remote_hour("sw1", p.c_str()); },
         "sw1/2024/01/05/07.tar.gz",
         {"sw1/2024/01/05/07.tar.gz.md5.txt", "sw1/2024/01/05/24.tar.gz", "sw1/2024/01/05/7.tar.gz",
          "sw1/2024/01/05.tar.gz"}},
        {"CDR day archive being sent",
         DAY,
         [](time_t t) { return temp_day_archive_name(DATA_CDR, "sw1", t); },
         [](const std::string &n) { return parse_temp_day_archive_name(DATA_CDR, "sw1", n.c_str()); },
         "temp_sw1_20240105.tar.gz",
         {"temp_sw1_20240105.tar", "temp_sw2_20240105.tar.gz", "temp_sw1_2024010.tar.gz", "temp_sw1_20240105.tar.gzx"}},
        {"PCAP day archive being sent",
         DAY,
         [](time_t t) { return temp_day_archive_name(DATA_PCAP, "sw1", t); },
         [](const std::string &n) { return parse_temp_day_archive_name(DATA_PCAP, "sw1", n.c_str()); },
         "temp_sw1_20240105.tar",
         {"temp_sw1_20240105.tar.gz", "tmp_sw1_20240105.tar", "temp_sw1_20240132.tar"}},
        {"copy of a remote CDR day",
         DAY,
         [](time_t t) { return temp_remote_copy_name(DATA_CDR, "sw1", t); },
         [](const std::string &n) { return parse_temp_remote_copy_name(DATA_CDR, "sw1", n.c_str()); },
         "temp_sw1_20240105_remote.tar.gz",
         {"temp_sw1_20240105.tar.gz", "temp_sw1_20240105_remote.tar"}},
        {"copy of a remote PCAP day",
         DAY,
         [](time_t t) { return temp_remote_copy_name(DATA_PCAP, "sw1", t); },
         [](const std::string &n) { return parse_temp_remote_copy_name(DATA_PCAP, "sw1", n.c_str()); },
         "temp_sw1_20240105_remote.tar",
         {"temp_sw1_20240105_remote.tar.gz", "temp_sw1_20240105_remote.tar "}},
        {"CDR hour archive being sent",
         HOUR,
         [](time_t t) { return temp_hour_archive_name("sw1", t); },
         [](const std::string &n) { return parse_temp_hour_archive_name("sw1", n.c_str()); },
         "temp_sw1_2024010507.tar.gz",
         {"temp_sw1_2024010524.tar.gz", "temp_sw1_20240105.tar.gz", "temp_sw1_202401050.tar.gz"}},
    };
    return table;
}

TEST(LayoutNames, EachKindParsesBackWhatItMakesAndRefusesTheRest) {
    for (const Kind &k : kinds()) {
        SCOPED_TRACE(k.what);
        const std::string made = k.make(k.t);
        EXPECT_EQ(made, k.made);
        EXPECT_EQ(k.parse(made), k.t);
        for (const char *bad : k.refused)
            EXPECT_EQ(k.parse(bad), -1) << bad;
    }
}

TEST(LayoutNames, MinuteNameLengthsAreThoseTheTemplatesPrint) {
    EXPECT_EQ(minute_name_len(DATA_CDR), 16u);
    EXPECT_EQ(minute_name_len(DATA_PCAP), 17u);
    EXPECT_EQ(minute_name_len(DATA_PCAP, true), 20u);
    EXPECT_EQ(minute_name_tmpl(DATA_CDR, true), nullptr);
    EXPECT_EQ(minute_name_len(DATA_CDR, true), 0u);
}

TEST(LayoutNames, TheListingsTakeWhatTheBackupsName) {
    /* The filter, its remote path, and the levels of the walk down to the archive itself. */
    const struct {
        int (*filter)(long, const char *, const char *);
        std::string path;
    } remotes[] = {
        {check_cdr, remote_day_path(DATA_CDR, "sw1", DAY)},
        {check_pcap, remote_day_path(DATA_PCAP, "sw1", DAY)},
        {check_hourly_cdr, remote_hour_path("sw1", HOUR)},
    };
    for (const auto &r : remotes) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.filter(-1, r.path.c_str(), "sw1"), 1);
        long lvl = 0;
        for (size_t start = 0;; lvl++) {
            const size_t slash = r.path.find('/', start);
            const std::string entry = r.path.substr(start, slash == std::string::npos ? slash : slash - start);
            EXPECT_EQ(r.filter(lvl, entry.c_str(), "sw1"), slash == std::string::npos ? 1 : 0) << entry;
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
    }
}

TEST(LayoutNames, RemovalNamesAndTemporaryPlaces) {
    const struct {
        std::string name;
        const char *home;
    } removals[] = {
        {removal_name("202401050708.cdr", 0), "202401050708.cdr"},
        {removal_name("202401050708.cdr", 12), "202401050708.cdr"},
        {"202401050708.cdr.halvesta-removing.", ""},
        {"202401050708.cdr.halvesta-removing.1x", ""},
        {".halvesta-removing.1", ""},
    };
    EXPECT_EQ(removals[1].name, "202401050708.cdr.halvesta-removing.12");
    for (const auto &r : removals)
        EXPECT_EQ(removal_home(r.name), r.home) << r.name;

    const struct {
        DataType type;
        const char *rel;
        bool place;
    } places[] = {
        {DATA_CDR, "", true},
        {DATA_CDR, "2024/01", true},
        {DATA_CDR, "2024/01/05", true},
        {DATA_CDR, "2024/01/05/07", true},
        {DATA_CDR, "2024/01/05/07/kept-2", true},
        {DATA_CDR, "2024", false},
        {DATA_CDR, "2024/13", false},
        {DATA_CDR, "2024/01/05/24", false},
        {DATA_CDR, "other", false},
        {DATA_PCAP, "", true},
        {DATA_PCAP, "20240105", true},
        {DATA_PCAP, "20240105/kept-1", true},
        {DATA_PCAP, "2024/01/05", false},
        {DATA_PCAP, "20240105x", false},
    };
    for (const auto &p : places)
        EXPECT_EQ(is_temp_place(p.type, p.rel), p.place) << data_types[p.type] << " " << p.rel;
    EXPECT_EQ(temp_place_depth(DATA_CDR), 5);
    EXPECT_EQ(temp_place_depth(DATA_PCAP), 2);
}

} // namespace
