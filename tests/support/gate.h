/*
 * A gate for stand-in tasks of threads under test: while closed it holds every thread that
 * passes it, so a test can look at the system with the task in mid-flight; it counts every
 * passage. Thread-safe.
 */
#ifndef HALVESTA_TEST_GATE_H
#define HALVESTA_TEST_GATE_H

#include <condition_variable>
#include <mutex>

namespace harness {

class Gate {
public:
    void close() {
        std::lock_guard<std::mutex> l(m_);
        open_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    /* Counts the passage, then waits while the gate is closed. */
    void pass() {
        std::unique_lock<std::mutex> l(m_);
        entered_++;
        cv_.wait(l, [&] { return open_; });
    }
    int entered() {
        std::lock_guard<std::mutex> l(m_);
        return entered_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    int entered_ = 0;
};

} // namespace harness

#endif
