/*
 * A task that a hook of the code under test runs once, on a thread of its own, as a control
 * request runs beside a pass; the hook waits for the task to end. A test keeps the object
 * beside the point it sets (test_points.h) and sets the task before the call that reaches the
 * point. Not for points reached from two threads at once.
 */
#ifndef HALVESTA_TEST_ONCE_ON_THREAD_H
#define HALVESTA_TEST_ONCE_ON_THREAD_H

#include <functional>
#include <thread>
#include <utility>

namespace harness {

class OnceOnThread {
public:
    void set(std::function<void()> task) { task_ = std::move(task); }
    /* From the hook: runs the task set, if any, and forgets it. */
    void run() {
        if (!task_)
            return;
        const std::function<void()> task = std::move(task_);
        task_ = nullptr;
        std::thread(task).join();
    }
    /* Whether the task set has run. */
    bool ran() const { return !task_; }

private:
    std::function<void()> task_;
};

} // namespace harness

#endif
