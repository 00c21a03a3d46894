/*
 * File-system probes for tests of the service's own files: a cap on the size of the files
 * this process writes (so that one archive, and only one, cannot be built), a lower bound on
 * the size of a minute file, and a record of the names created in a directory while a step
 * runs.
 */
#ifndef HALVESTA_TEST_FS_PROBE_H
#define HALVESTA_TEST_FS_PROBE_H

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

namespace harness {

/* While the object lives, no file this process writes grows beyond `bytes` (the write fails
 * with EFBIG instead of raising SIGXFSZ). Files of other processes are not limited. */
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit saved_;
    struct sigaction saved_action_;
};

/* While the object lives, minute_size_max() is `bytes` (process-wide): minute files and archive
 * entries past it are left alone without writing gigabytes to reach the real bound. */
class MinuteSizeBound {
public:
    explicit MinuteSizeBound(long long bytes);
    ~MinuteSizeBound();
    MinuteSizeBound(const MinuteSizeBound &) = delete;
    MinuteSizeBound &operator=(const MinuteSizeBound &) = delete;
};

/* Every entry below dir, by path, with what it is (a file's content, a link's target, "dir")
 * and its modification time, links never followed: equal snapshots show that nothing there
 * was made, changed or removed. */
std::map<std::string, std::string> snapshot(const std::string &dir);

/* Content of `bytes` bytes that no compressor makes smaller; the same seed always gives the
 * same bytes. */
std::string incompressible(size_t bytes, unsigned seed = 12345);

/* The names created in (or moved into) one directory from the object's creation on, as the
 * kernel reported them: a record, not a poll. Throws when the directory cannot be watched. */
class CreatedNames {
public:
    explicit CreatedNames(const std::string &dir);
    ~CreatedNames();
    CreatedNames(const CreatedNames &) = delete;
    CreatedNames &operator=(const CreatedNames &) = delete;
    /* Every name reported so far, in order. */
    std::vector<std::string> names();

private:
    int fd_;
    std::vector<std::string> names_;
};

/* A small file system of its own, whose change times are whole seconds (ext4 with 128-byte
 * inodes on a loop device), mounted on an empty directory while the object lives. path() is
 * empty when it could not be made or mounted here (no mkfs.ext4, no loop device, no right to
 * mount): why() then says why. */
class WholeSecondTimesFs {
public:
    WholeSecondTimesFs();
    ~WholeSecondTimesFs();
    WholeSecondTimesFs(const WholeSecondTimesFs &) = delete;
    WholeSecondTimesFs &operator=(const WholeSecondTimesFs &) = delete;
    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }

private:
    std::string place_; /* a temporary directory: the image and the mount point */
    std::string path_;
    std::string why_;
};

} // namespace harness

#endif
