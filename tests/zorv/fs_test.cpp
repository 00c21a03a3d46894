#include "fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "fs_probe.h"
#include "harness.h"
#include "log_capture.h"
#include "unnamed_files_refused.h"

// The header's guard is the one other code tests for.
#ifndef __LIBZORV_FS_H__
#error "fs.h is guarded by __LIBZORV_FS_H__"
#endif

namespace fs = std::filesystem;
using harness::LogCapture;
using harness::TempDir;
using harness::write_file;

namespace {

bool is_dir(const std::string &p) { return fs::is_directory(fs::symlink_status(p)); }
bool exists(const std::string &p) { return fs::exists(fs::symlink_status(p)); }

std::string hex(const unsigned char *sum) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < Md5::SIZE; i++) {
        out += digits[sum[i] >> 4];
        out += digits[sum[i] & 15];
    }
    return out;
}

// Names of the regular files a walk of `root` offers, in walk order.
std::vector<std::string> walk_names(const std::string &root) {
    std::vector<std::string> names;
    FsWalk walk(root.c_str());
    EXPECT_TRUE(walk.is_open());
    while (FTSENT *ent = walk.next())
        if (ent->fts_info == FTS_F)
            names.push_back(ent->fts_path + root.size() + 1);
    EXPECT_EQ(errno, 0);
    return names;
}

// Runs `fn` in a child process that has dropped root rights; true when it returned true.
template <class Fn>
bool as_nobody(Fn fn) {
    return harness::as_account(65534, [&] { return fn() ? 0 : 1; });
}

// Sets the immutable flag on a path for its lifetime (refusing even root's changes).
class Immutable {
public:
    explicit Immutable(const std::string &path) : fd_(open(path.c_str(), O_RDONLY)) {
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
            int set = flags_ | FS_IMMUTABLE_FL;
            ok_ = ioctl(fd_, FS_IOC_SETFLAGS, &set) == 0;
        }
    }
    ~Immutable() {
        if (ok_)
            ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    int flags_ = 0;
    bool ok_ = false;
};

TEST(CreateDir, CreatesMissingParentsWithOrWithoutTrailingSlash) {
    TempDir tmp;
    for (const char *rel : {"srv/data/x/", "srv/data/y", "deep//double/slash"}) {
        std::string path = tmp / rel;
        EXPECT_EQ(create_dir(path.c_str()), 0) << rel;
        EXPECT_TRUE(is_dir(path)) << rel;
        EXPECT_EQ(create_dir(path.c_str()), 0) << "existing " << rel;
    }
    EXPECT_EQ(fs::status(tmp / "srv/data").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_EQ(create_dir(""), 0);
    EXPECT_EQ(create_dir(nullptr), 0);
}

TEST(CreateDir, APathLongerThanTheSystemTakesFailsWhole) {
    TempDir tmp;
    LogCapture log;
    std::string path = tmp.path();
    while (path.size() < 5000)
        path += "/" + std::string(100, 'd');
    EXPECT_EQ(create_dir(path.c_str()), -1);
    EXPECT_TRUE(log.contains("Couldn't create a directory at")) << log.text();
}

TEST(CreateDir, ParentOnlyUpToTheLastSlash) {
    TempDir tmp;
    std::string path = tmp / "a/b/c";
    EXPECT_EQ(create_parent_dir(path.c_str()), 0);
    EXPECT_TRUE(is_dir(tmp / "a/b"));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(create_parent_dir(""), -1);
    EXPECT_EQ(create_parent_dir(nullptr), -1);
}

TEST(CreateDir, OccupiedPrefixFails) {
    TempDir tmp;
    LogCapture log;
    write_file(tmp / "a/b", "file");
    std::string path = tmp / "a/b/c";
    EXPECT_EQ(create_parent_dir(path.c_str()), -1);
    EXPECT_EQ(create_dir((tmp / "a/b/c/d").c_str()), -1);
    EXPECT_TRUE(log.contains("ERROR:  (create_parent_dir() src/zorv/fs.cpp:")) << log.text();
    EXPECT_TRUE(log.contains("Couldn't create a new directory at '" + tmp / "a/b" +
                             "': path is occupied by a regular file\n"));
}

TEST(CreateDir, RefusedPrefixesAreReported) {
    TempDir tmp;
    LogCapture log;
    fs::create_directories(tmp / "locked");
    chmod((tmp / "locked").c_str(), 0555);
    std::string inside = tmp / "locked/sub/x";
    std::string path = tmp / "locked/sub";
    // Root ignores mode bits, so the refusals need an ordinary user.
    chmod(tmp.path().c_str(), 0755);
    EXPECT_TRUE(as_nobody([&] { return create_parent_dir(inside.c_str()) == -1; }));
    EXPECT_TRUE(log.contains("Couldn't create a directory at '" + path + "' - Permission denied\n")) << log.text();
    fs::create_symlink("loop", tmp / "loop");
    EXPECT_EQ(create_parent_dir((tmp / "loop/x").c_str()), -1);
    EXPECT_TRUE(log.contains("Couldn't create a directory at '" + tmp / "loop" +
                             "': stat() failed - Too many levels of symbolic links\n\n"))
        << log.text();
    fs::create_directories(tmp / "noread/inner");
    chmod((tmp / "noread").c_str(), 0311);
    std::string unreadable = tmp / "noread/inner/x";
    EXPECT_TRUE(as_nobody([&] { return create_parent_dir(unreadable.c_str()) == -1; }));
    EXPECT_TRUE(log.contains("Couldn't create a new directory at '" + tmp / "noread" +
                             "': directory already exists, but doesn't have read permissions"))
        << log.text();
}

TEST(CheckPath, TypesLinksAndMissingPaths) {
    TempDir tmp;
    LogCapture log;
    fs::create_directories(tmp / "dir");
    write_file(tmp / "file", "x");
    fs::create_directory_symlink(tmp / "dir", tmp / "dirlink");
    fs::create_symlink(tmp / "file", tmp / "filelink");

    EXPECT_TRUE(check_dir((tmp / "dir").c_str(), R_OK | W_OK | X_OK));
    EXPECT_TRUE(check_dir((tmp / "dirlink").c_str(), F_OK));
    EXPECT_TRUE(check_file((tmp / "file").c_str(), R_OK | W_OK));
    EXPECT_TRUE(check_file((tmp / "filelink").c_str(), R_OK));
    EXPECT_EQ(log.text(), "");

    EXPECT_FALSE(check_dir((tmp / "file").c_str(), F_OK));
    EXPECT_TRUE(log.contains("DEBUG:  (check_path() src/zorv/fs.cpp:"));
    EXPECT_TRUE(log.contains(") - Path '" + tmp / "file" + "' is not a directory\n"));
    EXPECT_FALSE(check_file((tmp / "dir").c_str(), F_OK));
    EXPECT_TRUE(log.contains("Path '" + tmp / "dir" + "' is not a regular file\n"));
    EXPECT_FALSE(check_dir((tmp / "missing").c_str(), F_OK));
    EXPECT_TRUE(log.contains(") - Directory '" + tmp / "missing" + "' does not exist\n"));
    EXPECT_FALSE(check_file((tmp / "missing").c_str(), F_OK));
    EXPECT_TRUE(log.contains(") - File '" + tmp / "missing" + "' does not exist\n"));
    EXPECT_EQ(log.text().find("errno"), std::string::npos);  // DEBUG reports carry no system error

    log.clear();
    EXPECT_FALSE(check_dir("", F_OK));
    EXPECT_FALSE(check_file(nullptr, F_OK));
    EXPECT_EQ(log.text(), "");
}

TEST(CheckPath, RefusedAccessIsAnErrorButEpermOnlyDebug) {
    TempDir tmp;
    LogCapture log;
    chmod(tmp.path().c_str(), 0755);
    fs::create_directories(tmp / "private");
    chmod((tmp / "private").c_str(), 0700);
    std::string priv = tmp / "private";
    EXPECT_TRUE(as_nobody([&] { return !check_dir(priv.c_str(), R_OK); }));
    EXPECT_TRUE(log.contains("ERROR:  (check_path() src/zorv/fs.cpp:")) << log.text();
    EXPECT_TRUE(log.contains("[errno 13: Permission denied] access() failed on path '" + priv + "'\n"));

    // Write access to an immutable directory is refused with EPERM, even for root.
    std::string frozen = tmp / "frozen";
    fs::create_directories(frozen);
    bool result;
    {
        Immutable frozen_flag(frozen);
        if (!frozen_flag.ok())
            GTEST_SKIP() << "immutable flag not available here";
        log.clear();
        result = check_dir(frozen.c_str(), W_OK);
    }
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.contains("DEBUG:  (check_path() src/zorv/fs.cpp:")) << log.text();
    EXPECT_TRUE(log.contains(") - Permissions check failed on directory '" + frozen + "'\n"));
}

TEST(CheckPath, BinaryNeedsReadAndExecute) {
    TempDir tmp;
    LogCapture log;
    write_file(tmp / "tool", "#!/bin/sh\n");
    write_file(tmp / "plain", "data");
    chmod((tmp / "tool").c_str(), 0755);
    chmod((tmp / "plain").c_str(), 0644);
    EXPECT_TRUE(check_binary((tmp / "tool").c_str()));
    EXPECT_FALSE(check_binary((tmp / "plain").c_str()));
    EXPECT_TRUE(log.contains("access() failed on path '" + tmp / "plain" + "'"));
    EXPECT_FALSE(check_binary(tmp.path().c_str()));
}

TEST(RemoveDir, RemovesTreeWithLinksButNotTheirTargets) {
    TempDir tmp;
    LogCapture log;
    std::string root = tmp / "tree";
    write_file(tmp / "outside/keep.txt", "keep");
    write_file(root + "/a/b/file1", "1");
    write_file(root + "/a/file2", "2");
    fs::create_directories(root + "/empty/deeper");
    fs::create_symlink(tmp / "outside/keep.txt", root + "/a/link");
    fs::create_directory_symlink(tmp / "outside", root + "/dirlink");
    fs::create_symlink(tmp / "nowhere", root + "/dangling");
    EXPECT_EQ(remove_dir(root.c_str()), 1);
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(harness::read_file(tmp / "outside/keep.txt"), "keep");
    EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();

    EXPECT_EQ(remove_dir(root.c_str()), 0);
    EXPECT_TRUE(log.contains("Directory '" + root + "' does not exist"));
    EXPECT_EQ(remove_dir(""), 0);
}

TEST(RemoveDir, FailingRemovalIsReportedAndGivesZero) {
    TempDir tmp;
    LogCapture log;
    std::string root = tmp / "tree";
    write_file(root + "/sub/file", "x");
    std::string sub = root + "/sub";
    int rc;
    {
        Immutable frozen_flag(sub);
        if (!frozen_flag.ok())
            GTEST_SKIP() << "immutable flag not available here";
        rc = remove_dir(root.c_str());
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(log.contains("[errno 1: Operation not permitted] Couldn't remove file '" + sub + "/file'")) << log.text();
    EXPECT_TRUE(log.contains("Couldn't remove directory '" + root + "'"));
    EXPECT_TRUE(exists(sub + "/file"));
}

TEST(DirCmp, NewestNameFirstByBytes) {
    TempDir tmp;
    for (const char *name : {"201912312359.cdr", "202001010000.cdr", "9", "10", "b/x", "a/y"})
        write_file(tmp / name, "");
    EXPECT_EQ(walk_names(tmp.path()),
              (std::vector<std::string>{"b/x", "a/y", "9", "202001010000.cdr", "201912312359.cdr", "10"}));

    char *root = strdup(tmp.path().c_str());
    char *roots[] = {root, nullptr};
    FTS *fts = fts_open(roots, FTS_NOCHDIR | FTS_PHYSICAL, dir_cmp_rev);
    std::vector<std::string> asc;
    while (FTSENT *ent = fts_read(fts))
        if (ent->fts_info == FTS_F)
            asc.push_back(ent->fts_name);
    fts_close(fts);
    free(root);
    EXPECT_EQ(asc, (std::vector<std::string>{"10", "201912312359.cdr", "202001010000.cdr", "9", "y", "x"}));
}

TEST(FileMd5sum, DigestsOfContent) {
    TempDir tmp;
    LogCapture log;
    std::string big;
    for (int i = 0; i < 20000; i++)
        big += static_cast<char>(i % 251);
    struct Case {
        std::string content, md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {big, "c968d3e881d1ec95343a421fe3e79a1a"},  // several read blocks, the last one short
    };
    for (const auto &c : cases) {
        write_file(tmp / "f", c.content);
        unsigned char sum[Md5::SIZE] = {};
        EXPECT_EQ(file_md5sum(sum, (tmp / "f").c_str()), 1);
        EXPECT_EQ(hex(sum), c.md5) << c.content.size();
    }
    unsigned char untouched[Md5::SIZE] = {};
    EXPECT_EQ(file_md5sum(untouched, tmp.path().c_str()), 0);
    EXPECT_TRUE(log.contains("Path '" + tmp.path() + "' is not a regular file"));
    EXPECT_EQ(hex(untouched), std::string(32, '0'));
}

TEST(FileMd5sumDeath, NullSumEndsTheProcess) {
    EXPECT_EXIT(
        {
            log_init(INFO);
            file_md5sum(nullptr, "/etc/hostname");
        },
        testing::ExitedWithCode(1), "PANIC.*Assertion \\(sum != NULL\\) failed!");
}

std::string probe_path() { return HALVESTA_BINARY_DIR "/tests/workdir_probe"; }

// Runs the probe from `exec_fd` (or the file `path` when -1); its output and exit status.
std::pair<std::string, int> run_probe(const char *arg, int exec_fd = -1, const std::string &path = probe_path()) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        char *argv[] = {const_cast<char *>("workdir_probe"), const_cast<char *>(arg), nullptr};
        if (exec_fd >= 0)
            fexecve(exec_fd, argv, environ);
        else
            execv(path.c_str(), argv);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(GetWorkdir, ExecutableDirectoryWithOptionalName) {
    std::string dir = fs::canonical(HALVESTA_BINARY_DIR "/tests").string();
    char *own = get_workdir(nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own, dir);
    free(own);
    char *empty = get_workdir("");
    EXPECT_EQ(std::string(empty), dir);
    free(empty);
    char *tmp = get_workdir("tmp");
    EXPECT_EQ(std::string(tmp), dir + "/tmp");
    free(tmp);

    auto [text, rc] = run_probe("log");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, dir + "/log\n");
}

TEST(GetWorkdir, ExecutableStartedThroughALinkUsesTheRealFilesDirectory) {
    // As installed: <prefix>/sbin/halvesta leads to <prefix>/lib/halvesta/halvesta, beside
    // which "log" and "tmp" are.
    TempDir tmp;
    std::string dir = fs::canonical(HALVESTA_BINARY_DIR "/tests").string();
    fs::create_directory(tmp / "sbin");
    fs::create_symlink(probe_path(), tmp / "sbin/halvesta");
    auto [text, rc] = run_probe("log", -1, tmp / "sbin/halvesta");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, dir + "/log\n");
}

TEST(GetWorkdir, ExecutableWithoutDirectoryFails) {
    // An executable run from memory resolves to "/memfd:<name> (deleted)": no directory
    // after the leading "/", like a program lying in the root directory itself.
    int mem = memfd_create("probe", 0);
    ASSERT_GE(mem, 0);
    std::string image = harness::read_file(probe_path());
    ASSERT_EQ(write(mem, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    auto [text, rc] = run_probe(nullptr, mem);
    close(mem);
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find("Couldn't process path '/memfd:probe (deleted)'"), std::string::npos) << text;
    EXPECT_NE(text.find("NULL\n"), std::string::npos);
}

TEST(DirWalks, EmptyDeleteMatchingAndTraverse) {
    TempDir tmp;
    LogCapture log;
    std::string root = tmp / "day";
    write_file(root + "/00/202001010000.cdr", "a");
    write_file(root + "/00/202001010001.cdr", "b");
    write_file(root + "/01/202001010100.cdr", "c");
    write_file(root + "/01/202001010100.cdr.bak", "d");
    write_file(root + "/notes.txt", "e");

    EXPECT_FALSE(dir_empty(root.c_str(), "%Y%m%d%H%M.cdr"));
    EXPECT_TRUE(dir_empty(root.c_str(), "%Y%m%d%H%M.pcap"));
    EXPECT_FALSE(dir_empty(root.c_str(), ""));
    EXPECT_FALSE(dir_empty((tmp / "missing").c_str(), "%Y"));

    std::vector<std::string> seen;
    auto collect = [](const char *path, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(path);
        return 0;
    };
    EXPECT_EQ(dir_traverse_arg(root.c_str(), collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{root + "/notes.txt", root + "/01/202001010100.cdr.bak",
                                              root + "/01/202001010100.cdr", root + "/00/202001010001.cdr",
                                              root + "/00/202001010000.cdr"}));
    static int calls;
    calls = 0;
    auto stop_at_second = [](const char *) { return ++calls == 2 ? 1 : 0; };
    EXPECT_EQ(dir_traverse(root.c_str(), stop_at_second), -1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(dir_traverse((tmp / "missing").c_str(), stop_at_second), -1);

    // Files of 00:01 and later stay; the .bak file has characters after the pattern.
    struct tm keep_from = {};
    strptime("202001010001", "%Y%m%d%H%M", &keep_from);
    EXPECT_EQ(dir_delete_matching(root.c_str(), "%Y%m%d%H%M.cdr", timegm(&keep_from)), 0);
    EXPECT_FALSE(exists(root + "/00/202001010000.cdr"));
    EXPECT_TRUE(exists(root + "/00/202001010001.cdr"));
    EXPECT_EQ(dir_delete_matching(root.c_str(), "%Y%m%d%H%M.cdr", 0), 0);
    EXPECT_FALSE(exists(root + "/00/202001010001.cdr"));
    EXPECT_FALSE(exists(root + "/01/202001010100.cdr"));
    EXPECT_TRUE(exists(root + "/01/202001010100.cdr.bak"));
    EXPECT_TRUE(exists(root + "/notes.txt"));
    EXPECT_TRUE(dir_empty(root.c_str(), "%Y%m%d%H%M.cdr"));
    EXPECT_EQ(dir_delete_matching((tmp / "missing").c_str(), "%Y", 0), -1);
}

TEST(DirWalksDeath, EmptyArgumentsEndTheProcess) {
    auto cb = [](const char *) { return 0; };
    auto arg_cb = [](const char *, void *) { return 0; };
    log_init(INFO);  // reports on standard error, where the death tests look
    EXPECT_EXIT(dir_traverse("", cb), testing::ExitedWithCode(1), "Assertion \\(!zstr\\(path\\)\\) failed!");
    EXPECT_EXIT(dir_traverse_arg(nullptr, arg_cb, nullptr), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(path\\)\\) failed!");
    EXPECT_EXIT(dir_delete_matching("/tmp", "", 0), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(name_pat\\)\\) failed!");
    EXPECT_EXIT(dir_delete_matching("", "%Y", 0), testing::ExitedWithCode(1),
                "Assertion \\(!zstr\\(path\\)\\) failed!");
}

TEST(Fd, OwnsOneDescriptorUntilClosedReleasedOrMoved) {
    auto is_open = [](int fd) { return fcntl(fd, F_GETFD) >= 0; };
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    {
        Fd held(a);
        Fd moved(std::move(held));
        EXPECT_EQ(held.get(), -1);
        EXPECT_EQ(moved.get(), a);
        EXPECT_TRUE(is_open(a));
    }
    EXPECT_FALSE(is_open(a)) << "the last holder closes it";

    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Fd kept(b);
    EXPECT_EQ(kept.release(), b);
    EXPECT_EQ(kept.close(), 0) << "an empty holder has nothing to close";
    EXPECT_TRUE(is_open(b));

    // close() gives close()'s own result: here the descriptor was closed behind its back.
    Fd stale(b);
    ASSERT_EQ(close(b), 0);
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(stale.get(), -1);
}

// A temporary file made relative to a directory descriptor stays in that directory when its
// path is replaced by a link meanwhile, and carries the mark of this program's own files.
TEST(TempFileCreateAt, CreatesInTheOpenedDirectoryNeverThroughItsPath) {
    TempDir tmp;
    std::string day = tmp.path() + "/day", moved = tmp.path() + "/moved", elsewhere = tmp.path() + "/elsewhere";
    fs::create_directory(day);
    fs::create_directory(elsewhere);
    Fd dir(open(day.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0);
    fs::rename(day, moved);
    fs::create_directory_symlink(elsewhere, day);

    std::string name;
    Fd fd(temp_file_create_at(dir.get(), "202612131200.cdr", name));
    ASSERT_GE(fd.get(), 0);
    EXPECT_TRUE(temp_file_name(name.c_str())) << name;
    EXPECT_EQ(name.rfind("202612131200.cdr" TEMP_MARK, 0), 0u) << name;
    struct stat st;
    ASSERT_EQ(lstat((moved + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is made through the link";

    std::string other;
    Fd second(temp_file_create_at(dir.get(), "202612131200.cdr", other));
    ASSERT_GE(second.get(), 0);
    EXPECT_NE(other, name);
}

// A scratch file is never named in its directory, which another account may write: a name
// there could be renamed away before its removal, root's file left in that account's tree.
// Where the file system refuses unnamed files it lives in memory instead.
TEST(ScratchFile, NeverHasANameInItsDirectory) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "unnamed files refused" : "unnamed files made");
        TempDir dir;
        Fd at(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(at.get(), 0);
        harness::CreatedNames created(dir.path());
        std::optional<harness::UnnamedFilesRefused> refusal;
        if (refused)
            refusal.emplace();
        Fd scratch(scratch_file_create_at(at.get(), "temp_sw1_20240105.tar.gz"));
        ASSERT_GE(scratch.get(), 0) << strerror(errno);
        if (refused) {
            EXPECT_GT(refusal->refused(), 0);
        }
        refusal.reset();
        ASSERT_EQ(write_all(scratch.get(), "scratch", 7), 0);
        char back[8] = {};
        EXPECT_EQ(pread(scratch.get(), back, sizeof(back), 0), 7);
        EXPECT_STREQ(back, "scratch");
        EXPECT_EQ(created.names(), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// A stream written with HoleWriter keeps its bytes, and its blocks of zeros take no room.
TEST(HoleWriter, BlocksOfZerosAreLeftAsHoles) {
    TempDir dir;
    const std::string path = dir.path() + "/restored";
    Fd out(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(out.get(), 0);
    const std::string zeros(8192, '\0');
    std::string want;
    HoleWriter holes(out.get());
    for (const std::string &block : {zeros, std::string("records\n"), zeros}) {
        for (int i = 0; i < (block == zeros ? 512 : 1); i++) {
            ASSERT_EQ(holes.write(block.data(), block.size()), 0);
            want += block;
        }
    }
    ASSERT_EQ(holes.finish(), 0);
    EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), 0) << "rewound";
    EXPECT_EQ(harness::read_file(path), want) << "a stream that ends in zeros keeps its length";
    struct stat st;
    ASSERT_EQ(fstat(out.get(), &st), 0);
    EXPECT_LT((long long)st.st_blocks * 512, 1LL << 20) << "8 MiB of zeros take no room";
}

// write_all goes on after a partial write, and meeting the limit of the file size gives
// EFBIG with exactly the bytes below the limit in the file.
TEST(WriteAll, PartialWritesGoOnAndAFailureGivesItsErrno) {
    TempDir dir;
    const std::string path = dir.path() + "/out";
    std::string data(10000, 'x');
    {
        harness::FileSizeLimit cap(4096);
        Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(out.get(), 0);
        EXPECT_EQ(write_all(out.get(), data.data(), data.size()), EFBIG);
    }
    EXPECT_EQ(fs::file_size(path), 4096u);

    Fd ro(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(write_all(ro.get(), "y", 1), EBADF);
    EXPECT_EQ(write_all(ro.get(), "", 0), 0) << "nothing to write is no write";
    Fd wr(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_EQ(write_all(wr.get(), "y", 1, [] { return 1; }), ECANCELED);
    EXPECT_EQ(write_all(wr.get(), "yz", 2, [] { return 0; }), 0);
    EXPECT_EQ(fs::file_size(path), 4098u) << "a stop before the first write writes nothing";
}

TEST(ReadFull, GathersShortReadsUntilTheEnd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd in(p[0]);
    // Small pieces from another thread: a read of the pipe may give less than was asked.
    std::thread writer([out = Fd(p[1])] {
        for (const char *piece : {"ab", "cde", "f"})
            EXPECT_EQ(write_all(out.get(), piece, strlen(piece)), 0);
    });
    char buf[8] = {};
    EXPECT_EQ(read_full(in.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(read_full(in.get(), buf, sizeof(buf)), 2) << "fewer only at the end";
    EXPECT_EQ(read_full(in.get(), buf, sizeof(buf)), 0);
    writer.join();
    Fd wr(open("/dev/null", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(read_full(wr.get(), buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
