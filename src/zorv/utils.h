/*
 * Small utilities: value comparison, swapping, month lengths, millisecond sleeps and the
 * slot allocator. Written as functions rather than macros so that each argument is
 * evaluated once and the names do not clash with the standard library.
 */
#ifndef __LIBZORV_UTILS_H__
#define __LIBZORV_UTILS_H__

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <type_traits>
#include <utility>

/* Deleter of a std::unique_ptr that hands the pointer to the C function releasing it. The
 * holder of each library type is declared once, beside the type. */
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T *p) const {
        Release(p);
    }
};

/* A block from malloc and friends, released with free. */
template <class T>
using MallocPtr = std::unique_ptr<T, Releaser<free>>;
using CharPtr = MallocPtr<char>;
/* An open stdio stream, closed with fclose (its result unread). */
using FilePtr = std::unique_ptr<FILE, Releaser<fclose>>;

/* Smaller of two values; on a tie the second. */
template <class A, class B>
constexpr std::common_type_t<A, B> min(A a, B b) {
    using T = std::common_type_t<A, B>;
    return static_cast<T>(a) < static_cast<T>(b) ? static_cast<T>(a) : static_cast<T>(b);
}

/* Larger of two values; on a tie the second. */
template <class A, class B>
constexpr std::common_type_t<A, B> max(A a, B b) {
    using T = std::common_type_t<A, B>;
    return static_cast<T>(a) > static_cast<T>(b) ? static_cast<T>(a) : static_cast<T>(b);
}

/* Swaps the values of two lvalues. */
template <class T>
inline void replace(T &a, T &b) {
    std::swap(a, b);
}

/* Number of days (28 to 31) of the month of `tm`, computed in UTC. */
inline int tm_get_mday_max(const struct tm *tm) {
    struct tm next = {};
    next.tm_year = tm->tm_year + (tm->tm_mon == 11 ? 1 : 0);
    next.tm_mon = tm->tm_mon == 11 ? 0 : tm->tm_mon + 1;
    next.tm_mday = 1;
    time_t last = timegm(&next) - 1;
    struct tm out;
    gmtime_r(&last, &out);
    return out.tm_mday;
}
inline int tm_get_mday_max(const struct tm &tm) { return tm_get_mday_max(&tm); }

/* Sleeps `ms` milliseconds; nothing for 0 or less. */
inline void msleep(long ms) {
    if (ms <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

/* Growth step of alloc_next, in bytes (doubled until it holds at least two slots). */
#define BUF_ALLOC_CHUNK 1024

/* Hands out the next zero-filled slot of item_size bytes from a growable block kept by the
 * caller in three variables: *buf (NULL at the start), *buf_sz (slots in use, 0) and
 * *allocated (slots the block holds, 0). The slot is at index *buf_sz, which then grows by
 * one; growing moves the block, so earlier slot pointers become stale. The caller frees
 * *buf (and may shrink it to *buf_sz slots). NULL arguments, a zero item_size and
 * exhausted memory are fatal. Not thread-safe for one block. */
void *alloc_next(void **buf, size_t *buf_sz, size_t *allocated, size_t item_size);

#endif /* __LIBZORV_UTILS_H__ */
