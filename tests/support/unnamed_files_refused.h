/*
 * A file system that has no unnamed files, as NFS, CIFS and many FUSE file systems answer: an
 * open asking for one (O_TMPFILE) is refused where it reaches the system, so every way the
 * program asks for a scratch file meets the refusal.
 */
#ifndef HALVESTA_TEST_UNNAMED_FILES_REFUSED_H
#define HALVESTA_TEST_UNNAMED_FILES_REFUSED_H

namespace harness {

/* While the object lives, every openat of this process that asks for an unnamed file fails with
 * EOPNOTSUPP. One object at a time. */
class UnnamedFilesRefused {
public:
    UnnamedFilesRefused();
    ~UnnamedFilesRefused();
    UnnamedFilesRefused(const UnnamedFilesRefused &) = delete;
    UnnamedFilesRefused &operator=(const UnnamedFilesRefused &) = delete;
    /* How many opens were refused so far. */
    long refused() const;
};

} // namespace harness

#endif
