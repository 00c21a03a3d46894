/*
 * Thread registry. Every registered thread owns a wake-up pipe, non-blocking at both ends;
 * the registry (a List) and its caller-level lock keep a handle alive while another thread
 * writes into its pipe. Signal handlers cannot take that lock, so each live handle also
 * occupies a slot of a fixed lock-free table through which thread_signal_async finds the
 * pipe; a slot is released, waiting for any handler still writing, before the pipe closes.
 */
#define MODULE "Threading"

#include "thread.h"

#include "daemon.h"
#include "list.h"
#include "log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

struct thread_info {
    pthread_t tid;
    int detached;
    void *(*func)(void *);
    void *arg;
    void *data;
    void *(*destructor)(void *);
    int pfds[2];
    pthread_mutex_t mutex;
    int async_slot; /* index in async_slots, -1 when the table was full */
};

namespace {

// Nothing here has a destructor: a PANIC may end the process while other threads run.
std::atomic<int> initialized{0};
std::atomic<int> ever_initialized{0};
List *threads_list;
pthread_key_t ti_key;

struct AsyncSlot {
    std::atomic<int> claimed;
    std::atomic<threadinfo *> owner;
    std::atomic<int> fd;
    std::atomic<int> users; /* signal handlers between look-up and write */
};
AsyncSlot async_slots[THREAD_ASYNC_MAX];

void require_initialized() {
    if (!initialized.load())
        log_panic("Assertion (initialized) failed!");
}

/* Wake-ups are accepted, and dropped, once the registry has been shut down. */
bool wakeups_accepted() {
    if (initialized.load())
        return true;
    if (!ever_initialized.load())
        log_panic("Assertion (initialized) failed!");
    return false;
}

/* One wake-up byte. 0 when written or already pending (pipe full), -1 with errno set.
 * Async-signal-safe. */
int write_wakeup(int fd) {
    const char byte = 0;
    ssize_t n;
    do {
        n = write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return -1;
}

void async_claim(threadinfo *thread) {
    thread->async_slot = -1;
    for (int i = 0; i < THREAD_ASYNC_MAX; i++) {
        int expected = 0;
        if (async_slots[i].claimed.compare_exchange_strong(expected, 1)) {
            async_slots[i].fd.store(thread->pfds[1]);
            async_slots[i].owner.store(thread);
            thread->async_slot = i;
            return;
        }
    }
    log_debug("No slot left for signal-handler wake-ups of a new thread");
}

void async_release(threadinfo *thread) {
    if (thread->async_slot < 0)
        return;
    AsyncSlot &slot = async_slots[thread->async_slot];
    slot.owner.store(nullptr);
    while (slot.users.load() != 0)
        sched_yield();
    slot.fd.store(-1);
    slot.claimed.store(0);
    thread->async_slot = -1;
}

threadinfo *threadinfo_create() {
    threadinfo *thread = static_cast<threadinfo *>(calloc(1, sizeof(threadinfo)));
    check_mem(thread);
    if (pipe(thread->pfds) != 0)
        log_panic("Couldn't create pipe!");
    for (int fd : thread->pfds) {
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
            log_panic("Couldn't initialize nonblocking pipe!");
    }
    int rc = pthread_mutex_init(&thread->mutex, nullptr);
    if (rc != 0) {
        errno = rc;
        log_panic("Couldn't initialize mutex!");
    }
    async_claim(thread);
    return thread;
}

void threadinfo_destroy(threadinfo *thread) {
    if (thread == nullptr)
        return;
    async_release(thread);
    if (thread->data != nullptr && thread->destructor != nullptr)
        thread->destructor(thread->data);
    close(thread->pfds[0]);
    close(thread->pfds[1]);
    pthread_mutex_destroy(&thread->mutex);
    free(thread);
}

/* Writes the wake-up byte of a registered thread; the registry lock is held. */
void thread_interrupt(threadinfo *thread) {
    if (write_wakeup(thread->pfds[1]) != 0)
        log_panic("Couldn't interrupt thread!");
}

void interrupt_each(void *data, void *) { thread_interrupt(static_cast<threadinfo *>(data)); }

void *thread_run(void *arg) {
    threadinfo *thread = static_cast<threadinfo *>(arg);
    log_assert(thread != NULL);
    log_assert(thread->func != NULL);
    if (pthread_setspecific(ti_key, thread) != 0)
        log_panic("Couldn't set thread-specific data!");
    void *retval = thread->func(thread->arg);
    if (!thread->detached)
        return retval;

    list_lock(threads_list);
    int rc = list_remove(threads_list, thread);
    list_unlock(threads_list);
    if (rc != 0)
        log_panic("Couldn't find ourselves in the list of threads!");
    pthread_setspecific(ti_key, nullptr);
    threadinfo_destroy(thread);
    return nullptr;
}

threadinfo *thread_insert(int detached, void *(*func)(void *), void *arg) {
    log_assert(func != NULL);
    require_initialized();
    threadinfo *thread = threadinfo_create();
    thread->func = func;
    thread->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached) {
        thread->detached = 1;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    // Registered before it runs; the lock keeps a detached thread that ends at once from
    // unregistering before it has been registered.
    list_lock(threads_list);
    list_produce_noblock(threads_list, thread);
    int rc = pthread_create(&thread->tid, &attr, thread_run, thread);
    if (rc != 0) {
        errno = rc;
        log_panic("Couldn't create new thread!");
    }
    list_unlock(threads_list);
    pthread_attr_destroy(&attr);
    return thread;
}

threadinfo *self() {
    require_initialized();
    threadinfo *thread = static_cast<threadinfo *>(pthread_getspecific(ti_key));
    log_assert(thread != NULL);
    return thread;
}

void drain(int fd) {
    char buf[256];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof(buf));
    } while (n > 0 || (n < 0 && errno == EINTR));
    errno = 0;
}

} // namespace

void threads_init(void) {
    if (initialized.load())
        log_panic("Assertion (!initialized) failed!");
    threads_list = list_create(0, nullptr);
    if (pthread_key_create(&ti_key, nullptr) != 0)
        log_panic("Couldn't initialize thread-specific key!");
    initialized.store(1);
    ever_initialized.store(1);
}

void threads_shutdown(void) {
    if (!initialized.load())
        return;
    initialized.store(0);
    list_destroy(threads_list);
    threads_list = nullptr;
    pthread_key_delete(ti_key);
}

threadinfo *thread_create(void *(*func)(void *), void *arg) { return thread_insert(0, func, arg); }

threadinfo *thread_create_detached(void *(*func)(void *), void *arg) { return thread_insert(1, func, arg); }

int thread_wait(void) {
    threadinfo *thread = self();
    struct pollfd pfd = {thread->pfds[0], POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0) {
        if (errno != EINTR)
            log_panic("poll() failed!");
        errno = 0;
    }
    drain(thread->pfds[0]);
    return is_killed() ? -1 : 0;
}

time_t thread_timedwait(time_t abstime) {
    threadinfo *thread = self();
    struct pollfd pfd = {thread->pfds[0], POLLIN, 0};
    struct timespec now;
    bool woken = false;
    for (;;) {
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec >= abstime)
            break;
        time_t secs = abstime - now.tv_sec;
        long long ms = INT_MAX;
        if (secs <= INT_MAX / 1000)
            ms = static_cast<long long>(secs) * 1000 - now.tv_nsec / 1000000;
        int rc = poll(&pfd, 1, static_cast<int>(ms));
        if (rc > 0) {
            woken = true;
            break;
        }
        if (rc < 0) {
            if (errno != EINTR)
                log_panic("poll() failed!");
            errno = 0;
        }
    }
    if (woken)
        drain(thread->pfds[0]);
    if (is_killed())
        return -1;
    if (!woken)
        return 0;
    // Whole seconds left: a wake-up in the last second counts as the deadline.
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec >= abstime)
        return 0;
    return abstime - now.tv_sec - (now.tv_nsec > 0 ? 1 : 0);
}

void thread_signal(threadinfo *thread) {
    log_assert(thread != NULL);
    if (!wakeups_accepted())
        return;
    list_lock(threads_list);
    bool registered = list_find(threads_list, thread) != nullptr;
    if (registered)
        thread_interrupt(thread);
    list_unlock(threads_list);
    if (!registered) {
        errno = 0;
        log_warn("Attempted to interrupt joined or non-existent thread!");
    }
}

int thread_signal_async(threadinfo *thread) {
    if (thread == nullptr)
        return -1;
    int saved_errno = errno;
    int rc = -1;
    for (AsyncSlot &slot : async_slots) {
        if (slot.owner.load() != thread)
            continue;
        slot.users.fetch_add(1);
        // Still the same owner: its pipe cannot close until users drops back.
        if (slot.owner.load() == thread) {
            int fd = slot.fd.load();
            if (fd >= 0 && write_wakeup(fd) == 0)
                rc = 0;
        }
        slot.users.fetch_sub(1);
        break;
    }
    errno = saved_errno;
    return rc;
}

void thread_signal_all(void) {
    if (!wakeups_accepted())
        return;
    list_lock(threads_list);
    list_foreach(threads_list, interrupt_each, nullptr);
    list_unlock(threads_list);
}

void *thread_join(threadinfo *thread) {
    log_assert(thread != NULL);
    require_initialized();
    list_lock(threads_list);
    bool registered = list_find(threads_list, thread) != nullptr;
    list_unlock(threads_list);
    if (!registered)
        return nullptr;
    log_assert(!thread->detached);

    void *retval = nullptr;
    int rc = pthread_join(thread->tid, &retval);
    if (rc != 0) {
        errno = rc;
        log_panic("Couldn't join thread!");
    }
    list_lock(threads_list);
    list_remove(threads_list, thread);
    list_unlock(threads_list);
    threadinfo_destroy(thread);
    return retval;
}

void thread_kill(threadinfo *thread, int sig) {
    log_assert(thread != NULL);
    require_initialized();
    list_lock(threads_list);
    if (list_find(threads_list, thread) == nullptr)
        log_panic("Attempted to signal joined or non-existent thread!");
    int rc = pthread_kill(thread->tid, sig);
    if (rc != 0) {
        errno = rc;
        log_panic("Couldn't send signal <%d> to a thread!", sig);
    }
    list_unlock(threads_list);
}

void thread_data_push(threadinfo *thread, void *data, void *(*destructor)(void *)) {
    log_assert(thread != NULL);
    require_initialized();
    list_lock(threads_list);
    if (list_find(threads_list, thread) == nullptr)
        log_panic("Attempted to interact with joined or non-existent thread!");
    pthread_mutex_lock(&thread->mutex);
    void *old_data = thread->data;
    void *(*old_destructor)(void *) = thread->destructor;
    thread->data = data;
    thread->destructor = destructor;
    pthread_mutex_unlock(&thread->mutex);
    list_unlock(threads_list);
    if (old_data != nullptr && old_destructor != nullptr)
        old_destructor(old_data);
}

void *thread_data_consume(void) {
    threadinfo *thread = self();
    pthread_mutex_lock(&thread->mutex);
    void *data = thread->data;
    thread->data = nullptr;
    thread->destructor = nullptr;
    pthread_mutex_unlock(&thread->mutex);
    return data;
}
