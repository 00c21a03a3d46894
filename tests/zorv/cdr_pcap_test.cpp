// zlib's own compress() is declared here too: both must stay callable side by side.
#include <zlib.h>

#include "cdr_pcap.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemon.h"
#include "data_tree.h"
#include "fs.h"
#include "fs_probe.h"
#include "harness.h"
#include "log_capture.h"
#include "test_points.h"
#include "transfer_setup.h"

namespace fs = std::filesystem;
using harness::LogCapture;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

namespace {

struct Entry {
    std::string name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    time_t mtime;
    int64_t size;
    std::string data;
    bool operator==(const Entry &) const = default;
};

struct Archive {
    int filter = -1;
    int format = -1;
    std::vector<Entry> entries;
    bool ok = false;
};

Archive read_archive(const std::string &bytes) {
    Archive out;
    struct archive *ar = archive_read_new();
    archive_read_support_filter_all(ar);
    archive_read_support_format_all(ar);
    if (archive_read_open_memory(ar, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        archive_read_free(ar);
        return out;
    }
    struct archive_entry *e;
    int rc;
    while ((rc = archive_read_next_header(ar, &e)) == ARCHIVE_OK) {
        Entry entry{archive_entry_pathname(e), archive_entry_mode(e), static_cast<uid_t>(archive_entry_uid(e)),
                    static_cast<gid_t>(archive_entry_gid(e)), archive_entry_mtime(e), archive_entry_size(e), ""};
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(ar, buf, sizeof(buf))) > 0)
            entry.data.append(buf, static_cast<size_t>(n));
        out.entries.push_back(entry);
    }
    out.filter = archive_filter_code(ar, 0);
    out.format = archive_format(ar);
    out.ok = rc == ARCHIVE_EOF;
    archive_read_free(ar);
    return out;
}

std::vector<std::string> names(const Archive &a) {
    std::vector<std::string> out;
    for (const auto &e : a.entries)
        out.push_back(e.name);
    return out;
}

std::set<std::string> dir_listing(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// A data file with a chosen mode, owner and modification time.
void make_file(const std::string &path, const std::string &content, mode_t mode, time_t mtime, uid_t uid = 1001,
               gid_t gid = 1002) {
    write_file(path, content);
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void expect_stat_of(const Entry &e, const std::string &path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(e.mode, st.st_mode) << e.name;
    EXPECT_EQ(e.uid, st.st_uid) << e.name;
    EXPECT_EQ(e.gid, st.st_gid) << e.name;
    EXPECT_EQ(e.mtime, st.st_mtime) << e.name;
}

mode_t file_mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every builder behind one signature, for tables of cases.
using Build = std::function<int(const std::string &in, const std::string &out, int temp)>;
struct Builder {
    const char *label;
    Build build;
};

std::vector<Builder> dir_builders() {
    return {
        {"compose_tar",
         [](const std::string &in, const std::string &out, int temp) {
             return compose_tar(const_cast<char *>(in.c_str()), "", out.c_str(), temp);
         }},
        {"compress_cdr_dir",
         [](const std::string &in, const std::string &out, int temp) {
             return compress_cdr_dir(const_cast<char *>(in.c_str()), out.c_str(), temp);
         }},
        {"compress_pcap_dir",
         [](const std::string &in, const std::string &out, int temp) {
             return compress_pcap_dir(const_cast<char *>(in.c_str()), out.c_str(), temp);
         }},
    };
}

Builder file_builder() {
    return {"compress", [](const std::string &in, const std::string &out, int temp) {
                return compress(in.c_str(), out.c_str(), temp);
            }};
}

class ArchiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool initialized = false;
        if (!initialized)
            daemon_init();
        initialized = true;
    }

    // A CDR day .../2020/01/01 with three minute files among names that must be left out.
    std::string make_cdr_day() {
        std::string day = tmp / "cdr/2020/01/01";
        make_file(day + "/00/202001010000.cdr", "first minute\n", 0640, 1577836800);
        make_file(day + "/00/202001010001.cdr", "second minute\n", 0604, 1577836860, 1003, 1004);
        make_file(day + "/01/202001010100.cdr", harness::incompressible(20000, 1), 0644, 1577840400);
        make_file(day + "/01/202001010100.cdr.bak", "backup", 0644, 1577840400);
        make_file(day + "/01/20200101010.cdr", "short name", 0644, 1577840400);
        make_file(day + "/01/202001010100.cdrx", "long name", 0644, 1577840400);
        make_file(day + "/notes.txt", "notes", 0644, 1577840400);
        fs::create_symlink(day + "/00/202001010000.cdr", day + "/01/202001010102.cdr");
        fs::create_directories(day + "/02/202001010200.cdr");
        return day;
    }

    // Text minute files of about 4 MB in all in the first hour of `day`, so that the compressed
    // stream is long; their paths, newest first (the archive's order).
    std::vector<std::string> make_text_cdr_hour(const std::string &day) {
        std::vector<std::string> minutes;
        for (int m = 0; m < 60; m++) {
            char name[64];
            snprintf(name, sizeof(name), "/00/2020010100%02d.cdr", m);
            std::string text;
            std::mt19937 gen(static_cast<unsigned>(m));
            while (text.size() < 70000)
                text += "2020-01-01 00:" + std::to_string(m) + ",call-" + std::to_string(gen()) + ",+49" +
                        std::to_string(gen() % 100000000) + ",ANSWERED\n";
            make_file(day + name, text, 0644, 1577836800 + m * 60);
            minutes.insert(minutes.begin(), day + name);
        }
        return minutes;
    }

    // A PCAP day .../20200101 with two minute files and names that must be left out.
    std::string make_pcap_day() {
        std::string day = tmp / "pcap/20200101";
        make_file(day + "/202001010000.pcap", harness::incompressible(30000, 2), 0644, 1577836800);
        make_file(day + "/202001010001.pcap", "tiny capture", 0600, 1577836860, 1005, 1006);
        make_file(day + "/202001010000.pcap.gz", "already compressed", 0644, 1577836800);
        make_file(day + "/notes.txt", "notes", 0644, 1577836800);
        return day;
    }

    // Each builder with an input it accepts, made of the CDR and PCAP days above.
    std::vector<std::pair<Builder, std::string>> every_builder_with_input() {
        std::string cdr = make_cdr_day();
        std::string pcap = make_pcap_day();
        auto dirs = dir_builders();
        return {{file_builder(), pcap + "/202001010001.pcap"}, {dirs[0], pcap}, {dirs[1], cdr}, {dirs[2], pcap}};
    }

    TempDir tmp;
    TempDir outdir;
};

TEST_F(ArchiveTest, CompressMakesOneEntryZipBesideTheInput) {
    std::string dir = tmp / "pcap/20200101";
    std::string in = dir + "/202001010000.pcap";
    std::string content = harness::incompressible(50000, 3) + std::string(50000, 'x');
    make_file(in, content, 0640, 1577836800);
    std::string out = in + ".gz";
    write_file(out, "previous");

    ASSERT_EQ(compress(in.c_str(), out.c_str(), 0), 0);
    EXPECT_EQ(dir_listing(dir), (std::set<std::string>{"202001010000.pcap", "202001010000.pcap.gz"}));
    EXPECT_EQ(read_file(in), content);  // input untouched
    EXPECT_EQ(file_mode(out), 0600u);

    std::string zip = read_file(out);
    ASSERT_GE(zip.size(), 30u);
    EXPECT_EQ(zip.substr(0, 4), std::string("PK\3\4", 4));  // ZIP, not gzip
    EXPECT_EQ(zip[8] | zip[9] << 8, 8);                      // deflate
    EXPECT_LT(zip.size(), content.size());
    Archive a = read_archive(zip);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.format, ARCHIVE_FORMAT_ZIP);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].name, "202001010000.pcap");
    EXPECT_EQ(a.entries[0].data, content);
    expect_stat_of(a.entries[0], in);
}

TEST_F(ArchiveTest, ZlibCompressIsAnotherFunction) {
    const std::string text(1000, 'z');
    uLongf packed_len = compressBound(text.size());
    std::vector<Bytef> packed(packed_len);
    ASSERT_EQ(compress(packed.data(), &packed_len, reinterpret_cast<const Bytef *>(text.data()), text.size()), Z_OK);
    std::string back(text.size(), '\0');
    uLongf back_len = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(back.data()), &back_len, packed.data(), packed_len), Z_OK);
    EXPECT_EQ(back, text);

    std::string in = tmp / "text";
    write_file(in, text);
    std::string out = outdir / "text.gz";
    ASSERT_EQ(compress(in.c_str(), out.c_str(), 0), 0);
    EXPECT_EQ(read_file(out).substr(0, 4), std::string("PK\3\4", 4));
}

// Exit status of a shell command line run on the given paths (each quoted).
int run_tool(const std::string &cmd, const std::vector<std::string> &paths) {
    std::string line = cmd;
    for (const auto &p : paths)
        line += " '" + p + "'";
    return system((line + " >/dev/null 2>&1").c_str());
}

TEST_F(ArchiveTest, SingleFileArchivesOfEverySizeReadWithLibarchiveAndUnzip) {
    struct Case {
        const char *label;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"incompressible", harness::incompressible(70000, 10)},
        // Beyond what is deflated in one piece: the streaming writer takes over.
        {"large", harness::incompressible(1 << 20, 11) + std::string((8 << 20) - (1 << 20) + 1, 'p')},
    };
    for (const auto &c : cases) {
        std::string in = tmp / "202001010000.pcap";
        make_file(in, c.content, 0640, 1577836800, 1007, 1008);
        std::string out = outdir / "202001010000.pcap.gz";
        ASSERT_EQ(compress(in.c_str(), out.c_str(), 0), 0) << c.label;
        std::string zip = read_file(out);
        EXPECT_EQ(zip.substr(0, 4), std::string("PK\3\4", 4)) << c.label;
        EXPECT_EQ(zip[8] | zip[9] << 8, 8) << c.label;  // deflate
        Archive a = read_archive(zip);
        ASSERT_TRUE(a.ok) << c.label;
        EXPECT_EQ(a.format, ARCHIVE_FORMAT_ZIP) << c.label;
        ASSERT_EQ(a.entries.size(), 1u) << c.label;
        EXPECT_EQ(a.entries[0].name, "202001010000.pcap") << c.label;
        EXPECT_TRUE(a.entries[0].data == c.content) << c.label;
        expect_stat_of(a.entries[0], in);
        EXPECT_EQ(run_tool("unzip -tq", {out}), 0) << c.label;
        std::string unpacked = outdir / "unpacked";
        EXPECT_EQ(system(("unzip -p '" + out + "' >'" + unpacked + "'").c_str()), 0) << c.label;
        EXPECT_TRUE(read_file(unpacked) == c.content) << c.label;
        fs::remove(unpacked);
    }
}

TEST_F(ArchiveTest, CdrDayOfSeveralMegabytesReadsWithTarGzipAndLibarchive) {
    std::string day = tmp / "cdr/2020/01/01";
    std::vector<std::string> minutes = make_text_cdr_hour(day);
    std::string out = outdir / "01.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(day.c_str()), out.c_str(), 0), 0);

    std::string expected;
    for (const auto &m : minutes)
        expected += read_file(m);
    Archive a = read_archive(read_file(out));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.filter, ARCHIVE_FILTER_GZIP);
    EXPECT_EQ(a.format, ARCHIVE_FORMAT_TAR_USTAR);
    ASSERT_EQ(a.entries.size(), minutes.size());
    std::string read_back;
    for (const auto &e : a.entries)
        read_back += e.data;
    EXPECT_TRUE(read_back == expected);

    EXPECT_EQ(run_tool("gzip -t", {out}), 0);
    EXPECT_EQ(run_tool("tar -tzf", {out}), 0);
    std::string unpacked = outdir / "unpacked";
    EXPECT_EQ(system(("tar -xzOf '" + out + "' >'" + unpacked + "'").c_str()), 0);
    EXPECT_TRUE(read_file(unpacked) == expected);
}

// The first gzip member of `bytes` inflated by one zlib stream, as a reader that stops at the
// end of the first member sees the file; `trailing` receives the bytes left after that member.
std::string first_gzip_member(const std::string &bytes, size_t *trailing) {
    z_stream zs = {};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    *trailing = zs.avail_in;
    inflateEnd(&zs);
    return out;
}

TEST_F(ArchiveTest, CdrDayIsOneGzipMemberWithinAndPastTheWholeCompressionCap) {
    struct Case {
        const char *label;
        size_t whole_max;
    } cases[] = {
        {"deflated whole", CDR_GZIP_WHOLE_MAX},
        {"streamed past the cap", 100000},
        {"streamed from the first byte", 0},
    };
    std::string day = tmp / "cdr/2020/01/01";
    std::vector<std::string> minutes = make_text_cdr_hour(day);
    std::string expected;
    for (const auto &m : minutes)
        expected += read_file(m);
    std::string tar_out = outdir / "tar.gz";
    ASSERT_EQ(system(("tar -C '" + tmp / "cdr/2020/01" + "' -czf '" + tar_out + "' 01").c_str()), 0);
    off_t tar_size = static_cast<off_t>(fs::file_size(tar_out));
    for (const Case &c : cases) {
        cdr_set_gzip_whole_max(c.whole_max);
        std::string out = outdir / "01.tar.gz";
        int rc = compress_cdr_dir(const_cast<char *>(day.c_str()), out.c_str(), 0);
        cdr_set_gzip_whole_max(CDR_GZIP_WHOLE_MAX);
        ASSERT_EQ(rc, 0) << c.label;
        std::string bytes = read_file(out);
        ASSERT_GE(bytes.size(), 10u) << c.label;
        EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << c.label;  // no time stamp
        size_t trailing = 0;
        Archive a = read_archive(first_gzip_member(bytes, &trailing));
        EXPECT_EQ(trailing, 0u) << c.label;
        ASSERT_TRUE(a.ok) << c.label;
        EXPECT_EQ(a.format, ARCHIVE_FORMAT_TAR_USTAR) << c.label;
        ASSERT_EQ(a.entries.size(), minutes.size()) << c.label;
        std::string read_back;
        for (const auto &e : a.entries)
            read_back += e.data;
        EXPECT_TRUE(read_back == expected) << c.label;
        EXPECT_LE(static_cast<off_t>(bytes.size()), tar_size) << c.label;
        EXPECT_EQ(run_tool("gzip -t", {out}), 0) << c.label;
    }
}

TEST_F(ArchiveTest, CdrDayEntriesNewestFirstWithTheirStat) {
    std::string day = make_cdr_day();
    std::string out = outdir / "01.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(day.c_str()), out.c_str(), 0), 0);
    EXPECT_EQ(dir_listing(outdir.path()), (std::set<std::string>{"01.tar.gz"}));
    EXPECT_EQ(file_mode(out), 0600u);

    std::string bytes = read_file(out);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // no time stamp in the gzip header
    Archive a = read_archive(bytes);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.filter, ARCHIVE_FILTER_GZIP);
    EXPECT_EQ(a.format, ARCHIVE_FORMAT_TAR_USTAR);
    ASSERT_EQ(names(a), (std::vector<std::string>{"01/01/202001010100.cdr", "01/00/202001010001.cdr",
                                                  "01/00/202001010000.cdr"}));
    for (const auto &e : a.entries) {
        std::string src = day + e.name.substr(2);
        EXPECT_EQ(e.data, read_file(src)) << e.name;
        EXPECT_EQ(e.size, static_cast<int64_t>(e.data.size()));
        expect_stat_of(e, src);
    }

    // Same input, same bytes: nothing of the moment of building goes into the archive.
    std::string again = outdir / "again.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(day.c_str()), again.c_str(), 0), 0);
    EXPECT_EQ(read_file(again), bytes);
}

TEST_F(ArchiveTest, EntryNamesFollowTheInputDirectoryText) {
    std::string day = make_cdr_day();
    struct Case {
        std::string in;
        std::vector<std::string> names;
    } cases[] = {
        {day + "/00", {"00/202001010001.cdr", "00/202001010000.cdr"}},
        {day + "/", {"01/202001010100.cdr", "00/202001010001.cdr", "00/202001010000.cdr"}},
        {day + "//", {"01/202001010100.cdr", "00/202001010001.cdr", "00/202001010000.cdr"}},
        {day + "/00/", {"202001010001.cdr", "202001010000.cdr"}},
    };
    for (const auto &c : cases) {
        std::string out = outdir / "hour.tar.gz";
        ASSERT_EQ(compress_cdr_dir(const_cast<char *>(c.in.c_str()), out.c_str(), 0), 0) << c.in;
        EXPECT_EQ(names(read_archive(read_file(out))), c.names) << c.in;
    }

    // A relative input directory, and one reached through a link.
    fs::create_directory_symlink(day, tmp / "today");
    std::string link = tmp / "today";
    std::string out = outdir / "link.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(link.c_str()), out.c_str(), 0), 0);
    EXPECT_EQ(names(read_archive(read_file(out))),
              (std::vector<std::string>{"today/01/202001010100.cdr", "today/00/202001010001.cdr",
                                        "today/00/202001010000.cdr"}));
    std::string cwd = fs::current_path();
    fs::current_path(day);
    char rel[] = "00";
    int rc = compress_cdr_dir(rel, out.c_str(), 0);
    fs::current_path(cwd);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(names(read_archive(read_file(out))),
              (std::vector<std::string>{"00/202001010001.cdr", "00/202001010000.cdr"}));
}

TEST_F(ArchiveTest, EmptyDirectoriesGiveArchivesWithoutEntries) {
    fs::create_directories(tmp / "empty/sub");
    for (const auto &b : dir_builders()) {
        std::string out = outdir / "empty.tar";
        ASSERT_EQ(b.build(tmp / "empty", out, 0), 0) << b.label;
        Archive a = read_archive(read_file(out));
        EXPECT_TRUE(a.ok) << b.label;
        EXPECT_TRUE(a.entries.empty()) << b.label;
    }
}

TEST_F(ArchiveTest, PcapDayEntriesAreSingleFileArchives) {
    std::string day = make_pcap_day();
    std::string out = outdir / "20200101.tar";
    ASSERT_EQ(compress_pcap_dir(const_cast<char *>(day.c_str()), out.c_str(), 0), 0);
    EXPECT_EQ(dir_listing(outdir.path()), (std::set<std::string>{"20200101.tar"}));

    Archive a = read_archive(read_file(out));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.filter, ARCHIVE_FILTER_NONE);
    EXPECT_EQ(a.format, ARCHIVE_FORMAT_TAR_USTAR);
    ASSERT_EQ(names(a), (std::vector<std::string>{"20200101/202001010001.pcap.gz", "20200101/202001010000.pcap.gz"}));
    for (const auto &e : a.entries) {
        std::string minute = e.name.substr(9, 17);
        std::string src = day + "/" + minute;
        EXPECT_EQ(e.size, static_cast<int64_t>(e.data.size())) << e.name;
        expect_stat_of(e, src);
        Archive inner = read_archive(e.data);
        ASSERT_TRUE(inner.ok) << e.name;
        EXPECT_EQ(inner.format, ARCHIVE_FORMAT_ZIP);
        ASSERT_EQ(inner.entries.size(), 1u);
        EXPECT_EQ(inner.entries[0].name, minute);
        EXPECT_EQ(inner.entries[0].data, read_file(src));
    }
}

TEST_F(ArchiveTest, ComposeTarTakesFilesByPatternUnchanged) {
    std::string day = tmp / "20200101";
    make_file(day + "/202001010000.pcap.gz", "zero", 0644, 1577836800);
    make_file(day + "/202001010001.pcap.gz", harness::incompressible(9000, 4), 0640, 1577836860);
    make_file(day + "/202001010002.pcap.gz.old", "old", 0644, 1577836920);
    make_file(day + "/sub/202001010003.pcap.gz", "below", 0644, 1577836980);
    make_file(day + "/20200101.log", "log", 0644, 1577836800);
    fs::create_symlink(day + "/202001010000.pcap.gz", day + "/202001010004.pcap.gz");

    struct Case {
        const char *pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"%Y%m%d%H%M.pcap.gz",
         {"20200101/sub/202001010003.pcap.gz", "20200101/202001010002.pcap.gz.old", "20200101/202001010001.pcap.gz",
          "20200101/202001010000.pcap.gz"}},
        {"",
         {"20200101/sub/202001010003.pcap.gz", "20200101/202001010002.pcap.gz.old", "20200101/202001010001.pcap.gz",
          "20200101/202001010000.pcap.gz", "20200101/20200101.log"}},
        {nullptr,
         {"20200101/sub/202001010003.pcap.gz", "20200101/202001010002.pcap.gz.old", "20200101/202001010001.pcap.gz",
          "20200101/202001010000.pcap.gz", "20200101/20200101.log"}},
    };
    for (const auto &c : cases) {
        std::string out = outdir / "20200101.tar";
        ASSERT_EQ(compose_tar(const_cast<char *>(day.c_str()), c.pattern, out.c_str(), 0), 0);
        Archive a = read_archive(read_file(out));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.filter, ARCHIVE_FILTER_NONE);
        EXPECT_EQ(a.format, ARCHIVE_FORMAT_TAR_USTAR);
        EXPECT_EQ(names(a), c.names) << (c.pattern ? c.pattern : "NULL");
        for (const auto &e : a.entries) {
            std::string src = tmp / e.name;
            EXPECT_EQ(e.data, read_file(src)) << e.name;
            expect_stat_of(e, src);
        }
    }
}

TEST_F(ArchiveTest, TempFormHandsBackADeletedArchive) {
    const size_t entries[] = {1, 4, 3, 2};  // in the order of every_builder_with_input
    auto builders = every_builder_with_input();
    for (size_t i = 0; i < builders.size(); i++) {
        struct {
            Builder builder;
            std::string in;
            size_t entries;
        } c = {builders[i].first, builders[i].second, entries[i]};
        std::string out = outdir / "archive";
        int fd = c.builder.build(c.in, out, 1);
        ASSERT_GE(fd, 0) << c.builder.label;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << c.builder.label;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u) << c.builder.label;
        EXPECT_TRUE(dir_listing(outdir.path()).empty()) << c.builder.label;
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)  // read, then write: the descriptor is read-write
            bytes.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(write(fd, "", 0), 0);
        close(fd);
        Archive a = read_archive(bytes);
        EXPECT_TRUE(a.ok) << c.builder.label;
        EXPECT_EQ(a.entries.size(), c.entries) << c.builder.label;
    }
}

// Whether the builder flushes the archive and its directory, leaves the directory to the
// caller or flushes nothing, the same archive lands at `out` and nothing else is left.
TEST_F(ArchiveTest, EveryInPlaceFormPutsTheSameArchiveAtOut) {
    for (const auto &[builder, in] : every_builder_with_input()) {
        std::vector<Entry> durable;
        for (int temp : {AR_OUT_DURABLE, AR_OUT_DIR_LATER, AR_OUT_UNFLUSHED}) {
            std::string out = outdir / ("archive" + std::to_string(temp));
            ASSERT_EQ(builder.build(in, out, temp), 0) << builder.label << " " << temp;
            EXPECT_EQ(dir_listing(outdir.path()), std::set<std::string>{"archive" + std::to_string(temp)})
                << builder.label << " " << temp;
            Archive archive = read_archive(read_file(out));
            EXPECT_TRUE(archive.ok) << builder.label << " " << temp;
            if (temp == AR_OUT_DURABLE)
                durable = archive.entries;
            EXPECT_EQ(archive.entries, durable) << builder.label << " " << temp;
            fs::remove(out);
        }
    }
}

TEST_F(ArchiveTest, CdrCheckNeedsSameContentSameCountAndACleanEnd) {
    std::string day = make_cdr_day();
    std::string out = outdir / "01.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(day.c_str()), out.c_str(), 0), 0);
    Md5 md5;
    for (const char *minute : {"/01/202001010100.cdr", "/00/202001010001.cdr", "/00/202001010000.cdr"}) {
        std::string content = read_file(day + minute);
        md5.update(content.data(), content.size());
    }
    unsigned char sum[Md5::SIZE];
    ASSERT_TRUE(md5.final(sum));

    LogCapture log;
    EXPECT_EQ(cdr_archive_check(out.c_str(), sum, 3), 0);
    EXPECT_EQ(log.text(), "");

    EXPECT_EQ(cdr_archive_check(out.c_str(), sum, 2), -1);
    EXPECT_TRUE(log.contains("DEBUG: CDR PCAP (cdr_archive_check() src/zorv/cdr_pcap.cpp:")) << log.text();
    EXPECT_TRUE(log.contains(") - [errno 0: None] Integrity check failed!\n"));
    unsigned char other[Md5::SIZE];
    memcpy(other, sum, sizeof(other));
    other[15] ^= 1;
    log.clear();
    EXPECT_EQ(cdr_archive_check(out.c_str(), other, 3), -1);
    EXPECT_TRUE(log.contains("Integrity check failed!"));

    std::string bytes = read_file(out);
    std::string cut = outdir / "cut.tar.gz";
    for (size_t drop : {size_t{1}, size_t{8}, size_t{20}}) {
        write_file(cut, bytes.substr(0, bytes.size() - drop));
        log.clear();
        EXPECT_EQ(cdr_archive_check(cut.c_str(), sum, 3), -1) << drop;
        EXPECT_TRUE(log.contains("Couldn't ")) << drop;
    }

    log.clear();
    EXPECT_EQ(cdr_archive_check((outdir / "missing").c_str(), sum, 3), -1);
    EXPECT_TRUE(log.contains("Couldn't open archive '" + outdir / "missing" + "' for reading: "));
}

// gzip-compressed bytes, as the CDR builder's filter writes them.
std::string gzip_bytes(const std::string &raw) {
    z_stream zs = {};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, raw.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.data()));
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST_F(ArchiveTest, CdrCheckRejectsDamageAfterTheLastEntry) {
    // Two entries whose content is whole; what follows them decides.
    const std::string first(1000, 'a'), second = harness::incompressible(20000, 9);
    std::string tar;
    for (const auto &[name, data] : {std::pair{"00/202001010001.cdr", first}, std::pair{"00/202001010000.cdr", second}}) {
        std::string header(512, '\0');
        snprintf(header.data(), 100, "%s", name);
        snprintf(header.data() + 100, 8, "%07o", 0644);
        snprintf(header.data() + 108, 8, "%07o", 0);
        snprintf(header.data() + 116, 8, "%07o", 0);
        snprintf(header.data() + 124, 12, "%011zo", data.size());
        snprintf(header.data() + 136, 12, "%011o", 1577836800);
        header[156] = '0';
        memcpy(header.data() + 257, "ustar\0" "00", 8);
        memset(header.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        snprintf(header.data() + 148, 8, "%06o", sum);
        tar += header + data + std::string((512 - data.size() % 512) % 512, '\0');
    }
    Md5 md5;
    md5.update(first.data(), first.size());
    md5.update(second.data(), second.size());
    unsigned char digest[Md5::SIZE];
    ASSERT_TRUE(md5.final(digest));

    struct Case {
        const char *label;
        std::string tail;
        int result;
    } cases[] = {
        {"end of archive", std::string(1024, '\0'), 0},
        {"damaged header after the last entry", std::string(512, 'G') + std::string(1024, '\0'), -1},
        {"end of archive cut short", std::string(100, '\0'), -1},
    };
    LogCapture log;
    std::string path = outdir / "crafted.tar.gz";
    for (const auto &c : cases) {
        write_file(path, gzip_bytes(tar + c.tail));
        log.clear();
        EXPECT_EQ(cdr_archive_check(path.c_str(), digest, 2), c.result) << c.label;
        if (c.result != 0) {
            EXPECT_TRUE(log.contains("Couldn't read archive header: ")) << c.label << log.text();
        }
    }
}

// The whole rest of an entry's data, read in odd pieces; "<unreadable>" when it fails.
std::string entry_data(ArEntry *entry) {
    std::string data;
    char buf[1000];
    for (ssize_t n; (n = ar_entry_read(entry, buf, sizeof(buf))) != 0;) {
        if (n < 0)
            return "<unreadable>";
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// A gzip-compressed tar archive of one entry "big" of 200 kB whose compressed stream is cut
// in its middle: the header reads, the data does not.
std::string make_cut_archive(const TempDir &dir) {
    std::string in = dir / "cut/big";
    make_file(in, harness::incompressible(200000, 5), 0644, 1577836800);
    std::string whole = dir / "whole.tar.gz";
    EXPECT_EQ(compose_tar(const_cast<char *>((dir / "cut").c_str()), "", whole.c_str(), 0), 0);
    std::string gz = gzip_bytes(read_file(whole));
    std::string cut = dir / "cut.tar.gz";
    write_file(cut, gz.substr(0, gz.size() / 2));
    return cut;
}

TEST_F(ArchiveTest, ReadBackWalksEveryEntryInArchiveOrderWithItsHeaderAndData) {
    std::string day = make_cdr_day();
    std::string cdr = outdir / "01.tar.gz", zip = outdir / "minute.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(day.c_str()), cdr.c_str(), 0), 0);
    ASSERT_EQ(compress((day + "/00/202001010001.cdr").c_str(), zip.c_str(), 0), 0);

    struct Case {
        std::string archive;
        int formats;
        std::vector<std::string> names;  // below `day`, in archive order
    } cases[] = {
        {cdr, AR_READ_TAR, {"01/202001010100.cdr", "00/202001010001.cdr", "00/202001010000.cdr"}},
        {cdr, AR_READ_ANY, {"01/202001010100.cdr", "00/202001010001.cdr", "00/202001010000.cdr"}},
        {zip, AR_READ_ZIP, {"00/202001010001.cdr"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> seen;
        ArWalkEnd end;
        int rc = ar_walk(
            c.archive.c_str(), c.formats,
            [&](ArEntry *e) {
                std::string name = ar_entry_name(e);
                const std::string file = day + "/" + (c.names.size() == 1 ? c.names[0] : name.substr(3));
                struct stat st;
                EXPECT_EQ(stat(file.c_str(), &st), 0) << name;
                EXPECT_EQ(ar_entry_type(e), S_IFREG) << name;
                EXPECT_EQ(ar_entry_perm(e), st.st_mode & 07777) << name;
                EXPECT_EQ(ar_entry_size(e), st.st_size) << name;
                EXPECT_EQ(ar_entry_mtime(e), st.st_mtime) << name;
                EXPECT_EQ(entry_data(e), read_file(file)) << name;
                seen.push_back(c.names.size() == 1 ? c.names[0] : name.substr(3));
                return 0;
            },
            &end);
        EXPECT_EQ(rc, 0) << c.archive << " " << end.error;
        EXPECT_EQ(seen, c.names) << c.archive;
    }
    // A format left out is not read.
    EXPECT_EQ(ar_walk(zip.c_str(), AR_READ_TAR, [](ArEntry *) { return 0; }, nullptr), -1);
}

TEST_F(ArchiveTest, ReadBackEndsAtItsOwnEndOnlyAndSaysWhereItStopped) {
    std::string day = make_cdr_day();
    std::string cdr = outdir / "01.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(day.c_str()), cdr.c_str(), 0), 0);
    std::string cut = make_cut_archive(tmp);

    struct Case {
        const char *label;
        std::string archive;
        int stop_after;  // entries the callback takes before it ends the walk; -1 never
        int visits;
        ArWalkStep step;
    } cases[] = {
        {"missing archive", outdir / "missing", -1, 0, AR_WALK_OPEN},
        {"archive cut short", cut, -1, 1, AR_WALK_HEADER},
        {"callback ends it", cdr, 1, 1, AR_WALK_CALLBACK},
    };
    for (const Case &c : cases) {
        int visits = 0;
        ArWalkEnd end;
        int rc = ar_walk(
            c.archive.c_str(), AR_READ_ANY,
            [&](ArEntry *e) {
                entry_data(e);
                return ++visits == c.stop_after ? 1 : 0;
            },
            &end);
        EXPECT_EQ(rc, -1) << c.label;
        EXPECT_EQ(end.step, c.step) << c.label;
        EXPECT_EQ(visits, c.visits) << c.label;
        EXPECT_EQ(end.error.empty(), c.step == AR_WALK_CALLBACK) << c.label << ": " << end.error;
    }

    auto stopped_walk = [&] {
        terminate();
        int visits = 0;
        ArWalkEnd end;
        int rc = ar_walk(cdr.c_str(), AR_READ_ANY, [&](ArEntry *) { return ++visits, 0; }, &end);
        exit(rc == -1 && end.step == AR_WALK_STOPPED && visits == 0 ? 0 : 1);
    };
    EXPECT_EXIT(stopped_walk(), testing::ExitedWithCode(0), "");
}

TEST_F(ArchiveTest, EntryIsTheSameAsAFileOnlyWhenItHoldsExactlyItsBytes) {
    const std::string content = harness::incompressible(30000, 3);
    std::string src = tmp / "src/202001010000.cdr";
    make_file(src, content, 0644, 1577836800);
    std::string archive = outdir / "one.tar";
    ASSERT_EQ(compose_tar(const_cast<char *>((tmp / "src").c_str()), "", archive.c_str(), 0), 0);

    std::string other = content;
    other[29999] ^= 1;
    const std::string dir = tmp / "files";
    fs::create_directories(dir + "/directory");
    write_file(dir + "/same", content);
    write_file(dir + "/other", other);
    write_file(dir + "/shorter", content.substr(0, 29999));
    write_file(dir + "/longer", content + "x");
    fs::create_symlink(dir + "/same", dir + "/link");
    struct Case {
        const char *name;
        int result;
    } cases[] = {{"same", 1},    {"other", 0}, {"shorter", 0}, {"longer", 0},
                 {"missing", 0}, {"link", 0},  {"directory", 0}};
    for (const Case &c : cases) {
        int result = -2;
        ar_walk(
            archive.c_str(), AR_READ_TAR,
            [&](ArEntry *e) { return result = ar_entry_same_file(e, (dir + "/" + c.name).c_str()), 0; }, nullptr);
        EXPECT_EQ(result, c.result) << c.name;
    }

    // Data that cannot be read is no difference of the file: it is the archive's failure.
    std::string cut = make_cut_archive(tmp);
    write_file(dir + "/big", read_file(tmp / "cut/big"));
    int result = -2;
    std::string why;
    EXPECT_EQ(ar_walk(
                  cut.c_str(), AR_READ_TAR,
                  [&](ArEntry *e) {
                      result = ar_entry_same_file(e, (dir + "/big").c_str());
                      why = ar_entry_error(e);
                      return 0;
                  },
                  nullptr),
              -1);
    EXPECT_EQ(result, -1);
    EXPECT_NE(why, "");
}

TEST_F(ArchiveTest, EntryIsWrittenOutToANewTemporaryFileBesideItsTarget) {
    std::string day = make_cdr_day();
    std::string cdr = outdir / "01.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(day.c_str()), cdr.c_str(), 0), 0);
    const std::string restored = tmp / "restored";
    fs::create_directories(restored);
    const std::string target = restored + "/202001010001.cdr";
    write_file(target, "another version");

    std::vector<std::string> temps;
    LogCapture log;
    EXPECT_EQ(ar_walk(
                  cdr.c_str(), AR_READ_ANY,
                  [&](ArEntry *e) {
                      if (strcmp(ar_entry_name(e), "01/00/202001010001.cdr") != 0)
                          return 0;
                      std::string tmp_path;
                      EXPECT_EQ(ar_entry_write_temp(e, target, tmp_path), 0);
                      temps.push_back(tmp_path);
                      return 0;
                  },
                  nullptr),
              0);
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0].rfind(target + TEMP_MARK, 0), 0u) << temps[0];
    EXPECT_TRUE(temp_file_name(fs::path(temps[0]).filename().c_str()));
    EXPECT_EQ(read_file(temps[0]), read_file(day + "/00/202001010001.cdr"));
    struct stat st;
    ASSERT_EQ(lstat(temps[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);
    EXPECT_EQ(read_file(target), "another version") << "the target's name is left to the caller";
    EXPECT_EQ(log.text(), "");
    fs::remove(temps[0]);

    // Data that cannot be read, or a directory that is missing, leaves no temporary file.
    std::string cut = make_cut_archive(tmp);
    struct Case {
        const char *label;
        std::string archive;
        std::string target;
        const char *report;
    } cases[] = {
        {"data cut short", cut, restored + "/big", "Couldn't read archive entry '"},
        {"directory missing", cdr, restored + "/gone/202001010001.cdr", "Couldn't create temporary file '"},
    };
    for (const Case &c : cases) {
        log.clear();
        std::string tmp_path = "untouched";
        ar_walk(
            c.archive.c_str(), AR_READ_ANY,
            [&](ArEntry *e) { return ar_entry_write_temp(e, c.target, tmp_path) != 0 ? 1 : 0; }, nullptr);
        EXPECT_TRUE(log.contains(std::string(c.report) + c.target)) << c.label << log.text();
        std::set<std::string> left = dir_listing(restored);
        EXPECT_EQ(left, std::set<std::string>{"202001010001.cdr"}) << c.label;
    }
}

TEST_F(ArchiveTest, SingleFileArchivesAreComparedByTheirContent) {
    std::string dir = tmp / "pcap";
    const std::string content = harness::incompressible(50000, 4);
    make_file(dir + "/202001010000.pcap", content, 0644, 1577836800);
    make_file(dir + "/renamed.pcap", content, 0644, 1577836800);
    make_file(dir + "/grown.pcap", content + "more", 0644, 1577836800);
    make_file(dir + "/cut.pcap", content.substr(0, 40000), 0644, 1577836800);
    std::string other = content;
    other[100] ^= 1;
    make_file(dir + "/other.pcap", other, 0644, 1577836800);
    fs::create_symlink(dir + "/202001010000.pcap", dir + "/link.pcap");
    for (const char *name : {"202001010000", "grown"})
        ASSERT_EQ(compress((dir + "/" + name + ".pcap").c_str(), (dir + "/" + name + ".pcap.gz").c_str(), 0), 0);
    std::string raw = dir + "/202001010000.pcap", gz = raw + ".gz";

    EXPECT_TRUE(ar_is_copy_of(gz.c_str(), raw.c_str()));
    EXPECT_FALSE(ar_is_copy_of(gz.c_str(), (dir + "/renamed.pcap").c_str())) << "the entry has another name";
    EXPECT_FALSE(ar_is_copy_of(raw.c_str(), raw.c_str())) << "no archive";
    EXPECT_FALSE(ar_is_copy_of((dir + "/missing.gz").c_str(), raw.c_str()));
    make_file(dir + "/changed/202001010000.pcap", other, 0644, 1577836800);
    EXPECT_FALSE(ar_is_copy_of(gz.c_str(), (dir + "/changed/202001010000.pcap").c_str()));

    struct Case {
        const char *path;
        int zipped;
        const char *head;
        int head_zipped;
        bool extends;
    } cases[] = {
        {"202001010000.pcap", 0, "202001010000.pcap.gz", 1, true},
        {"202001010000.pcap.gz", 1, "202001010000.pcap", 0, true},
        {"grown.pcap", 0, "202001010000.pcap.gz", 1, true},
        {"grown.pcap.gz", 1, "202001010000.pcap.gz", 1, true},
        {"202001010000.pcap.gz", 1, "grown.pcap.gz", 1, false},
        {"cut.pcap", 0, "202001010000.pcap", 0, false},
        {"other.pcap", 0, "202001010000.pcap.gz", 1, false},
        {"202001010000.pcap", 0, "202001010000.pcap", 1, false},  // no archive
        {"link.pcap", 0, "202001010000.pcap", 0, false},
        {"missing.pcap", 0, "202001010000.pcap", 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ar_content_extends((dir + "/" + c.path).c_str(), c.zipped, (dir + "/" + c.head).c_str(),
                                     c.head_zipped),
                  c.extends)
            << c.path << " over " << c.head;

    unsigned char sum[Md5::SIZE];
    ASSERT_EQ(ar_content_md5(gz.c_str(), 1, sum), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sum), sizeof(sum)), harness::md5_of(content));
    ASSERT_EQ(ar_content_md5(raw.c_str(), 0, sum), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sum), sizeof(sum)), harness::md5_of(content));
    EXPECT_EQ(ar_content_md5(raw.c_str(), 1, sum), -1);
    EXPECT_EQ(ar_content_md5((dir + "/link.pcap").c_str(), 0, sum), -1);
}

TEST_F(ArchiveTest, EntryDigestsReachIntoTheSingleFileArchivesOfAPcapDay) {
    std::string day = make_pcap_day();
    std::string tar = outdir / "day.tar";
    ASSERT_EQ(compress_pcap_dir(const_cast<char *>(day.c_str()), tar.c_str(), 0), 0);
    std::vector<std::string> names;
    EXPECT_EQ(ar_walk(
                  tar.c_str(), AR_READ_TAR,
                  [&](ArEntry *e) {
                      std::string name = ar_entry_name(e);
                      names.push_back(name);
                      ArEntryDigest nested, plain;
                      EXPECT_EQ(ar_entry_digest(e, 1, &nested), 0) << name;
                      EXPECT_TRUE(nested.inner) << name;
                      const std::string minute = day + "/" + name.substr(9, name.size() - 12);
                      EXPECT_EQ(nested.first, harness::md5_of(read_file(minute))) << name;
                      EXPECT_EQ(ar_entry_digest(e, 0, &plain), 0) << name;
                      EXPECT_EQ(plain.data, harness::md5_of("")) << name << ": the nested read took all the data";
                      EXPECT_FALSE(plain.inner);
                      EXPECT_EQ(nested.data.size(), Md5::SIZE);
                      return 0;
                  },
                  nullptr),
              0);
    EXPECT_EQ(names, (std::vector<std::string>{"20200101/202001010001.pcap.gz", "20200101/202001010000.pcap.gz"}));

    // The digest of the whole entry is that of the single-file archive's bytes.
    std::string zip_bytes;
    ar_walk(
        tar.c_str(), AR_READ_TAR,
        [&](ArEntry *e) {
            zip_bytes = entry_data(e);
            return 1;
        },
        nullptr);
    ar_walk(
        tar.c_str(), AR_READ_TAR,
        [&](ArEntry *e) {
            ArEntryDigest d;
            EXPECT_EQ(ar_entry_digest(e, 1, &d), 0);
            EXPECT_EQ(d.data, harness::md5_of(zip_bytes));
            return 1;
        },
        nullptr);

    // A plain entry has no inner archive: its first digest stays empty.
    std::string cdr = outdir / "01.tar.gz";
    std::string cdr_day = make_cdr_day();
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(cdr_day.c_str()), cdr.c_str(), 0), 0);
    ar_walk(
        cdr.c_str(), AR_READ_ANY,
        [&](ArEntry *e) {
            ArEntryDigest d;
            EXPECT_EQ(ar_entry_digest(e, 1, &d), 0);
            EXPECT_FALSE(d.inner);
            EXPECT_EQ(d.data, harness::md5_of(read_file(cdr_day + "/" + std::string(ar_entry_name(e)).substr(3))));
            return 0;
        },
        nullptr);
}

// The builders' open point as any callable, for the test that sets it; unset when the guard goes.
class BeforeOpen {
public:
    explicit BeforeOpen(std::function<void(int dir, const char *name)> hook)
        : point_(TEST_POINT_BUILDER_OPEN,
                 [hook = std::move(hook)](const test_point_at &at) { hook(at.dir, at.name); }) {}

private:
    harness::AtPoint point_;
};

// The symbolic links below dir (dir itself when it is a file's path: its directory's) that point
// at target.
std::vector<std::string> links_to(const std::string &dir, const std::string &target) {
    std::string root = fs::is_directory(fs::symlink_status(dir)) ? dir : fs::path(dir).parent_path().string();
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_symlink() && fs::read_symlink(e.path()) == target)
            out.push_back(e.path().string());
    return out;
}

// The account that owns the input watches it and, as soon as a builder opens a file it chose,
// puts a link to a file of the same size that the account cannot read in that file's place:
// the build fails without reading it, and leaves nothing behind.
TEST_F(ArchiveTest, ChosenFileSwappedForALinkFailsTheBuildUnread) {
    TempDir secrets;
    for (size_t i = 0; i < 4; i++) {
        fs::remove_all(tmp / "cdr");
        fs::remove_all(tmp / "pcap");
        auto [b, in] = every_builder_with_input()[i];
        std::string secret;
        BeforeOpen hook([&](int dir, const char *name) {
            if (!secret.empty())
                return;
            struct stat st;
            ASSERT_EQ(fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW), 0) << name;
            std::string bytes;
            while (bytes.size() < static_cast<size_t>(st.st_size))
                bytes += "ROOT ONLY ";
            bytes.resize(static_cast<size_t>(st.st_size));
            secret = secrets / ("secret" + std::to_string(i));
            make_file(secret, bytes, 0600, 1577836800, 0, 0);
            ASSERT_EQ(unlinkat(dir, name, 0), 0);
            ASSERT_EQ(symlinkat(secret.c_str(), dir, name), 0);
        });
        LogCapture log;
        EXPECT_EQ(b.build(in, outdir / "archive", AR_OUT_DURABLE), -1) << b.label;
        ASSERT_FALSE(secret.empty()) << b.label;
        EXPECT_TRUE(dir_listing(outdir.path()).empty()) << b.label;
        std::vector<std::string> link = links_to(in, secret);
        ASSERT_EQ(link.size(), 1u) << b.label;
        EXPECT_TRUE(log.contains("[errno 40: Too many levels of symbolic links] Couldn't open file '" + link[0] +
                                 "' for reading!"))
            << b.label << log.text();
    }
}

// What a builder archives is the file it opened, header and data alike, also when another file
// took the chosen name after the walk saw it.
TEST_F(ArchiveTest, EntryHeaderIsMadeOfTheFileOpened) {
    const std::string content = harness::incompressible(777, 12);
    const time_t mtime = 1600000000;
    for (size_t i = 0; i < 4; i++) {
        fs::remove_all(tmp / "cdr");
        fs::remove_all(tmp / "pcap");
        auto [b, in] = every_builder_with_input()[i];
        std::string chosen;
        BeforeOpen hook([&](int dir, const char *name) {
            if (!chosen.empty())
                return;
            chosen = name;
            Fd fd(openat(dir, "replacement", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
            ASSERT_EQ(fchown(fd.get(), 1011, 1012), 0);
            struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(futimens(fd.get(), times), 0);
            ASSERT_EQ(renameat(dir, "replacement", dir, name), 0);
        });
        std::string out = outdir / "archive";
        ASSERT_EQ(b.build(in, out, AR_OUT_DURABLE), 0) << b.label;
        Archive a = read_archive(read_file(out));
        ASSERT_TRUE(a.ok) << b.label;
        auto e = std::find_if(a.entries.begin(), a.entries.end(), [&](const Entry &e) {
            return fs::path(e.name).filename() == chosen || fs::path(e.name).filename() == chosen + ".gz";
        });
        ASSERT_NE(e, a.entries.end()) << b.label << " " << chosen;
        std::vector<Entry> made = {*e};
        if (e->name.ends_with(".pcap.gz")) {  // a PCAP day: the minute is archived inside
            Archive inner = read_archive(e->data);
            ASSERT_EQ(inner.entries.size(), 1u) << b.label;
            EXPECT_EQ(inner.entries[0].name, chosen) << b.label;
            made.push_back(inner.entries[0]);
        } else {
            EXPECT_EQ(e->size, static_cast<int64_t>(content.size())) << b.label;
        }
        const Entry &file = made.back();
        EXPECT_TRUE(file.data == content) << b.label;
        EXPECT_EQ(file.size, static_cast<int64_t>(content.size())) << b.label;
        for (const Entry &m : made) {
            EXPECT_EQ(m.mode, S_IFREG | 0600) << b.label << " " << m.name;
            EXPECT_EQ(m.mtime, mtime) << b.label << " " << m.name;
            EXPECT_EQ(m.uid, 1011u) << b.label << " " << m.name;
            EXPECT_EQ(m.gid, 1012u) << b.label << " " << m.name;
        }
    }
}

// Links below the input, to files or to directories of minute files elsewhere, are neither
// archived nor followed; no builder ever chooses one.
TEST_F(ArchiveTest, LinksBelowTheInputAreNeverFollowed) {
    std::string cdr = make_cdr_day();  // holds a link to one of its own minute files
    std::string pcap = make_pcap_day();
    TempDir elsewhere;
    make_file(elsewhere / "03/202001010300.cdr", "not of this day", 0644, 1577847600);
    make_file(elsewhere / "05/202001010500.pcap", "not of this day", 0644, 1577854800);
    fs::create_directory_symlink(elsewhere / "03", cdr + "/03");
    fs::create_symlink(elsewhere / "03/202001010300.cdr", cdr + "/00/202001010059.cdr");
    fs::create_directory_symlink(elsewhere / "05", pcap + "/05");
    fs::create_symlink(elsewhere / "05/202001010500.pcap", pcap + "/202001010500.pcap");

    auto dirs = dir_builders();
    struct Case {
        Builder builder;
        std::string in;
        std::vector<std::string> names;
    } cases[] = {
        {dirs[0], cdr,
         {"01/notes.txt", "01/01/202001010100.cdrx", "01/01/202001010100.cdr.bak", "01/01/202001010100.cdr",
          "01/01/20200101010.cdr", "01/00/202001010001.cdr", "01/00/202001010000.cdr"}},
        {dirs[0], pcap,
         {"20200101/notes.txt", "20200101/202001010001.pcap", "20200101/202001010000.pcap.gz",
          "20200101/202001010000.pcap"}},
        {dirs[1], cdr, {"01/01/202001010100.cdr", "01/00/202001010001.cdr", "01/00/202001010000.cdr"}},
        {dirs[2], pcap, {"20200101/202001010001.pcap.gz", "20200101/202001010000.pcap.gz"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> not_regular;
        BeforeOpen hook([&](int dir, const char *name) {
            struct stat st;
            if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                not_regular.push_back(name);
        });
        std::string out = outdir / "archive";
        ASSERT_EQ(c.builder.build(c.in, out, AR_OUT_DURABLE), 0) << c.builder.label << " " << c.in;
        EXPECT_EQ(names(read_archive(read_file(out))), c.names) << c.builder.label << " " << c.in;
        EXPECT_TRUE(not_regular.empty()) << c.builder.label << " " << not_regular[0];
    }
}

// An archive lists the files of a tree in the program's walk order (fs.h), whatever bytes their
// names hold and however files and directories mix.
TEST_F(ArchiveTest, EntriesComeInTheOrderOfTheProgramsWalk) {
    std::string root = tmp / "tree";
    for (const char *rel : {"a", "B", "b", "a.b", "a-b", "ab", "a b", "0", "10", "9", "~", "\xc3\xa9t\xc3\xa9",
                            "\x7f", "A/y", "A/x", "aa/z/deep", "aa/0", "\xc3\xa9/1", "zz/0/0/0"})
        make_file(root + "/" + rel, rel, 0644, 1577836800);
    fs::create_directories(root + "/empty");
    fs::create_symlink(root + "/a", root + "/link");
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);

    std::vector<std::string> walked;
    {
        FsWalk walk(root.c_str());
        ASSERT_TRUE(walk.is_open());
        while (FTSENT *e = walk.next())
            if (e->fts_info == FTS_F)
                walked.push_back("tree/" + std::string(e->fts_path).substr(root.size() + 1));
    }
    ASSERT_EQ(walked.size(), 19u);
    std::string out = outdir / "tree.tar";
    ASSERT_EQ(compose_tar(const_cast<char *>(root.c_str()), "", out.c_str(), AR_OUT_DURABLE), 0);
    EXPECT_EQ(names(read_archive(read_file(out))), walked);
}

// The descriptor forms build from the directory they were given and write into the one they
// were given, even when the account that owns both moves them away and puts links to other
// directories in their places after they were opened.
// Entries of an earlier archive are carried into a day's new archive as they are, after the
// directory's files and under the names asked; an earlier archive that lacks one of them
// fails the build and leaves nothing behind.
TEST_F(ArchiveTest, EntriesOfAnEarlierArchiveAreCarriedAsTheyAre) {
    LogCapture log{DEBUG};
    std::string day = make_cdr_day();
    const std::string earlier = tmp / "earlier.tar.gz";
    harness::write_tar_gz(earlier, {{"01/07/202001010700.cdr", "behind a link\n"}, {"01/08/x.cdr", "not asked\n"}});
    Fd in(open(day.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), out(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    Fd old(open(earlier.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(old.get(), 0);
    ArCarry carry{old.get(), {{"01/07/202001010700.cdr", "01/07/kept-1/202001010700.cdr"}}};
    ASSERT_EQ(compress_cdr_dir_at(in.get(), out.get(), "new.tar.gz", AR_OUT_DURABLE, day.c_str(), &carry), 0)
        << log.text();
    Archive a = read_archive(read_file(tmp / "new.tar.gz"));
    ASSERT_EQ(a.entries.size(), 4u);
    EXPECT_EQ(a.entries.back().name, "01/07/kept-1/202001010700.cdr");
    EXPECT_EQ(a.entries.back().data, "behind a link\n");

    // An earlier archive that holds one name twice: each of its entries goes in under the
    // name asked for it, in archive order.
    const std::string twice = tmp / "twice.tar.gz";
    const std::string kept = "01/07/kept-1/202001010700.cdr", other = "01/07/kept-2/202001010700.cdr";
    harness::write_tar_gz(twice, {{kept, "first\n"}, {kept, "second\n"}});
    Fd old_twice(open(twice.c_str(), O_RDONLY | O_CLOEXEC));
    ArCarry both{old_twice.get(), {{kept, kept}, {kept, other}}};
    ASSERT_EQ(compress_cdr_dir_at(in.get(), out.get(), "both.tar.gz", AR_OUT_DURABLE, day.c_str(), &both), 0)
        << log.text();
    Archive b = read_archive(read_file(tmp / "both.tar.gz"));
    ASSERT_EQ(b.entries.size(), 5u);
    EXPECT_EQ(b.entries[3].name, kept);
    EXPECT_EQ(b.entries[3].data, "first\n");
    EXPECT_EQ(b.entries[4].name, other);
    EXPECT_EQ(b.entries[4].data, "second\n");

    carry.names.emplace("01/09/202001010900.cdr", "01/09/202001010900.cdr");
    const size_t files = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{});
    EXPECT_EQ(compress_cdr_dir_at(in.get(), out.get(), "other.tar.gz", AR_OUT_DURABLE, day.c_str(), &carry), -1);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), (long)files);
    EXPECT_TRUE(log.contains("Couldn't carry 2 entries of an earlier archive")) << log.text();
}

// A carried entry keeps the header the earlier archive gave it: mode, owner, group and time.
TEST_F(ArchiveTest, ACarriedEntryKeepsItsOwnerGroupAndMode) {
    LogCapture log{DEBUG};
    std::string day = make_cdr_day();
    const std::string earlier_day = tmp / "earlier/2020/01/01";
    make_file(earlier_day + "/07/202001010700.cdr", "behind a link\n", 0640, 1577862000, 1011, 1012);
    const std::string earlier = tmp / "earlier.tar.gz";
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(earlier_day.c_str()), earlier.c_str(), AR_OUT_DURABLE), 0)
        << log.text();
    const Entry held = read_archive(read_file(earlier)).entries.at(0);
    ASSERT_EQ(held.uid, 1011u);

    Fd in(open(day.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), out(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    Fd old(open(earlier.c_str(), O_RDONLY | O_CLOEXEC));
    ArCarry carry{old.get(), {{held.name, "01/07/kept-1/202001010700.cdr"}}};
    ASSERT_EQ(compress_cdr_dir_at(in.get(), out.get(), "new.tar.gz", AR_OUT_DURABLE, day.c_str(), &carry), 0)
        << log.text();
    Entry carried = read_archive(read_file(tmp / "new.tar.gz")).entries.back();
    EXPECT_EQ(carried.name, "01/07/kept-1/202001010700.cdr");
    carried.name = held.name;
    EXPECT_EQ(carried, held);
}

// A ZIP archive (libarchive's writer) of the given (name, content) files, in memory.
std::string zip_of(const std::vector<std::pair<std::string, std::string>> &files) {
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    struct archive *ar = archive_write_new();
    archive_write_set_format_zip(ar);
    archive_write_open_memory(ar, buf.data(), buf.size(), &used);
    for (const auto &[name, data] : files) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        EXPECT_EQ(archive_write_header(ar, e), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data(ar, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(ar), ARCHIVE_OK);
    archive_write_free(ar);
    return std::string(buf.data(), used);
}

// A directory builder's descriptor form with a manifest, for tables of cases.
using BuildManifest = std::function<int(int in_dir, int out_dir, const char *out_name, const char *label,
                                        const ArCarry *carry, ArManifest *manifest)>;

// What a builder records of each entry it packs is what the finished archive gives back for
// that entry (ar_manifest_fd, nested for the PCAP day archives): the digest of the content
// (a minute's own bytes also when it was compressed on the way in, whole or streamed; the file
// inside a single-file archive, but not inside one of two files), the file read and its state.
TEST_F(ArchiveTest, ABuildersManifestIsWhatItsArchiveReadsBackAs) {
    struct File {
        std::string rel;     // below the day directory
        std::string data;    // the file's bytes
        std::string content; // what the entry's digest is of
    };
    struct Case {
        const char *label;
        std::string day;
        std::vector<File> files; // in archive order; the day holds other files too, left out
        std::string suffix;      // added to a file's entry name
        int nested;
        std::string carried_data, carried_content; // an earlier archive's entry, carried in
        BuildManifest build;
    };
    const std::string big = harness::incompressible(1 << 20, 21) + std::string((8 << 20) - (1 << 20) + 4096, 'p');
    const std::string carried_zip = zip_of({{"202001010700.pcap", "behind a link\n"}});
    const std::string pair_zip = zip_of({{"202001010003.pcap", "one\n"}, {"202001010004.pcap", "two\n"}});
    const Case cases[] = {
        {"CDR day",
         tmp / "cdr/2020/01/01",
         {{"01/202001010100.cdr", harness::incompressible(20000, 1), ""},
          {"00/202001010001.cdr", "second minute\n", ""},
          {"00/202001010000.cdr", "first minute\n", ""}},
         "",
         0,
         "behind a link\n",
         "behind a link\n",
         [](int in, int out, const char *name, const char *label, const ArCarry *carry, ArManifest *m) {
             return compress_cdr_dir_at(in, out, name, AR_OUT_DESCRIPTOR, label, carry, m);
         }},
        {"raw PCAP day, a minute past the whole compression",
         tmp / "pcap/20200101",
         {{"202001010001.pcap", big, ""}, {"202001010000.pcap", "tiny capture", ""}},
         ".gz",
         1,
         carried_zip,
         "behind a link\n",
         [](int in, int out, const char *name, const char *label, const ArCarry *carry, ArManifest *m) {
             return compress_pcap_dir_at(in, out, name, AR_OUT_DESCRIPTOR, label, carry, m);
         }},
        {"compressed PCAP day",
         tmp / "pcapgz/20200101",
         {{"202001010003.pcap.gz", pair_zip, pair_zip},
          {"202001010002.pcap.gz", "no archive at all", "no archive at all"},
          {"202001010001.pcap.gz", zip_of({{"202001010001.pcap", "minute one\n"}}), "minute one\n"}},
         "",
         1,
         carried_zip,
         "behind a link\n",
         [](int in, int out, const char *name, const char *label, const ArCarry *carry, ArManifest *m) {
             return compose_tar_at(in, "%Y%m%d%H%M.pcap.gz", out, name, AR_OUT_DESCRIPTOR, label, carry, m);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log{DEBUG};
        for (const File &f : c.files)
            make_file(c.day + "/" + f.rel, f.data, 0644, 1577836800);
        make_file(c.day + "/notes.txt", "notes", 0644, 1577836800);
        const std::string day_name = fs::path(c.day).filename().string();
        const std::string carried_name = day_name + "/07/kept-1/202001010700" + (c.nested ? ".pcap.gz" : ".cdr");
        const std::string earlier = tmp / "earlier.tar";
        if (c.nested)
            harness::write_tar(earlier, {{"held", c.carried_data}});
        else
            harness::write_tar_gz(earlier, {{"held", c.carried_data}});
        Fd in(open(c.day.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), out(open(outdir.path().c_str(), O_RDONLY));
        Fd old(open(earlier.c_str(), O_RDONLY | O_CLOEXEC));
        ArCarry carry{old.get(), {{"held", carried_name}}};
        ArManifest manifest(1);
        manifest[0].name = "before";
        Fd fd(c.build(in.get(), out.get(), "day.tar", c.day.c_str(), &carry, &manifest));
        ASSERT_GE(fd.get(), 0) << log.text();

        ASSERT_EQ(manifest.size(), c.files.size() + 2);
        EXPECT_EQ(manifest[0].name, "before") << "appended to what the manifest held";
        for (size_t i = 0; i < c.files.size(); i++) {
            const File &f = c.files[i];
            const ArManifestEntry &e = manifest[i + 1];
            const std::string path = c.day + "/" + f.rel;
            EXPECT_EQ(e.name, day_name + "/" + f.rel + c.suffix);
            EXPECT_EQ(e.digest, harness::sha256_of(f.content.empty() ? f.data : f.content)) << e.name;
            EXPECT_EQ(e.source, path);
            EXPECT_TRUE(e.stated) << e.name;
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(e.size, st.st_size) << e.name;
            EXPECT_EQ(e.mtime, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) << e.name;
            EXPECT_EQ(e.ino, (long long)st.st_ino) << e.name;
            EXPECT_EQ(e.ctime, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec) << e.name;
        }
        const ArManifestEntry &carried = manifest.back();
        EXPECT_EQ(carried.name, carried_name);
        EXPECT_EQ(carried.digest, harness::sha256_of(c.carried_content));
        EXPECT_EQ(carried.source, "");
        EXPECT_FALSE(carried.stated);

        ArManifest back(1);
        back[0].name = "stale";
        ASSERT_EQ(ar_manifest_fd(fd.get(), c.nested, back), 0);
        ASSERT_EQ(back.size(), manifest.size() - 1);
        for (size_t i = 0; i < back.size(); i++) {
            EXPECT_EQ(back[i].name, manifest[i + 1].name);
            EXPECT_EQ(back[i].digest, manifest[i + 1].digest) << back[i].name;
            EXPECT_EQ(back[i].source, "");
            EXPECT_FALSE(back[i].stated);
        }
    }

    // A failed build leaves the manifest as it was.
    const std::string day = tmp / "cdr/2020/01/01";
    Fd in(open(day.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), out(open(outdir.path().c_str(), O_RDONLY));
    Fd none(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ArCarry missing{none.get(), {{"absent", "absent"}}};
    ArManifest manifest;
    EXPECT_EQ(compress_cdr_dir_at(in.get(), out.get(), "day.tar", AR_OUT_DESCRIPTOR, day.c_str(), &missing, &manifest),
              -1);
    EXPECT_TRUE(manifest.empty());
}

// A manifest is only read from an archive that reads to its own end.
TEST_F(ArchiveTest, AManifestNeedsTheWholeArchive) {
    Fd cut(open(make_cut_archive(tmp).c_str(), O_RDONLY | O_CLOEXEC)), empty(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ArManifest back;
    EXPECT_EQ(ar_manifest_fd(cut.get(), 0, back), -1);
    EXPECT_EQ(ar_manifest_fd(empty.get(), 1, back), -1);
}

// The builders' after-read point as any callable, for the test that sets it.
class AfterRead {
public:
    explicit AfterRead(std::function<void(int dir, const char *name)> hook)
        : point_(TEST_POINT_AFTER_READ,
                 [hook = std::move(hook)](const test_point_at &at) { hook(at.dir, at.name); }) {}

private:
    harness::AtPoint point_;
};

// A file that changes while a builder reads it, in size or only in its change time (its
// modification time set back as it was), is recorded as not stated; the others are, and the
// digest is still that of what the archive holds.
TEST_F(ArchiveTest, AFileThatChangesDuringItsReadIsRecordedAsNotStated) {
    const std::function<void(int dir, const char *name)> changes[] = {
        [](int dir, const char *name) {
            Fd fd(openat(dir, name, O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_EQ(write(fd.get(), "more", 4), 4);
        },
        [](int dir, const char *name) {
            struct stat was, now;
            ASSERT_EQ(fstatat(dir, name, &was, 0), 0);
            struct timespec times[2] = {was.st_atim, was.st_mtim};
            // The change time moves with the clock's coarse ticks: touched until it moved.
            do {
                ASSERT_EQ(utimensat(dir, name, times, 0), 0);
                ASSERT_EQ(fstatat(dir, name, &now, 0), 0);
            } while (now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec);
        },
    };
    struct Case {
        const char *label;
        int nested;
        BuildManifest build;
    } builders[] = {
        {"compress_cdr_dir_at", 0,
         [](int in, int out, const char *name, const char *label, const ArCarry *, ArManifest *m) {
             return compress_cdr_dir_at(in, out, name, AR_OUT_DESCRIPTOR, label, nullptr, m);
         }},
        {"compress_pcap_dir_at", 1,
         [](int in, int out, const char *name, const char *label, const ArCarry *, ArManifest *m) {
             return compress_pcap_dir_at(in, out, name, AR_OUT_DESCRIPTOR, label, nullptr, m);
         }},
        {"compose_tar_at", 1,
         [](int in, int out, const char *name, const char *label, const ArCarry *, ArManifest *m) {
             return compose_tar_at(in, "", out, name, AR_OUT_DESCRIPTOR, label, nullptr, m);
         }},
    };
    for (const Case &b : builders) {
        for (size_t k = 0; k < std::size(changes); k++) {
            SCOPED_TRACE(std::string(b.label) + " change " + std::to_string(k));
            fs::remove_all(tmp / "cdr");
            fs::remove_all(tmp / "pcap");
            const std::string day = b.nested ? make_pcap_day() : make_cdr_day();
            std::string changed;
            AfterRead hook([&](int dir, const char *name) {
                if (!changed.empty())
                    return;
                changed = name;
                changes[k](dir, name);
            });
            Fd in(open(day.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), out(open(outdir.path().c_str(), O_RDONLY));
            ArManifest manifest, back;
            Fd fd(b.build(in.get(), out.get(), "day.tar", day.c_str(), nullptr, &manifest));
            ASSERT_GE(fd.get(), 0);
            ASSERT_FALSE(changed.empty());
            ASSERT_EQ(ar_manifest_fd(fd.get(), b.nested, back), 0);
            ASSERT_EQ(back.size(), manifest.size());
            ASSERT_GE(manifest.size(), 2u);
            for (size_t i = 0; i < manifest.size(); i++) {
                const ArManifestEntry &e = manifest[i];
                EXPECT_EQ(e.stated, fs::path(e.source).filename() != changed) << e.source;
                EXPECT_EQ(e.digest, back[i].digest) << e.source;
            }
        }
    }
}

TEST_F(ArchiveTest, DescriptorFormsStayWithTheDirectoriesTheyWereGiven) {
    using BuildAt = std::function<int(int in_dir, int out_dir, const char *out_name, int temp, const char *label)>;
    struct Case {
        const char *label;
        std::string in;  // the input directory
        BuildAt build;
        std::vector<std::string> names;
        bool nested;  // each entry a single-file archive of the file
    };
    auto cases = [&] {
        std::string cdr = make_cdr_day(), pcap = make_pcap_day();
        return std::vector<Case>{
            {"compress_at", pcap,
             [](int in_dir, int out_dir, const char *out_name, int temp, const char *label) {
                 return compress_at(in_dir, "202001010001.pcap", out_dir, out_name, temp, label);
             },
             {"202001010001.pcap"},
             false},
            {"compose_tar_at", pcap,
             [](int in_dir, int out_dir, const char *out_name, int temp, const char *label) {
                 return compose_tar_at(in_dir, "%Y%m%d%H%M.pcap", out_dir, out_name, temp, label);
             },
             {"20200101/202001010001.pcap", "20200101/202001010000.pcap.gz", "20200101/202001010000.pcap"},
             false},
            {"compress_cdr_dir_at", cdr,
             [](int in_dir, int out_dir, const char *out_name, int temp, const char *label) {
                 return compress_cdr_dir_at(in_dir, out_dir, out_name, temp, label);
             },
             {"01/01/202001010100.cdr", "01/00/202001010001.cdr", "01/00/202001010000.cdr"},
             false},
            {"compress_pcap_dir_at", pcap,
             [](int in_dir, int out_dir, const char *out_name, int temp, const char *label) {
                 return compress_pcap_dir_at(in_dir, out_dir, out_name, temp, label);
             },
             {"20200101/202001010001.pcap.gz", "20200101/202001010000.pcap.gz"},
             true},
        };
    };
    for (size_t i = 0; i < 4; i++) {
        fs::remove_all(tmp / "cdr");
        fs::remove_all(tmp / "pcap");
        fs::remove_all(outdir / "day");
        fs::remove_all(outdir / "opened");
        const Case c = cases()[i];
        const std::string opened_in = c.in + ".opened", out = outdir / "day", opened_out = outdir / "opened";
        fs::create_directories(out);
        Fd in_dir(open(c.in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Fd out_dir(open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(in_dir.get(), 0);
        ASSERT_GE(out_dir.get(), 0);
        // Links to directories that hold minute files of the same names, and nothing.
        TempDir decoy, elsewhere;
        for (const auto &e : fs::recursive_directory_iterator(c.in))
            if (e.is_regular_file())
                write_file(decoy / fs::relative(e.path(), c.in).string(), "decoy");
        fs::rename(c.in, opened_in);
        fs::create_directory_symlink(decoy.path(), c.in);
        fs::rename(out, opened_out);
        fs::create_directory_symlink(elsewhere.path(), out);

        ASSERT_EQ(c.build(in_dir.get(), out_dir.get(), "archive", AR_OUT_DURABLE, c.in.c_str()), 0) << c.label;
        EXPECT_EQ(dir_listing(opened_out), std::set<std::string>{"archive"}) << c.label;
        EXPECT_TRUE(dir_listing(elsewhere.path()).empty()) << c.label;
        Archive a = read_archive(read_file(opened_out + "/archive"));
        ASSERT_TRUE(a.ok) << c.label;
        EXPECT_EQ(names(a), c.names) << c.label;
        for (const Entry &e : a.entries) {
            // The name below the input: without the label's last component, without ".gz" added.
            std::string rel = c.names.size() == 1 ? e.name : e.name.substr(e.name.find('/') + 1);
            if (c.nested) {
                Archive inner = read_archive(e.data);
                ASSERT_EQ(inner.entries.size(), 1u) << e.name;
                EXPECT_EQ(inner.entries[0].data, read_file(opened_in + "/" + rel.substr(0, rel.size() - 3))) << e.name;
            } else {
                EXPECT_EQ(e.data, read_file(opened_in + "/" + rel)) << c.label << " " << e.name;
            }
        }

        int fd = c.build(in_dir.get(), out_dir.get(), "handed", AR_OUT_DESCRIPTOR, c.in.c_str());
        ASSERT_GE(fd, 0) << c.label;
        close(fd);
        EXPECT_EQ(dir_listing(opened_out), std::set<std::string>{"archive"}) << c.label;
        EXPECT_TRUE(dir_listing(elsewhere.path()).empty()) << c.label;

        // The descriptors are still the caller's, open on the same directories.
        struct stat held, dir;
        for (auto [fd, path] : {std::pair{in_dir.get(), opened_in}, std::pair{out_dir.get(), opened_out}}) {
            ASSERT_EQ(fstat(fd, &held), 0) << c.label;
            ASSERT_EQ(stat(path.c_str(), &dir), 0);
            EXPECT_EQ(held.st_ino, dir.st_ino) << c.label << " " << path;
        }
        fs::remove(c.in);
        fs::remove(out);
    }
}

TEST_F(ArchiveTest, BadInputsFailWithoutOutput) {
    LogCapture log;
    std::string file = tmp / "file";
    write_file(file, "x");
    std::string missing = tmp / "missing";
    std::string out = outdir / "out";

    EXPECT_EQ(compress(tmp.path().c_str(), out.c_str(), 0), -1);
    EXPECT_TRUE(log.contains("'" + tmp.path() + "' is not a regular file!"));
    EXPECT_EQ(compress(missing.c_str(), out.c_str(), 1), -1);
    EXPECT_TRUE(log.contains("File '" + missing + "' does not exist!"));
    EXPECT_FALSE(log.contains("stat() failed"));
    // A file whose content differs in length from its stat would give an entry cut short
    // or padded with zeros.
    EXPECT_EQ(compress("/proc/version", out.c_str(), 0), -1);
    EXPECT_TRUE(log.contains("File '/proc/version' changed while it was archived"));
    for (const auto &b : dir_builders()) {
        log.clear();
        EXPECT_EQ(b.build(file, out, 0), -1) << b.label;
        EXPECT_TRUE(log.contains("'" + file + "' is not a directory!")) << b.label;
        EXPECT_EQ(b.build(missing, out, 1), -1) << b.label;
        EXPECT_TRUE(log.contains("Directory '" + missing + "' does not exist!")) << b.label;
    }
    EXPECT_TRUE(dir_listing(outdir.path()).empty());

    // Unreachable inputs: stat fails with EACCES for an ordinary user.
    std::string sub = tmp / "sub";
    fs::create_directories(sub);
    chmod(tmp.path().c_str(), 0700);
    chmod(outdir.path().c_str(), 0777);
    log.clear();
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                exit(2);
            bool failed = compress(file.c_str(), out.c_str(), 0) == -1;
            failed = failed && compress_cdr_dir(const_cast<char *>(sub.c_str()), out.c_str(), 0) == -1;
            exit(failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(log.contains("[errno 13: Permission denied] stat() failed on file '" + file + "'!")) << log.text();
    EXPECT_TRUE(log.contains("File '" + file + "' does not exist!"));
    EXPECT_TRUE(log.contains("[errno 13: Permission denied] stat() failed on path '" + sub + "'!"));
    EXPECT_TRUE(log.contains("Directory '" + sub + "' does not exist!"));
    EXPECT_TRUE(dir_listing(outdir.path()).empty());
}

TEST_F(ArchiveTest, OutputThatCannotBeWrittenFailsAndKeepsOldOutput) {
    auto cases = every_builder_with_input();
    LogCapture log;
    for (const auto &[b, in] : cases) {
        std::string nowhere = outdir / "missing/out";
        log.clear();
        EXPECT_EQ(b.build(in, nowhere, 0), -1) << b.label;
        EXPECT_TRUE(log.contains("[errno 2: No such file or directory] Couldn't create temporary archive file at '" +
                                 nowhere + "."))
            << b.label << log.text();

        // A non-empty directory at the output path cannot be replaced.
        std::string occupied = outdir / "occupied";
        write_file(occupied + "/keep", "keep");
        log.clear();
        EXPECT_EQ(b.build(in, occupied, 0), -1) << b.label;
        EXPECT_TRUE(log.contains("Couldn't rename temp archive '" + occupied + ".")) << log.text();
        EXPECT_EQ(dir_listing(outdir.path()), (std::set<std::string>{"occupied"})) << b.label;
        EXPECT_EQ(dir_listing(occupied), (std::set<std::string>{"keep"}));
    }
}

// Runs `body` in a child process limited to files of `limit` bytes, as a full disk would
// limit it; the child exits 0 when body returns true.
[[noreturn]] void run_limited(off_t limit, const std::function<bool()> &body) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
    setrlimit(RLIMIT_FSIZE, &rl);
    exit(body() ? 0 : 1);
}

void expect_in_limited_child(off_t limit, const std::function<bool()> &body) {
    EXPECT_EXIT(run_limited(limit, body), testing::ExitedWithCode(0), "");
}

TEST_F(ArchiveTest, WriteFailuresUpToTheLastByteLeaveNoArchive) {
    // Incompressible minute files, so that every archive grows past several write blocks.
    std::string cdr = tmp / "cdr/2020/01/01";
    std::string pcap = tmp / "pcap/20200101";
    make_file(cdr + "/00/202001010000.cdr", harness::incompressible(70000, 5), 0644, 1577836800);
    make_file(cdr + "/00/202001010001.cdr", harness::incompressible(50001, 6), 0644, 1577836860);
    make_file(pcap + "/202001010000.pcap", harness::incompressible(70000, 7), 0644, 1577836800);
    make_file(pcap + "/202001010001.pcap", harness::incompressible(50001, 8), 0644, 1577836860);
    std::string single = pcap + "/202001010000.pcap";
    // The CDR builder once more with its stream compressed as it is written.
    Builder streamed_cdr = {"compress_cdr_dir, streamed", [](const std::string &in, const std::string &out, int temp) {
                                cdr_set_gzip_whole_max(0);
                                int rc = compress_cdr_dir(const_cast<char *>(in.c_str()), out.c_str(), temp);
                                cdr_set_gzip_whole_max(CDR_GZIP_WHOLE_MAX);
                                return rc;
                            }};
    std::vector<std::pair<Builder, std::string>> cases = {{file_builder(), single},     {dir_builders()[0], pcap},
                                                          {dir_builders()[1], cdr},     {dir_builders()[2], pcap},
                                                          {streamed_cdr, cdr}};
    LogCapture log;
    for (const auto &[b, in] : cases) {
        std::string out = outdir / "archive";
        ASSERT_EQ(b.build(in, out, 0), 0) << b.label;
        off_t size = static_cast<off_t>(fs::file_size(out));
        write_file(out, "previous archive");
        // Cut off the last byte (the end of the archive, written as it is closed), or a
        // whole block and more.
        for (off_t limit : {size - 1, size - 10240 - 100, off_t{512}}) {
            log.clear();
            expect_in_limited_child(limit, [&] { return b.build(in, out, 0) == -1; });
            EXPECT_EQ(read_file(out), "previous archive") << b.label << " " << limit;
            EXPECT_EQ(dir_listing(outdir.path()), (std::set<std::string>{"archive"})) << b.label << " " << limit;
            // The last byte is written as the archive is closed.
            if (limit == size - 1) {
                EXPECT_TRUE(log.contains("Couldn't finish archive: File too large")) << b.label << log.text();
            }
            expect_in_limited_child(limit, [&] { return b.build(in, out, 1) == -1; });
            EXPECT_EQ(dir_listing(outdir.path()), (std::set<std::string>{"archive"})) << b.label << " " << limit;
        }
        fs::remove(out);
    }
}

TEST_F(ArchiveTest, UnreadableDirectoryInTheTreeFailsTheBuild) {
    std::string day = make_cdr_day();
    chmod(tmp.path().c_str(), 0755);
    for (const char *d : {"/cdr", "/cdr/2020", "/cdr/2020/01"})
        chmod((tmp.path() + d).c_str(), 0755);
    chmod(day.c_str(), 0755);
    chmod((day + "/00").c_str(), 0700);  // the ordinary user cannot list this hour
    chmod((day + "/01").c_str(), 0755);
    chmod(outdir.path().c_str(), 0777);
    std::string out = outdir / "01.tar.gz";
    LogCapture log;
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                exit(2);
            exit(compress_cdr_dir(const_cast<char *>(day.c_str()), out.c_str(), 0) == -1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(log.contains("[errno 13: Permission denied] Couldn't process all CDR files in directory '" + day +
                             "'!"))
        << log.text();
    EXPECT_TRUE(dir_listing(outdir.path()).empty());
}

TEST_F(ArchiveTest, StopRequestEndsEveryBuildWithoutTrace) {
    auto cases = every_builder_with_input();
    LogCapture log;
    std::string out = outdir / "archive";
    auto stopped_builds_fail = [&] {
        terminate();
        bool ok = true;
        for (const auto &[b, in] : cases)
            for (int temp : {0, 1})
                ok = ok && b.build(in, out, temp) == -1;
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(stopped_builds_fail(), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(dir_listing(outdir.path()).empty());
    EXPECT_EQ(log.text(), "");  // a stop is no failure
}

// Whatever an archive says it decompresses to, reading it costs no more than its bound, a fixed
// multiple of the bytes its file stores: the walk ends there (AR_WALK_BOUND), whether its
// entries are read, passed over unread, or are themselves compressed files. Within the bound
// the same kinds of archive read whole.
TEST_F(ArchiveTest, ReadingAnArchiveCostsNoMoreThanItsBound) {
    TempDir td;
    const std::string small_zip = td / "small.zip", big_zip = td / "big.zip";
    harness::write_zip(small_zip, "m.pcap", std::string(1 << 20, '\0'));
    harness::write_zip(big_zip, "m.pcap", std::string(64 << 20, '\0'));
    enum How { READ, PASS_OVER, NESTED };
    const struct {
        const char *what;
        std::function<void(const std::string &)> write;
        How how;
        bool within;
    } cases[] = {
        {"sparse entries of 256 MiB read", [](const std::string &p) {
             harness::write_sparse_tar_gz(p, {{"a.cdr", 256LL << 20}, {"b.cdr", 256LL << 20}, {"c.cdr", 256LL << 20}});
         }, READ, false},
        {"sparse entries of 1 MiB read", [](const std::string &p) {
             harness::write_sparse_tar_gz(p, {{"a.cdr", 1 << 20}, {"b.cdr", 1 << 20}});
         }, READ, true},
        {"entries of 32 MiB of zeros compressed twice, passed over", [](const std::string &p) {
             const std::string zeros(32 << 20, '\0');
             harness::write_tar_gz(p + ".once", {{"a.cdr", zeros}, {"b.cdr", zeros}, {"c.cdr", zeros}});
             const std::string once = read_file(p + ".once");
             gzFile twice = gzopen(p.c_str(), "wb9");
             ASSERT_NE(twice, nullptr);
             ASSERT_EQ(gzwrite(twice, once.data(), (unsigned)once.size()), (int)once.size());
             ASSERT_EQ(gzclose(twice), Z_OK);
         }, PASS_OVER, false},
        {"an entry of 1 MiB of zeros passed over", [](const std::string &p) {
             harness::write_tar_gz(p, {{"a.cdr", std::string(1 << 20, '\0')}, {"b.cdr", "records\n"}});
         }, PASS_OVER, true},
        {"a compressed minute of 64 MiB of zeros in a compressed day archive", [&](const std::string &p) {
             harness::write_tar_gz(p, {{"m.pcap.gz", read_file(big_zip)}});
         }, NESTED, false},
        {"a compressed minute of 1 MiB of zeros in a day archive", [&](const std::string &p) {
             harness::write_tar(p, {{"m.pcap.gz", read_file(small_zip)}});
         }, NESTED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = td / "archive";
        c.write(path);
        Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        ASSERT_LT(st.st_size, 1 << 20) << "stored small";
        ArWalkEnd end{};
        int rc;
        long long given = 0;
        if (c.how == NESTED) {
            ArManifest manifest;
            rc = ar_manifest_fd(fd.get(), 1, manifest, &end);
        } else {
            rc = ar_walk_fd(
                fd.get(), AR_READ_ANY,
                [&](ArEntry *entry) {
                    char buf[AR_CHUNK];
                    ssize_t n = 0;
                    while (c.how == READ && (n = ar_entry_read(entry, buf, sizeof(buf))) > 0)
                        given += n;
                    return n < 0 ? 1 : 0;
                },
                &end);
        }
        EXPECT_LE(given, ar_read_bound(st));
        if (c.within) {
            EXPECT_EQ(rc, 0) << end.error;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(end.step, AR_WALK_BOUND) << end.error;
        }
    }
    unsigned char sum[16];
    Fd zip(open(big_zip.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ar_content_md5_fd(zip.get(), 1, sum), 0) << "deflate alone never packs tighter than the bound";
}

// What an entry restores is written with its blocks of zeros as holes.
TEST_F(ArchiveTest, AnEntryIsWrittenOutWithItsZerosAsHoles) {
    TempDir td;
    const std::string archive = td / "day.tar.gz", out = td / "restored";
    const std::string content = std::string(4 << 20, '\0') + "records\n" + std::string(4 << 20, '\0');
    harness::write_tar_gz(archive, {{"a.cdr", content}});
    Fd out_fd(open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_EQ(ar_walk(archive.c_str(), AR_READ_ANY,
                      [&](ArEntry *entry) { return ar_entry_write_fd(entry, out_fd.get(), out.c_str()); }, nullptr),
              0);
    EXPECT_EQ(read_file(out), content);
    struct stat st;
    ASSERT_EQ(fstat(out_fd.get(), &st), 0);
    EXPECT_LT((long long)st.st_blocks * 512, 1LL << 20);
}

TEST(ArchiveDeath, EmptyPathsEndTheProcess) {
    log_init(INFO);
    char empty[] = "";
    char dir[] = "/tmp";
    EXPECT_EXIT(compress("", "/tmp/x", 0), testing::ExitedWithCode(1), "Assertion \\(!zstr\\(in\\)\\) failed!");
    EXPECT_EXIT(compress("/etc/hostname", nullptr, 0), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(out\\)\\) failed!");
    EXPECT_EXIT(compress_cdr_dir(empty, "/tmp/x", 0), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(in\\)\\) failed!");
    EXPECT_EXIT(compress_pcap_dir(nullptr, "/tmp/x", 0), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(in_dir\\)\\) failed!");
    EXPECT_EXIT(compose_tar(empty, "", "/tmp/x", 0), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(in_dir\\)\\) failed!");
    EXPECT_EXIT(compose_tar(dir, "", "", 0), testing::ExitedWithCode(1), "Assertion \\(!zstr\\(out\\)\\) failed!");

    // A name with a "/" would reach its file through whatever stands on the way.
    EXPECT_EXIT(compress_at(AT_FDCWD, "tmp/x", AT_FDCWD, "x.gz", 0, "/tmp/x"), testing::ExitedWithCode(1),
                "Assertion \\(entry_of_dir\\(in_name\\)\\) failed!");
    EXPECT_EXIT(compress_cdr_dir_at(AT_FDCWD, AT_FDCWD, "tmp/01.tar.gz", 0, "/tmp"), testing::ExitedWithCode(1),
                "Assertion \\(entry_of_dir\\(out_name\\)\\) failed!");
    EXPECT_EXIT(compress_pcap_dir_at(AT_FDCWD, AT_FDCWD, "x.tar", 0, ""), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(label\\)\\) failed!");
}

} // namespace
