// A day archive against the day's files: when it holds the day, and a restore that keeps every
// version, never replacing a file that appeared meanwhile.
#include "day_archive.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "data_tree.h"
#include "fs_probe.h"
#include "harness.h"
#include "local_db.h"
#include "test_points.h"
#include "transfer_setup.h"

namespace fs = std::filesystem;
using harness::TempDir;
using harness::utc;
using harness::write_file;

namespace {

struct Env : ::testing::Environment {
    void SetUp() override { harness::service_process_init(); }
};
[[maybe_unused]] const auto *const env = ::testing::AddGlobalTestEnvironment(new Env);

const time_t day = utc(2024, 1, 5);
const time_t ten = utc(2024, 1, 5, 10);

/* A copy of the CDR day archive of `day` holding the minutes 10:00 to 10:03, moved out of the
 * tree as a downloaded copy is; the day directory is gone afterwards. */
std::string archived_copy(const TempDir &td, const harness::DataTree &data) {
    data.cdr_minutes(ten, ten + 4 * 60);
    const std::string copy = td / "copy.tar.gz";
    fs::rename(data.compress_cdr_day(day), copy);
    return copy;
}

TEST(DayArchive, HoldsTheDayOnlyWhenEveryLocalFileIsInItAsItIs) {
    const struct {
        const char *what;
        std::vector<int> local;  /* minutes after 10:00 written locally as archived */
        int changed;             /* one of them written with other content, or -1 */
        bool holds;
        size_t beyond;
    } cases[] = {
        {"every minute as archived", {0, 1, 2, 3}, -1, true, 0},
        {"a minute gone locally is held beyond the local files", {0, 1, 3}, -1, true, 1},
        {"a minute the archive lacks", {0, 1, 2, 3, 5}, -1, false, 0},
        {"a minute changed since", {0, 1, 2, 3}, 2, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir td;
        harness::DataTree data(td / "cdr", td / "pcap");
        const std::string copy = archived_copy(td, data);
        std::vector<ArchivedFile> files;
        for (int m : c.local) {
            const time_t t = ten + m * 60;
            ArchivedFile f;
            f.path = m == c.changed ? harness::cdr_minute_path(data.cdr_dir(), t) : data.cdr_minute(t);
            if (m == c.changed)
                write_file(f.path, "another version\n");
            files.push_back(f);
        }
        SwitchTree tree(data.cdr_dir(), "cdr", "sw");
        Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<ArchivedFile> beyond;
        const std::string month = data.cdr_dir() + "/2024/01";
        EXPECT_EQ(archive_holds_day(tree, fd.get(), copy, DATA_CDR, month, cdr_day_archive_path(data.cdr_dir(), day),
                                    files, beyond),
                  c.holds);
        EXPECT_EQ(beyond.size(), c.beyond);
    }
}

TEST(DayArchive, ACompressedMinuteFileWithASecondEntryHoldsNoContent) {
    // A compressed PCAP minute file holds the minute only when that is its one entry: one with
    // a second entry, in the remote archive or on the local disk, never stands for the minute.
    const time_t t = ten;
    const std::string content = harness::pcap_minute_content(t);
    const struct {
        const char *what;
        bool archived_two, local_two;
    } cases[] = {
        {"each holding the minute alone", false, false},
        {"an archived file with a second entry", true, false},
        {"a local file with a second entry", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir td;
        harness::DataTree data(td / "cdr", td / "pcap");
        const std::string raw = harness::pcap_minute_path(data.pcap_dir(), t), name = fs::path(raw).filename();
        const std::string entry = fs::relative(raw, data.pcap_dir()).string() + ".gz";
        std::vector<std::pair<std::string, std::string>> archived = {{name, content}}, local = archived;
        if (c.archived_two)
            archived.push_back({"more", "more data\n"});
        if (c.local_two)
            local.push_back({"more", "more data\n"});
        const std::string zipped = td / "zipped";
        harness::write_zip(zipped, archived);
        const std::string copy = td / "copy.tar";
        harness::write_tar(copy, {{entry, harness::read_file(zipped)}});
        // The local minute compressed apart from the archive's copy, or raw.
        ArchivedFile f;
        f.path = c.archived_two ? raw : raw + ".gz";
        if (c.archived_two)
            write_file(f.path, content);
        else
            harness::write_zip(f.path, local);
        SwitchTree tree(data.pcap_dir(), "pcap", "sw");
        Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<ArchivedFile> beyond;
        EXPECT_EQ(archive_holds_day(tree, fd.get(), copy, DATA_PCAP, data.pcap_dir(), "", {f}, beyond),
                  !c.archived_two && !c.local_two);
    }
}

/* The inode whose reads are counted (0: none), and the bytes read from it. Past 64 MiB a read
 * of it fails: a read that would go on for hours ends there. */
std::atomic<ino_t> counted_ino{0};
std::atomic<long long> counted_bytes{0};

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    struct stat st;
    if (counted_ino.load() == 0 || fstat(fd, &st) != 0 || st.st_ino != counted_ino.load())
        return real(fd, buf, n);
    if (counted_bytes.load() > (64LL << 20)) {
        errno = EIO;
        return -1;
    }
    ssize_t got = real(fd, buf, n);
    if (got > 0)
        counted_bytes += got;
    return got;
}

namespace {

TEST(DayArchive, AMinuteFileLeftAloneIsNeverReadByTheComparison) {
    const struct {
        const char *what;
        off_t holes;        /* the file truncated to this size, or */
        size_t written;     /* this many bytes written */
        long long bound;    /* the bound of a minute file's size */
    } cases[] = {
        {"a terabyte of holes", 1LL << 40, 0, MINUTE_SIZE_MAX},
        {"a minute longer than the bound", 0, 2 << 20, 1 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        harness::MinuteSizeBound bound(c.bound);
        TempDir td;
        harness::DataTree data(td / "cdr", td / "pcap");
        const std::string copy = archived_copy(td, data);
        std::vector<ArchivedFile> files(2);
        files[0].path = data.cdr_minute(ten);
        files[1].path = harness::cdr_minute_path(data.cdr_dir(), ten + 5 * 60);
        write_file(files[1].path, harness::incompressible(c.written));
        if (c.holes > 0) {
            ASSERT_EQ(truncate(files[1].path.c_str(), c.holes), 0);
        }
        struct stat st;
        ASSERT_EQ(stat(files[1].path.c_str(), &st), 0);
        SwitchTree tree(data.cdr_dir(), "cdr", "sw");
        Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<ArchivedFile> beyond;
        counted_bytes = 0;
        counted_ino = st.st_ino;
        const bool holds = archive_holds_day(tree, fd.get(), copy, DATA_CDR, data.cdr_dir() + "/2024/01",
                                             cdr_day_archive_path(data.cdr_dir(), day), files, beyond);
        counted_ino = 0;
        EXPECT_EQ(counted_bytes.load(), 0);
        EXPECT_TRUE(holds);
        EXPECT_EQ(beyond.size(), 3u);
    }
}

TEST(DayArchive, NoEntryIsReadPastTheBoundNorWrittenIntoTheDay) {
    harness::MinuteSizeBound bound(1 << 20);
    TempDir td;
    harness::DataTree data(td / "cdr", td / "pcap");

    /* A compressed minute that decompresses far beyond the bound: its data ends at the bound. */
    const std::string zip = td / "bomb.pcap.gz";
    harness::write_zip(zip, "bomb.pcap", std::string(16 << 20, '\0'));
    Fd zfd(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    long long given = 0;
    ssize_t last = 0;
    ar_walk_fd(
        zfd.get(), AR_READ_ANY,
        [&](ArEntry *entry) {
            char buf[AR_CHUNK];
            while ((last = ar_entry_read(entry, buf, sizeof(buf))) > 0)
                given += last;
            return 1;
        },
        nullptr);
    EXPECT_EQ(last, -1);
    EXPECT_LE(given, 1 << 20);
    unsigned char sum[16];
    EXPECT_EQ(ar_content_md5_fd(zfd.get(), 1, sum), -1);

    /* A local CDR day archive holding such a minute: nothing of it comes into the day, and the
     * archive stays for the day's compression to fail on, losing nothing. */
    const std::string archive = cdr_day_archive_path(data.cdr_dir(), day);
    harness::write_tar_gz(archive, {{"05/10/202401051000.cdr", std::string((1 << 20) + 1, 'x')},
                                    {"05/10/202401051001.cdr", harness::cdr_minute_content(ten + 60)}});
    const std::string kept = harness::read_file(archive);
    data.cdr_minute(ten + 120);
    const std::string day_dir = harness::cdr_day_dir(data.cdr_dir(), day);
    const std::vector<std::string> before = harness::files_below(day_dir);
    SwitchTree tree(data.cdr_dir(), "cdr", "sw");
    std::string why;
    EXPECT_EQ(keep_archived_minutes(tree, archive, day_dir, why), -1);
    EXPECT_EQ(harness::files_below(day_dir), before);
    EXPECT_EQ(harness::read_file(archive), kept);
}

/* The archive that sends a day comes with what it holds: the builder's record of what it packed,
 * or, for a compressed CDR day sent as it is, its entries read from the descriptor handed out,
 * which is left at its start. */
TEST(DayArchive, TheArchiveThatSendsADayComesWithItsManifest) {
    const struct {
        const char *what;
        DataType type;
        bool compressed;
    } cases[] = {
        {"CDR day packed", DATA_CDR, false},
        {"CDR day archive sent as it is", DATA_CDR, true},
        {"raw PCAP minutes compressed on the way in", DATA_PCAP, false},
        {"compressed PCAP minutes put together", DATA_PCAP, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir td;
        harness::DataTree data(td / "cdr", td / "pcap");
        std::vector<std::string> sources; /* in archive order */
        std::vector<std::string> contents;
        for (int m = 2; m >= 0; m--) {
            const time_t t = ten + m * 60;
            if (c.type == DATA_CDR) {
                sources.push_back(data.cdr_minute(t));
                contents.push_back(harness::cdr_minute_content(t));
            } else {
                data.pcap_minute(t);
                sources.push_back(c.compressed ? data.compress_pcap_minute(t) : harness::pcap_minute_path(data.pcap_dir(), t));
                contents.push_back(harness::pcap_minute_content(t));
            }
        }
        if (c.type == DATA_CDR && c.compressed)
            sources.assign(3, data.compress_cdr_day(day));

        SwitchTree tree(c.type == DATA_CDR ? data.cdr_dir() : data.pcap_dir(), data_types[c.type], "sw");
        std::string label;
        ArManifest manifest;
        Fd fd(open_day_archive(tree, c.type, day, c.compressed, "", "send.tmp", Carried{}, -1, label, &manifest));
        ASSERT_GE(fd.get(), 0);
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
        ArManifest back;
        ASSERT_EQ(ar_manifest_fd(fd.get(), c.type == DATA_PCAP, back), 0);
        ASSERT_EQ(manifest.size(), 3u);
        ASSERT_EQ(back.size(), 3u);
        for (size_t i = 0; i < manifest.size(); i++) {
            const ArManifestEntry &e = manifest[i];
            EXPECT_EQ(e.name, back[i].name);
            EXPECT_EQ(e.digest, back[i].digest) << e.name;
            EXPECT_EQ(e.digest, harness::sha256_of(contents[i])) << e.name;
            EXPECT_EQ(e.source, sources[i]) << e.name;
            EXPECT_TRUE(e.stated) << e.name;
            struct stat st;
            ASSERT_EQ(stat(sources[i].c_str(), &st), 0);
            EXPECT_EQ(e.ino, (long long)st.st_ino) << e.name;
            EXPECT_EQ(e.size, st.st_size) << e.name;
        }
    }
}

/* An entry of a remote day archive that is no minute file of the layout in its place (the
 * account renamed a kept directory, or put another file in the day) is carried into the new
 * archive as it is: under its own name, unless a local file that packing the day takes under
 * that name, or another carried entry, holds it, then under a kept name; a local file packed
 * under that name with the same bytes holds it, and it is not carried. The day's minutes are
 * restored as ever. */
TEST(DayArchive, ARestoreCarriesWhatIsNoMinuteFileOfTheLayout) {
    const std::string aside = "20240105/kept-1.aside/202401051200.pcap.gz";
    const struct {
        const char *what;
        DataType type;
        std::vector<std::string> entries; /* names of foreign entries, each with its own content */
        std::string local;                /* a local file at the first one's name: "" none, "=" the same bytes */
        std::vector<std::string> carried; /* the names they are carried under */
    } cases[] = {
        {"a renamed kept directory", DATA_PCAP, {aside}, "", {aside}},
        {"a renamed kept directory, a local version there", DATA_PCAP, {aside}, "other\n",
         {"20240105/kept-1.aside/kept-1/202401051200.pcap.gz"}},
        {"a renamed kept directory, the same file there", DATA_PCAP, {aside}, "=", {}},
        {"one name twice", DATA_PCAP, {aside, aside}, "", {aside, "20240105/kept-1.aside/kept-1/202401051200.pcap.gz"}},
        {"a PCAP day's other file", DATA_PCAP, {"20240105/notes.txt"}, "", {"20240105/notes.txt"}},
        {"a PCAP day's other file, a local one that is not packed", DATA_PCAP, {"20240105/notes.txt"}, "=",
         {"20240105/notes.txt"}},
        {"a CDR day's other file", DATA_CDR, {"05/notes.txt"}, "", {"05/notes.txt"}},
        {"a CDR day's other file, a local one that is not packed", DATA_CDR, {"05/notes.txt"}, "other\n",
         {"05/notes.txt"}},
        {"a CDR day's other file twice", DATA_CDR, {"05/notes.txt", "05/notes.txt"}, "",
         {"05/notes.txt", "05/kept-1/notes.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir td;
        harness::DataTree data(td / "cdr", td / "pcap");
        const bool cdr = c.type == DATA_CDR;
        const std::string base = cdr ? data.cdr_dir() + "/2024/01" : data.pcap_dir();
        std::vector<std::pair<std::string, std::string>> entries;
        std::string minute; /* the day's minute file that comes back */
        if (cdr) {
            minute = harness::cdr_minute_path(data.cdr_dir(), ten);
            entries.push_back({"05/10/202401051000.cdr", harness::cdr_minute_content(ten)});
        } else {
            minute = harness::pcap_minute_gz_path(data.pcap_dir(), ten);
            harness::write_zip(td / "minute.zip", "202401051000.pcap", harness::pcap_minute_content(ten));
            entries.push_back({"20240105/202401051000.pcap.gz", harness::read_file(td / "minute.zip")});
        }
        for (size_t i = 0; i < c.entries.size(); i++)
            entries.push_back({c.entries[i], "foreign " + std::to_string(i) + "\n"});
        const std::string copy = td / "copy.tar";
        if (cdr)
            harness::write_tar_gz(copy, entries);
        else
            harness::write_tar(copy, entries);
        if (!c.local.empty())
            write_file(base + "/" + c.entries[0], c.local == "=" ? entries[1].second : c.local);

        SwitchTree tree(cdr ? data.cdr_dir() : data.pcap_dir(), data_types[c.type], "sw");
        Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        Carried carried;
        std::string why;
        const int rc = cdr ? restore_cdr_minutes(tree, fd.get(), copy, harness::cdr_day_dir(data.cdr_dir(), day), why,
                                                 false, &carried)
                           : restore_pcap_minutes(tree, fd.get(), copy, &carried);
        ASSERT_EQ(rc, 0) << why;
        std::vector<std::string> names;
        for (const auto &[name, e] : carried) {
            EXPECT_EQ(e.path, base + "/" + e.name);
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.carried);
        EXPECT_EQ(harness::read_file(minute), entries[0].second);
    }

    /* Without carried, such an entry still fails the restore. */
    TempDir td;
    harness::DataTree data(td / "cdr", td / "pcap");
    const std::string copy = td / "copy.tar";
    harness::write_tar(copy, {{aside, "foreign\n"}});
    SwitchTree tree(data.pcap_dir(), "pcap", "sw");
    Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(restore_pcap_minutes(tree, fd.get(), copy), -1);
}

/* A kept directory the account replaced by a link is passed over, as a put-back passes it: the
 * archived version goes to the next free kept path (or is found held beyond the link), nothing
 * is carried, and nothing is written through the link. */
TEST(DayArchive, ARestorePassesOverAKeptDirectoryReplacedByALink) {
    const struct {
        const char *what;
        bool local;         /* another version of the minute stands at its own path */
        bool held_beyond;   /* kept-2 holds the archived version already */
        std::string placed; /* where the archived version is then: "" its own path, else kept-<n> */
    } cases[] = {
        {"another version at its own path", true, false, "kept-2"},
        {"its own path free", false, false, ""},
        {"held beyond the link already", true, true, "kept-2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir td;
        harness::DataTree data(td / "cdr", td / "pcap");
        const std::string copy = archived_copy(td, data);
        const std::string minute = harness::cdr_minute_path(data.cdr_dir(), ten + 60);
        const std::string archived = harness::cdr_minute_content(ten + 60);
        if (c.local)
            write_file(minute, "local version\n");
        else
            fs::create_directories(fs::path(minute).parent_path());
        const std::string kept1 = fs::path(kept_path(minute, 1)).parent_path(), elsewhere = td / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, kept1);
        if (c.held_beyond)
            write_file(kept_path(minute, 2), archived);

        SwitchTree tree(data.cdr_dir(), "cdr", "sw");
        Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        Carried carried;
        std::string why;
        EXPECT_EQ(restore_cdr_minutes(tree, fd.get(), copy, harness::cdr_day_dir(data.cdr_dir(), day), why, false,
                                      &carried),
                  0)
            << why;
        EXPECT_TRUE(carried.empty());
        const std::string placed = c.placed.empty() ? minute : kept_path(minute, 2);
        EXPECT_EQ(harness::read_file(placed), archived);
        if (c.local) {
            EXPECT_EQ(harness::read_file(minute), "local version\n");
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::is_symlink(kept1));
    }

    /* A version the archive holds under that kept name itself goes beyond the link too. */
    TempDir td;
    harness::DataTree data(td / "cdr", td / "pcap");
    const std::string minute = harness::cdr_minute_path(data.cdr_dir(), ten);
    write_file(minute, "local version\n");
    const std::string copy = td / "copy.tar.gz", elsewhere = td / "elsewhere";
    harness::write_tar_gz(copy, {{"05/10/202401051000.cdr", "local version\n"},
                                 {"05/10/kept-1/202401051000.cdr", "archived version\n"}});
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, fs::path(kept_path(minute, 1)).parent_path());
    SwitchTree tree(data.cdr_dir(), "cdr", "sw");
    Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    Carried carried;
    std::string why;
    EXPECT_EQ(
        restore_cdr_minutes(tree, fd.get(), copy, harness::cdr_day_dir(data.cdr_dir(), day), why, false, &carried), 0)
        << why;
    EXPECT_TRUE(carried.empty());
    EXPECT_EQ(harness::read_file(kept_path(minute, 2)), "archived version\n");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

/* Writes `appearing` once at `to` when it is appearing_path (emptied then): the switch writing
 * it just before the restore renames into it. */
void write_appearing(std::string &appearing_path, const std::string &appearing, const char *to) {
    if (to != appearing_path)
        return;
    write_file(to, appearing);
    appearing_path.clear();
}

TEST(DayArchive, ARestoreKeepsEveryVersionAndNeverReplacesAFileThatAppeared) {
    const struct {
        const char *what;
        std::string local;   /* the minute 10:01 in the day before the restore: "" none, "=" as archived */
        std::string appears; /* written at the minute's path just before it is renamed, or "" */
        bool archived_kept;  /* the archived version goes to kept-1 */
    } cases[] = {
        {"a missing minute comes back", "", "", false},
        {"the same minute stays", "=", "", false},
        {"another version stays beside the archived one", "local version\n", "", true},
        {"a minute written meanwhile stays", "", "written meanwhile\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir td;
        harness::DataTree data(td / "cdr", td / "pcap");
        const std::string copy = archived_copy(td, data);
        const std::string minute = harness::cdr_minute_path(data.cdr_dir(), ten + 60);
        const std::string archived = harness::cdr_minute_content(ten + 60);
        if (!c.local.empty())
            write_file(minute, c.local == "=" ? archived : c.local);
        const std::string theirs = c.local.empty() ? c.appears : c.local; /* when the archived one is kept */

        SwitchTree tree(data.cdr_dir(), "cdr", "sw");
        Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        std::string why;
        std::string appearing_path = c.appears.empty() ? "" : minute;
        const std::string appearing = c.appears;
        {
            harness::AtPoint point(TEST_POINT_BEFORE_RENAME, [&](const test_point_at &at) {
                write_appearing(appearing_path, appearing, at.path);
            });
            EXPECT_EQ(restore_cdr_minutes(tree, fd.get(), copy, harness::cdr_day_dir(data.cdr_dir(), day), why), 0)
                << why;
        }
        EXPECT_TRUE(appearing_path.empty()) << "the switch never wrote";

        const std::string kept = kept_path(minute, 1);
        EXPECT_EQ(harness::read_file(minute), c.archived_kept ? theirs : archived);
        EXPECT_EQ(fs::exists(kept), c.archived_kept);
        if (c.archived_kept) {
            EXPECT_EQ(harness::read_file(kept), archived);
        }
        EXPECT_EQ(harness::read_file(harness::cdr_minute_path(data.cdr_dir(), ten + 3 * 60)),
                  harness::cdr_minute_content(ten + 3 * 60));
    }
}

} // namespace
