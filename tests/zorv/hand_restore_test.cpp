// The archives as an operator restoring a day by hand meets them, read with the commands the
// operator's guide gives: tar unpacks a CDR day archive into DD/HH/YYYYMMDDHHMM.cdr; tar, then
// gunzip -r, a PCAP day archive into YYYYMMDD/YYYYMMDDHHMM.pcap; second versions of minutes
// come along in kept-<n>/ beside them. gunzip reads every single-file archive compress makes
// (a ZIP archive of one entry), the streamed form of a long file included.
#include "cdr_pcap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "daemon.h"
#include "fs_probe.h"
#include "harness.h"

namespace fs = std::filesystem;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

namespace {

struct Env : ::testing::Environment {
    void SetUp() override { daemon_init(); }
};
[[maybe_unused]] const auto *const env = ::testing::AddGlobalTestEnvironment(new Env);

// Runs a shell command line in dir; its exit status.
int run_in(const std::string &dir, const std::string &line) {
    return system(("cd '" + dir + "' && " + line + " >/dev/null 2>&1").c_str());
}

TEST(HandRestore, DayArchivesUnpackWithTheGuidesCommandsKeptVersionsIncluded) {
    TempDir tmp;
    const std::string cdr_day = tmp / "cdr/2024/01/05", pcap_day = tmp / "pcap/20240105";
    // Path below the day directory -> content; a second version of a minute in kept-1/.
    const std::pair<std::string, std::string> cdr[] = {
        {"01/202401050101.cdr", "minute as it is\n"},
        {"01/kept-1/202401050101.cdr", "minute as it was archived\n"},
        {"23/202401052359.cdr", harness::incompressible(5000, 1)},
    };
    const std::pair<std::string, std::string> pcap[] = {
        {"202401050101.pcap", harness::incompressible(3000, 2)},
        {"kept-1/202401050101.pcap", harness::incompressible(2000, 3)},
        {"202401052359.pcap", std::string(70000, 'p')},
    };
    for (const auto &[rel, content] : cdr)
        write_file(cdr_day + "/" + rel, content);
    for (const auto &[rel, content] : pcap)
        write_file(pcap_day + "/" + rel, content);
    const std::string got = tmp / "got";
    fs::create_directories(got);
    ASSERT_EQ(compress_cdr_dir(const_cast<char *>(cdr_day.c_str()), (got + "/05.tar.gz").c_str(), 0), 0);
    ASSERT_EQ(compress_pcap_dir(const_cast<char *>(pcap_day.c_str()), (got + "/20240105.tar").c_str(), 0), 0);

    ASSERT_EQ(run_in(got, "mkdir restore && tar -xzf 05.tar.gz -C restore"), 0);
    ASSERT_EQ(run_in(got, "tar -xf 20240105.tar -C restore"), 0);
    for (const auto &[rel, content] : pcap)
        EXPECT_TRUE(fs::is_regular_file(got + "/restore/20240105/" + rel + ".gz")) << rel;
    ASSERT_EQ(run_in(got, "gunzip -r restore/20240105"), 0);

    for (const auto &[rel, content] : cdr)
        EXPECT_TRUE(read_file(got + "/restore/05/" + rel) == content) << rel;
    for (const auto &[rel, content] : pcap)
        EXPECT_TRUE(read_file(got + "/restore/20240105/" + rel) == content) << rel;
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(got + "/restore"))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, std::size(cdr) + std::size(pcap));
}

TEST(HandRestore, GunzipReadsEverySingleFileArchive) {
    struct Case {
        const char *label;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"small", "one minute of packets\n"},
        {"incompressible", harness::incompressible(70000, 4)},
        // Beyond what is deflated in one piece: written as it is deflated, sizes after the data.
        {"streamed", harness::incompressible(1 << 20, 5) + std::string(8 << 20, 'p')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        write_file(tmp / "202401050101.pcap", c.content);
        ASSERT_EQ(compress((tmp / "202401050101.pcap").c_str(), (tmp / "202401050101.pcap.gz").c_str(), 0), 0);
        fs::remove(tmp / "202401050101.pcap");
        EXPECT_EQ(run_in(tmp.path(), "gunzip -t 202401050101.pcap.gz"), 0);
        ASSERT_EQ(run_in(tmp.path(), "gunzip 202401050101.pcap.gz"), 0);
        EXPECT_TRUE(read_file(tmp / "202401050101.pcap") == c.content);
        EXPECT_FALSE(fs::exists(tmp / "202401050101.pcap.gz"));
    }
}

} // namespace
