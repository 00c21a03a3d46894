/*
 * Termination state. The state is a lock-free atomic so that daemon_kill can set it from a
 * signal handler that may have interrupted any thread. Every stop request leaves a byte in
 * a pipe that is never drained, so the pipe is readable from the first request on: the
 * main thread's wait and wake_up_at sleep on it, and learn of stops from signal handlers
 * as well as from threads.
 *
 * The write end is published through an atomic together with a count of writers in
 * progress, so that daemon_cleanup never closes it under a writer and a late stop request
 * (a signal during shutdown) never writes into a descriptor that has been closed or reused.
 */
#define MODULE "Daemon"

#include "daemon.h"

#include "log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

namespace {

// Nothing here has a destructor: a PANIC may end the process while other threads run.
std::atomic<int> status{D_RUNNING};
std::atomic<int> initialized{0};
std::atomic<int> ever_initialized{0};
int read_fd = -1;
std::atomic<int> write_fd{-1};
std::atomic<int> writers{0};

static_assert(std::atomic<int>::is_always_lock_free, "the state must be settable from a signal handler");

/* Broken precondition for everything but the stop requests. */
void require_initialized() {
    if (!initialized.load())
        log_panic("Assertion (initialized) failed!");
}

/* Stop requests are accepted after daemon_cleanup (they only set the state then), but
 * not before the first daemon_init. */
bool stop_request_allowed() { return ever_initialized.load() != 0; }

/*
 * Leaves one wake-up byte in the pipe. 0 when written, when the pipe is already full (a
 * wake-up is pending) and when the pipe is closed; -1 with errno set otherwise.
 * Async-signal-safe.
 */
int write_wakeup() {
    int rc = 0;
    writers.fetch_add(1);
    int fd = write_fd.load();
    if (fd >= 0) {
        const char byte = 0;
        ssize_t n;
        do {
            n = write(fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1 && errno != EAGAIN && errno != EWOULDBLOCK)
            rc = -1;
    }
    writers.fetch_sub(1);
    return rc;
}

/* Fatal report from signal context: a fixed line on standard error and _exit. */
[[noreturn]] void signal_safe_panic(const char *line, size_t len) {
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
    _exit(EXIT_FAILURE);
}

#define SIGNAL_SAFE_LINE(text) "PANIC: " MODULE " - " text "\n"
#define SIGNAL_SAFE_PANIC(text) signal_safe_panic(SIGNAL_SAFE_LINE(text), sizeof(SIGNAL_SAFE_LINE(text)) - 1)

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        log_panic("F_GETFL failed!");
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        log_panic("F_SETFL failed!");
}

/* Waits until the pipe is readable or `timeout_ms` passes (-1: no limit). true when
 * readable. Signals that interrupt the wait are ignored. */
bool poll_pipe(int timeout_ms) {
    struct pollfd pfd = {read_fd, POLLIN, 0};
    for (;;) {
        int rc = poll(&pfd, 1, timeout_ms);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            log_panic("poll() failed!");
        errno = 0;
    }
}

} // namespace

void daemon_init(void) {
    if (initialized.load())
        log_panic("Assertion (!initialized) failed!");
    int fds[2];
    if (pipe(fds) != 0)
        log_panic("Couldn't create pipe!");
    set_nonblocking(fds[0]);
    set_nonblocking(fds[1]);
    read_fd = fds[0];
    write_fd.store(fds[1]);
    initialized.store(1);
    ever_initialized.store(1);
}

int is_killed(void) {
    require_initialized();
    return status.load() == D_TERMINATED ? 1 : 0;
}

void terminate(void) {
    if (!stop_request_allowed())
        log_panic("Assertion (initialized) failed!");
    status.store(D_TERMINATED);
    if (write_wakeup() != 0)
        log_panic("Daemon cannot die on its own will!");
}

void daemon_kill(void) {
    int saved_errno = errno;
    if (!stop_request_allowed())
        SIGNAL_SAFE_PANIC("Assertion (initialized) failed!");
    status.store(D_TERMINATED);
    if (write_wakeup() != 0)
        SIGNAL_SAFE_PANIC("Daemon cannot die on its own will!");
    errno = saved_errno;
}

void daemon_wait(void) {
    require_initialized();
    // A stop requested before a daemon_cleanup/daemon_init cycle left no byte in this pipe.
    if (status.load() != D_TERMINATED)
        poll_pipe(-1);
    terminate();
}

void daemon_cleanup(void) {
    if (!initialized.load())
        return;
    initialized.store(0);
    int fd = write_fd.exchange(-1);
    // A stop request that already loaded the old descriptor finishes its write first.
    while (writers.load() != 0)
        sched_yield();
    close(fd);
    close(read_fd);
    read_fd = -1;
}

int wake_up_at(time_t timeout) {
    require_initialized();
    if (timeout <= 0) {
        while (status.load() != D_TERMINATED)
            poll_pipe(-1);
        return 0;
    }
    const time_t deadline = time(nullptr) + timeout;
    while (status.load() != D_TERMINATED) {
        time_t now = time(nullptr);
        if (now >= deadline)
            break;
        long long ms = static_cast<long long>(deadline - now) * 1000;
        poll_pipe(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    }
    return status.load() == D_TERMINATED ? 0 : 1;
}
