/*
 * Runs a scope in another local time zone (header-only). Code that decides by UTC days and
 * hours must give the same answers whatever the host's zone; a zone far from UTC makes a
 * local-time slip visible. The previous TZ comes back when the object goes away.
 */
#ifndef HALVESTA_TEST_TIME_ZONE_H
#define HALVESTA_TEST_TIME_ZONE_H

#include <stdlib.h>
#include <time.h>

#include <string>

namespace harness {

/* 14 hours ahead of UTC: UTC 10:00 is already the next local day. */
inline constexpr const char *far_ahead_zone = "Pacific/Kiritimati";

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone = far_ahead_zone) {
        const char *tz = getenv("TZ");
        had_ = tz != nullptr;
        if (had_)
            saved_ = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

} // namespace harness

#endif
