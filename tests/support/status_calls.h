/*
 * The status calls of this process (stat, lstat, fstatat, statx and their 64-bit names) that
 * name a file, caught where they reach the C library: what a pass looks at, file by file,
 * whatever way it asks.
 */
#ifndef HALVESTA_TEST_STATUS_CALLS_H
#define HALVESTA_TEST_STATUS_CALLS_H

#include <string>
#include <vector>

namespace harness {

/* While the object lives, the names given to the status calls of this process whose base
 * name ends with one of `suffixes` are kept, in order. One object at a time. */
class StatusCalls {
public:
    explicit StatusCalls(std::vector<std::string> suffixes);
    ~StatusCalls();
    StatusCalls(const StatusCalls &) = delete;
    StatusCalls &operator=(const StatusCalls &) = delete;
    /* The names kept so far. */
    std::vector<std::string> names() const;
};

} // namespace harness

#endif
