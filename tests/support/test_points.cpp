#include "test_points.h"

#include <utility>

namespace harness {

AtPoint::AtPoint(test_point_id point, Step step) : point_(point), step_(std::move(step)) {
    test_point_set(point_, reached, this);
}

AtPoint::~AtPoint() { test_point_set(point_, nullptr, nullptr); }

void AtPoint::reached(void *context, const test_point_at *at) { static_cast<AtPoint *>(context)->step_(*at); }

} // namespace harness
