// The generated data trees that the service tests stand on: the layouts land where the
// softswitches and the service put them, and the compressed forms are what the service's own
// archive code reads back.
#include "data_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdr_pcap.h"
#include "fs.h"
#include "harness.h"
#include "local_db.h"

namespace {

using harness::utc;

TEST(DataTree, LayoutsAndRemoteNames) {
    const time_t t = utc(2024, 1, 5, 10, 30, 45);
    struct Case {
        std::string got, want;
    } cases[] = {
        {harness::cdr_minute_path("/data/cdr", t), "/data/cdr/2024/01/05/10/202401051030.cdr"},
        {harness::cdr_hour_dir("/data/cdr", t), "/data/cdr/2024/01/05/10"},
        {harness::cdr_day_dir("/data/cdr", t), "/data/cdr/2024/01/05"},
        {harness::cdr_day_archive_path("/data/cdr", t), "/data/cdr/2024/01/05.tar.gz"},
        {harness::pcap_minute_path("/data/pcap", t), "/data/pcap/20240105/202401051030.pcap"},
        {harness::pcap_minute_gz_path("/data/pcap", t), "/data/pcap/20240105/202401051030.pcap.gz"},
        {harness::pcap_day_dir("/data/pcap", t), "/data/pcap/20240105"},
        {harness::remote_cdr_day("sw1", t), "sw1/2024/01/05.tar.gz"},
        {harness::remote_pcap_day("sw1", t), "sw1/2024/01/20240105.tar"},
        {harness::remote_cdr_hour("sw1", t), "sw1/2024/01/05/10.tar.gz"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(harness::day_of(t), 1704412800);
    EXPECT_EQ(harness::hour_of(t), 1704412800 + 10 * 3600);
}

TEST(DataTree, CompressedCdrDayPassesTheServicesReadBackCheck) {
    harness::service_process_init();  // the archive check polls the stop flag
    harness::TempDir dir;
    harness::DataTree tree(dir / "cdr", dir / "pcap");
    std::vector<std::string> raw = tree.cdr_minutes(utc(2024, 1, 5, 9, 58), utc(2024, 1, 5, 10, 2));
    const std::string archive = tree.compress_cdr_day(utc(2024, 1, 5));

    EXPECT_EQ(archive, dir / "cdr/2024/01/05.tar.gz");
    EXPECT_EQ(harness::files_below(dir / "cdr"), std::vector<std::string>{archive});
    auto entries = harness::read_archive(archive);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.front().first, "05/10/202401051001.cdr");
    EXPECT_EQ(entries.back().first, "05/09/202401050958.cdr");
    Md5 md5;
    for (const auto &e : entries)
        md5.update(e.second.data(), e.second.size());
    unsigned char digest[Md5::SIZE];
    ASSERT_TRUE(md5.final(digest));
    EXPECT_EQ(cdr_archive_check(archive.c_str(), digest, 4), 0);
    EXPECT_EQ(entries.back().second, harness::cdr_minute_content(utc(2024, 1, 5, 9, 58)));
}

TEST(DataTree, CompressedPcapMinuteIsAOneEntryZipBesideItsRawName) {
    harness::TempDir dir;
    harness::DataTree tree(dir / "cdr", dir / "pcap");
    const time_t t = utc(2024, 1, 5, 12, 1);
    const std::string raw = tree.pcap_minute(t);
    const std::string gz = tree.compress_pcap_minute(t);
    EXPECT_EQ(gz, raw + ".gz");
    EXPECT_NE(access(raw.c_str(), F_OK), 0);
    auto entries = harness::read_archive(gz);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "202401051201.pcap");
    EXPECT_EQ(entries[0].second, harness::pcap_minute_content(t));
    EXPECT_EQ(entries[0].second.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4));
}

} // namespace
