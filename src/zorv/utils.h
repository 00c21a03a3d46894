/*
 * Small utilities: value comparison, swapping, month lengths and millisecond sleeps.
 * Written as functions rather than macros so that each argument is evaluated once and the
 * names do not clash with the standard library.
 */
#ifndef __ZORV_UTILS_H__
#define __ZORV_UTILS_H__

#include <time.h>

#include <type_traits>
#include <utility>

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

#endif /* __ZORV_UTILS_H__ */
