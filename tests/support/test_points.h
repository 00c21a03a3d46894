/*
 * A test's step into a point of the service's work (test_point.h), for the life of one object:
 * the step runs at each reach of the point with what the work tells there, and the point is
 * unset when the object goes, however the test ends. What the step keeps lives with the test
 * (captured by the step), never in globals. One object per point at a time.
 */
#ifndef HALVESTA_TEST_POINTS_H
#define HALVESTA_TEST_POINTS_H

#include <functional>

#include "test_point.h"

namespace harness {

class AtPoint {
public:
    using Step = std::function<void(const test_point_at &)>;

    AtPoint(test_point_id point, Step step);
    ~AtPoint();
    AtPoint(const AtPoint &) = delete;
    AtPoint &operator=(const AtPoint &) = delete;

private:
    static void reached(void *context, const test_point_at *at);

    test_point_id point_;
    Step step_;
};

} // namespace harness

#endif
