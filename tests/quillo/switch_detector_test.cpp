/*
 * Softswitch discovery: the configuration file rules, the search for a file, the
 * switch_profile check, and whole detections of fake softswitch processes (copies of the
 * fake_softswitch tool named zorv_softswitch) against real PostgreSQL and local databases.
 *
 * Tests of other processes may run fake softswitches at the same time; every switch name
 * here carries this process's id, so their switches are never in this test's switch_profile.
 */
#include "quillo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child.h"
#include "config.h"
#include "daemon.h"
#include "harness.h"
#include "log_capture.h"
#include "pg_harness.h"
#include "app_config.h"
#include "application.h"
#include "sqlite.h"
#include "xstring.h"

namespace {

namespace fs = std::filesystem;
using harness::eventually;
using harness::LogCapture;
using harness::TempDir;
using harness::write_file;

const std::string fake_softswitch = HALVESTA_BINARY_DIR "/tests/fake_softswitch";

struct SwitchDeleter {
    void operator()(struct switch_conf *swi) const { switch_conf_destroy(swi); }
};
using SwitchPtr = std::unique_ptr<struct switch_conf, SwitchDeleter>;

std::string text(const char *s) { return s == nullptr ? "<NULL>" : s; }

std::string exe_of(pid_t pid) {
    char buf[4096] = {0};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return readlink(link.c_str(), buf, sizeof(buf) - 1) > 0 ? buf : "";
}

/* A running copy of the fake softswitch at <home>/zorv_softswitch, killed when the object
 * goes away. */
class FakeSwitch {
public:
    explicit FakeSwitch(const std::string &home, fs::perms mode = fs::perms(0755)) : exe_(home + "/zorv_softswitch") {
        fs::create_directories(home);
        fs::copy_file(fake_softswitch, exe_, fs::copy_options::overwrite_existing);
        fs::permissions(exe_, mode);
        pid_ = fork();
        if (pid_ == 0) {
            execl(exe_.c_str(), "zorv_softswitch", (char *)nullptr);
            _exit(127);
        }
        if (pid_ < 0 || !eventually([&] { return exe_of(pid_) == exe_; }))
            ADD_FAILURE() << "fake softswitch " << exe_ << " did not start";
    }
    ~FakeSwitch() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    FakeSwitch(const FakeSwitch &) = delete;
    FakeSwitch &operator=(const FakeSwitch &) = delete;

    const std::string &exe() const { return exe_; }
    pid_t pid() const { return pid_; }

private:
    std::string exe_;
    pid_t pid_ = -1;
};

/* ---- the configuration file ---- */

class ParseTest : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;
    std::string home = dir / "sw";
    std::string path = home + "/conf/zorv_softswitch.conf";
};

TEST_F(ParseTest, FileRules) {
    const std::string long_line(100000, 'x');
    const struct {
        const char *name;
        std::string content;
        std::optional<std::string> sw, cdr, pcap;  // sw nullopt: no record
        std::string logged;                        // expected text, "" for none
    } cases[] = {
        {"spaced", "switch_name = sw1\ncdr_directory = /data/cdr/\n", "sw1", "/data/cdr", home + "/pcap", ""},
        {"no blanks", "switch_name=sw1\npcap_dir=/p\n", "sw1", home + "/cdr", "/p", ""},
        {"blank only", "switch_name sw1\n", "sw1", home + "/cdr", home + "/pcap", ""},
        {"tab before value", "switch_name =\tsw1\n", "sw1", home + "/cdr", home + "/pcap", ""},
        {"tab after key", "switch_name\t= sw1\n", std::nullopt, {}, {}, ""},
        {"tab before key", "\tswitch_name = sw1\n", std::nullopt, {}, {}, ""},
        {"CRLF", "switch_name = sw1\r\ncdr_directory = /d/c//\r\n", "sw1", "/d/c", home + "/pcap", ""},
        {"first value wins", "switch_name = sw1\nswitch_name = sw2\n", "sw1", home + "/cdr", home + "/pcap",
         "Duplicated parameter 'switch_name' found in switch configuration file '" + path + "'!"},
        {"value comment", "switch_name = #sw0\nswitch_name = sw2\n", "sw2", home + "/cdr", home + "/pcap", ""},
        {"empty value", "switch_name = \r\nswitch_name = sw2\n", "sw2", home + "/cdr", home + "/pcap", ""},
        {"comments", "# switch_name = sw1\n#switch_name = sw1\n", std::nullopt, {}, {}, ""},
        {"name missing", "cdr_directory = /a\npcap_dir = /b\n", std::nullopt, {}, {},
         "Switch name is missing in configuration file '" + path + "'!"},
        {"keys keep their case", "Switch_Name = sw1\nSWITCH_NAME sw1\n", std::nullopt, {}, {}, ""},
        {"value ends at a blank", "switch_name = sw1 extra words\n", "sw1", home + "/cdr", home + "/pcap", ""},
        {"root directory", "switch_name = s\npcap_dir = /\n", "s", home + "/cdr", "", ""},
        {"other keys", "listen_port = 5060\nswitch_name = s\ncdr_dir = /x\n", "s", home + "/cdr", home + "/pcap", ""},
        {"empty file", "", std::nullopt, {}, {}, ""},
        {"no final newline", "switch_name = s", "s", home + "/cdr", home + "/pcap", ""},
        {"long line", long_line + "\nswitch_name = s\n", "s", home + "/cdr", home + "/pcap", ""},
        {"control characters", "switch_name = s\x1b[31m\n", std::nullopt, {}, {}, "control characters in a value"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        write_file(path, k.content);
        log.clear();
        SwitchPtr swi(parse_switch_conf(path.c_str(), home.c_str()));
        if (!k.sw) {
            EXPECT_EQ(swi, nullptr);
            if (k.logged.empty()) {
                EXPECT_FALSE(log.contains("missing")) << log.text();
            }
        } else {
            ASSERT_NE(swi, nullptr) << log.text();
            EXPECT_EQ(text(swi->name), *k.sw);
            EXPECT_EQ(text(swi->cdr_dir), *k.cdr);
            EXPECT_EQ(text(swi->pcap_dir), *k.pcap);
            EXPECT_EQ(swi->detected, 1);
            EXPECT_EQ(strlen(swi->uuid), 36u);
        }
        if (!k.logged.empty())
            EXPECT_TRUE(log.contains(k.logged)) << log.text();
        else
            EXPECT_FALSE(log.contains("Duplicated")) << log.text();
    }
}

TEST_F(ParseTest, FilesThatCannotBeUsed) {
    fs::create_directories(home + "/conf");
    EXPECT_EQ(parse_switch_conf(path.c_str(), home.c_str()), nullptr);  // missing: silent
    EXPECT_EQ(log.text(), "");

    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // never opened for a blocking read
    EXPECT_EQ(parse_switch_conf(path.c_str(), home.c_str()), nullptr);
    EXPECT_TRUE(log.contains("not a regular file")) << log.text();
    fs::remove(path);

    fs::create_directories(path);
    EXPECT_EQ(parse_switch_conf(path.c_str(), home.c_str()), nullptr);
    fs::remove(path);

    write_file(path, "switch_name = sw1\n");
    chmod(path.c_str(), 0666);
    log.clear();
    EXPECT_EQ(parse_switch_conf(path.c_str(), home.c_str()), nullptr);
    EXPECT_TRUE(log.contains("WARNING: Switch detector")) << log.text();
    EXPECT_TRUE(log.contains("Ignoring configuration file '" + path +
                             "': not owned by root or writable by group or others"))
        << log.text();

    chmod(path.c_str(), 0644);
    SwitchPtr ok(parse_switch_conf(path.c_str(), home.c_str()));
    EXPECT_NE(ok, nullptr);

    // A link to a usable file is read; what counts is the file it leads to.
    std::string link = home + "/conf/link.conf";
    fs::create_symlink(path, link);
    SwitchPtr linked(parse_switch_conf(link.c_str(), home.c_str()));
    ASSERT_NE(linked, nullptr);
    EXPECT_STREQ(linked->name, "sw1");

    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        log.clear();
        EXPECT_EQ(parse_switch_conf(link.c_str(), home.c_str()), nullptr);
        EXPECT_TRUE(log.contains("not owned by root")) << log.text();
    }
}

TEST(ParseFatal, EmptyArgumentsAreBrokenPreconditions) {
    static const harness::FatalCase cases[] = {
        {"parse path", [] { parse_switch_conf("", "/x"); }, "Assertion \\(!zstr\\(path\\)\\) failed!"},
        {"parse dir", [] { parse_switch_conf("/x.conf", nullptr); }, "Assertion \\(!zstr\\(dir\\)\\) failed!"},
        {"lookup dir", [] { switch_conf_lookup(nullptr, "/x"); }, "Assertion \\(!zstr\\(lookup_dir\\)\\) failed!"},
        {"lookup home", [] { switch_conf_lookup("/x", ""); }, "Assertion \\(!zstr\\(switch_dir\\)\\) failed!"},
    };
    harness::expect_fatal(cases);
}

/* ---- the search for a file ---- */

TEST_F(ParseTest, LookupTakesTheFirstFileThatNamesASwitch) {
    std::string conf = home + "/conf";
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;  // path below conf/, content
        std::optional<std::string> sw;
    } cases[] = {
        {"descending names", {{"a.conf", "switch_name a"}, {"b.conf", "switch_name b"}}, "b"},
        {"nameless skipped", {{"a.conf", "switch_name a"}, {"b.conf", "cdr_directory /x"}}, "a"},
        {"subdirectory right after itself",
         {{"a.conf", "switch_name a"}, {"sub/x.conf", "switch_name x"}, {"t.conf", "switch_name t"}}, "t"},
        {"subdirectory before smaller names", {{"a.conf", "switch_name a"}, {"sub/x.conf", "switch_name x"}}, "x"},
        {"bare .conf", {{".conf", "switch_name dot"}}, "dot"},
        {"other names", {{"x.conf.bak", "switch_name a"}, {"xconf", "switch_name b"}, {"conf", "switch_name c"}},
         std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(conf);
        fs::create_directories(conf);
        for (const auto &[rel, content] : k.files)
            write_file(conf + "/" + rel, content + "\n");
        SwitchPtr swi(switch_conf_lookup(conf.c_str(), home.c_str()));
        EXPECT_EQ(swi ? std::optional<std::string>(swi->name) : std::nullopt, k.sw);
        if (swi) {
            EXPECT_EQ(text(swi->cdr_dir), home + "/cdr");
        }
    }
    log.clear();
    EXPECT_EQ(switch_conf_lookup((dir / "missing").c_str(), home.c_str()), nullptr);
    write_file(dir / "plain", "switch_name a\n");
    EXPECT_EQ(switch_conf_lookup((dir / "plain").c_str(), home.c_str()), nullptr);
    EXPECT_EQ(log.text(), "");
}

/* ---- detection ---- */

/* The local database of the loaded configuration, opened as the daemon opens it. */
struct OpenLocalDb {
    OpenLocalDb() {
        daemon_init();
        sqlite_init();
    }
    ~OpenLocalDb() {
        sqlite_shutdown();
        daemon_cleanup();
    }
};

/* PostgreSQL with switch_profile, the application configuration, the local database, a
 * published settings snapshot and a log capture. */
class DetectorTest : public ::testing::Test {
protected:
    void SetUp() override { config_set(config_init()); }
    void TearDown() override { config_destroy(config_set(nullptr)); }

    /* A switch name of this test process. */
    static std::string name(const std::string &base) { return base + "-" + std::to_string(getpid()); }
    void profile(const std::string &switch_name) const {
        db.exec("INSERT INTO switch_profile (switch_name) VALUES ($1)", {switch_name});
    }
    /* A softswitch home with both data directories and conf/zorv_softswitch.conf. */
    std::string make_home(const std::string &rel, const std::string &conf_text) const {
        std::string home = dir / rel;
        fs::create_directories(home + "/cdr");
        fs::create_directories(home + "/pcap");
        write_file(home + "/conf/zorv_softswitch.conf", conf_text);
        return home;
    }

    using Row = std::tuple<std::string, std::string, std::string, int, std::string>;  // name, cdr, pcap, detected, uuid
    std::vector<Row> registered() const {
        std::vector<Row> rows;
        List *list = switch_list();
        EXPECT_NE(list, nullptr);
        if (list == nullptr)
            return rows;
        for (long i = 0; i < (long)list_len(list); i++) {
            auto *swi = (struct switch_conf *)list_get(list, i);
            rows.emplace_back(text(swi->name), text(swi->cdr_dir), text(swi->pcap_dir), swi->detected,
                              text(swi->uuid));
        }
        list_destroy(list);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    harness::PgDatabase db;
    harness::AppConfig app{db.conf()};
    OpenLocalDb local;
    TempDir dir;
    LogCapture log;
};

TEST_F(DetectorTest, RegisteredMeansListedInSwitchProfile) {
    profile("sw1");
    EXPECT_TRUE(switch_registered("sw1"));
    EXPECT_FALSE(switch_registered("sw2"));
    EXPECT_FALSE(switch_registered("sw1' OR '1'='1"));
    EXPECT_FALSE(switch_registered(""));
    EXPECT_FALSE(switch_registered(nullptr));

    struct config *held = config_set(nullptr);  // no snapshot: nothing to ask
    EXPECT_FALSE(switch_registered("sw1"));
    config_set(held);

    db.set_connection_limit(0);
    EXPECT_FALSE(switch_registered("sw1"));
}

TEST_F(DetectorTest, OnlyProfiledSwitchesWithUsableDirectoriesAreRegistered) {
    std::string sw1 = name("sw1"), sw2 = name("sw2"), sw3 = name("sw3");
    profile(sw1);
    profile(sw3);
    std::string home1 = make_home("one/bin", "switch_name = " + sw1 + "\ncdr_directory = " + (dir / "one/bin/cdr/") + "\n");
    std::string home2 = make_home("two", "switch_name=" + sw2 + "\n");
    std::string home3 = dir / "three";
    write_file(home3 + "/conf/zorv_softswitch.conf", "switch_name " + sw3 + "\n");  // no data directories
    FakeSwitch p1(home1), p2(home2), p3(home3);

    EXPECT_EQ(switch_detector(), 0);
    auto rows = registered();
    ASSERT_EQ(rows.size(), 1u) << log.text();
    EXPECT_EQ(std::get<0>(rows[0]), sw1);
    EXPECT_EQ(std::get<1>(rows[0]), home1 + "/cdr");
    EXPECT_EQ(std::get<2>(rows[0]), home1 + "/pcap");
    EXPECT_EQ(std::get<3>(rows[0]), 1);
    EXPECT_EQ(std::get<4>(rows[0]).size(), 36u);

    EXPECT_TRUE(log.contains("Found running switch at '" + p1.exe() + "'")) << log.text();
    EXPECT_TRUE(log.contains("INFO: Switch detector (detect_process() src/quillo/switch_detector.cpp")) << log.text();
    EXPECT_TRUE(log.contains("Detected switch '" + sw1 + "'; CDR: '" + home1 + "/cdr'; PCAP; '" + home1 + "/pcap'"))
        << log.text();
    EXPECT_TRUE(log.contains("Ignoring detected switch '" + sw2 + "' (not registered in the switch_profile table)"))
        << log.text();
    EXPECT_TRUE(log.contains("Data directories of switch '" + sw3 + "' do not exist or cannot be used!"))
        << log.text();
    EXPECT_FALSE(log.contains("ERROR")) << log.text();

    // A second start finds the same switch again and keeps its first registration.
    log.clear();
    EXPECT_EQ(switch_detector(), 0);
    EXPECT_EQ(registered(), rows);
    EXPECT_TRUE(log.contains("Detected switch '" + sw1 + "'")) << log.text();
}

TEST_F(DetectorTest, ConfigurationIsSearchedBelowConfThenBelowHome) {
    std::string sw1 = name("sw1"), sw2 = name("sw2");
    profile(sw1);
    profile(sw2);
    std::string home1 = dir / "one", home2 = dir / "two";
    for (const std::string &h : {home1, home2}) {
        fs::create_directories(h + "/cdr");
        fs::create_directories(h + "/pcap");
    }
    write_file(home1 + "/conf/zorv_softswitch.conf", "cdr_directory " + home1 + "/cdr\n");  // no name
    write_file(home1 + "/conf/site/switch.conf", "switch_name " + sw1 + "\n");
    write_file(home1 + "/zz.conf", "switch_name other\n");
    write_file(home2 + "/etc/main.conf", "switch_name " + sw2 + "\npcap_dir " + home2 + "/pcap/\n");
    FakeSwitch p1(home1), p2(home2);

    EXPECT_EQ(switch_detector(), 0);
    auto rows = registered();
    ASSERT_EQ(rows.size(), 2u) << log.text();
    EXPECT_EQ(std::get<0>(rows[0]), sw1);
    EXPECT_EQ(std::get<0>(rows[1]), sw2);
    EXPECT_EQ(std::get<2>(rows[1]), home2 + "/pcap");
}

TEST_F(DetectorTest, UntrustedOrVanishedSoftswitchesAreIgnored) {
    std::string names[] = {name("open-exe"), name("open-conf"), name("gone"), name("noconf")};
    for (const std::string &n : names)
        profile(n);
    std::string h_exe = make_home("open-exe", "switch_name " + names[0] + "\n");
    std::string h_conf = make_home("open-conf", "switch_name " + names[1] + "\n");
    chmod((h_conf + "/conf/zorv_softswitch.conf").c_str(), 0666);
    std::string h_gone = make_home("gone", "switch_name " + names[2] + "\n");
    std::string h_none = dir / "noconf";
    FakeSwitch p_exe(h_exe, fs::perms(0777)), p_conf(h_conf), p_gone(h_gone), p_none(h_none);
    fs::remove(p_gone.exe());  // its /proc link now ends in the deleted mark

    EXPECT_EQ(switch_detector(), 0);
    EXPECT_TRUE(registered().empty()) << log.text();
    EXPECT_TRUE(log.contains("WARNING: Switch detector")) << log.text();
    EXPECT_TRUE(log.contains("Ignoring running switch at '" + p_exe.exe() +
                             "': its executable is not owned by root or is writable by group or others"))
        << log.text();
    EXPECT_TRUE(log.contains("Ignoring configuration file '" + h_conf + "/conf/zorv_softswitch.conf'")) << log.text();
    EXPECT_FALSE(log.contains("Found running switch at '" + p_gone.exe())) << log.text();
    EXPECT_TRUE(log.contains("Couldn't find configuration file for running switch '" + p_none.exe() + "'"))
        << log.text();
}

TEST_F(DetectorTest, ASwitchAnotherServerHoldsIsNotRegistered) {
    // The status rows of the cluster, as switch/add consults them: another server that posted
    // lately and lists the name holds it; the own row and rows long gone do not count.
    const struct {
        const char *server; // "" for this server's own id
        int age;            // seconds since its last post
        bool held;
    } cases[] = {
        {"srv-other", 5, true},
        {"", 5, false},
        {"srv-gone", 600, false},
    };
    for (const auto &c : cases) {
        std::string server = *c.server != '\0' ? c.server : cstr(app_cfg_get_id());
        SCOPED_TRACE(server);
        std::string sw1 = name("held");
        profile(sw1);
        std::string home = make_home("held", "switch_name " + sw1 + "\n");
        FakeSwitch p(home);
        db.exec("INSERT INTO zorv_cloud_status (server_name, instance, is_online, upd_time, switch_list) VALUES ($1, "
                "'quillo', true, now() - make_interval(secs => $2::int), $3)",
                {server, std::to_string(c.age), "other," + sw1});
        log.clear();
        EXPECT_EQ(switch_detector(), 0);
        EXPECT_EQ(registered().size(), c.held ? 0u : 1u) << log.text();
        EXPECT_EQ(log.contains("Ignoring detected switch '" + sw1 + "': it already exists on server '" + server + "'"),
                  c.held)
            << log.text();
        EXPECT_EQ(switch_delete(sw1.c_str()), 0);
        db.exec("DELETE FROM zorv_cloud_status");
        db.exec("DELETE FROM switch_profile");
    }
}

TEST_F(DetectorTest, UnreachablePostgresRegistersNothing) {
    std::string sw1 = name("sw1");
    profile(sw1);
    std::string home = make_home("one", "switch_name " + sw1 + "\n");
    FakeSwitch p(home);
    db.set_connection_limit(0);
    EXPECT_EQ(switch_detector(), 0);
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(log.contains("Ignoring detected switch '" + sw1 + "'")) << log.text();
}

TEST_F(DetectorTest, InvalidSwitchIsNotInserted) {
    // The registry refuses what the softswitch's file says: a data directory through "..".
    std::string sw1 = name("sw1");
    profile(sw1);
    std::string home = make_home("one", "switch_name " + sw1 + "\ncdr_directory " + (dir / "one/pcap/../cdr") + "\n");
    FakeSwitch p(home);
    EXPECT_EQ(switch_detector(), 0);
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(log.contains("Couldn't insert switch '" + sw1 + "' into the database!")) << log.text();
}

TEST_F(DetectorTest, StopRequestEndsTheWalkQuietly) {
    std::string sw1 = name("sw1");
    profile(sw1);
    std::string home = make_home("one", "switch_name " + sw1 + "\n");
    FakeSwitch p(home);
    IN_CHILD({
        terminate();
        NEED(switch_detector() == 0);
        NEED(!log.contains("Found running switch"));
    });
}

} // namespace
