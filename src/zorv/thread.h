/*
 * Thread registry: every thread the system starts for itself is created here and gets its
 * own wake-up pipe. A registered thread sleeps between cycles in thread_wait or
 * thread_timedwait; another thread wakes it with thread_signal, shutdown wakes all of them
 * with thread_signal_all, and both waits answer -1 once a stop has been requested (see
 * daemon.h). thread_join waits for a thread, unregisters it and frees its handle.
 *
 * A wake-up is one byte in the thread's pipe. Wake-ups sent before a wait are not lost and
 * any number of them count as one; a pipe already full of undrained wake-ups has one
 * pending, so a further wake-up is simply absorbed.
 *
 * Thread-safety: every function may be called from any thread; the waits and
 * thread_data_consume act on the calling thread, which must be registered.
 * thread_signal_async is the only function safe in a signal handler. Lock order: the
 * registry lock before a List's own mutex. Every function but threads_init and
 * threads_shutdown requires threads_init first. Broken preconditions and failed system
 * calls end the process (PANIC, exit status 1).
 */
#ifndef __ZORV_THREAD_H__
#define __ZORV_THREAD_H__

#include <time.h>

typedef struct thread_info threadinfo;

/* Creates the registry. PANIC when called twice without threads_shutdown between. */
void threads_init(void);
/* Frees the registry once every thread has been joined; handles still registered are
 * neither joined nor freed. Nothing when not initialised. */
void threads_shutdown(void);

/* Registers and starts a joinable thread running func(arg). Never NULL. The handle stays
 * valid until thread_join. */
threadinfo *thread_create(void *(*func)(void *), void *arg);
/* Registers and starts a detached thread, which unregisters and frees itself when func
 * returns. The handle must not be used once the thread may have ended. */
threadinfo *thread_create_detached(void *(*func)(void *), void *arg);

/* Sleeps until woken, then consumes every pending wake-up. -1 once a stop has been
 * requested, else 0. */
int thread_wait(void);
/* Sleeps until woken or until abstime (seconds since the epoch). -1 once a stop has been
 * requested; 0 when the deadline was reached (or was already past on entry, in which case
 * pending wake-ups stay pending); otherwise the whole seconds still left, 0 when less than
 * one. */
time_t thread_timedwait(time_t abstime);

/* Wakes one registered thread. A handle that is no longer registered (already joined) is
 * reported as a warning and nothing is written; after threads_shutdown this does nothing.
 * A NULL handle is fatal. */
void thread_signal(threadinfo *thread);
/* Async-signal-safe wake-up for signal handlers: takes no lock and never reports. 0 when
 * a wake-up was delivered or is already pending; -1 when the handle is not registered (or
 * the registry has more live threads than it tracks for signal handlers, THREAD_ASYNC_MAX).
 * Never writes into a pipe that has been closed. */
int thread_signal_async(threadinfo *thread);
#define THREAD_ASYNC_MAX 128
/* Wakes every registered thread, oldest first. Nothing after threads_shutdown. */
void thread_signal_all(void);

/* Waits for a joinable thread to end, unregisters it and frees its handle. The body's
 * result, or NULL (and nothing else happens) when the handle is not registered. Fatal for
 * a registered detached thread. */
void *thread_join(threadinfo *thread);
/* Sends sig to a registered thread; fatal when it is not registered. */
void thread_kill(threadinfo *thread, int sig);

/* Replaces the thread's data slot. The old data is released with its destructor (when both
 * are set) after all locks are dropped. Fatal when the thread is not registered. */
void thread_data_push(threadinfo *thread, void *data, void *(*destructor)(void *));
/* Takes the calling thread's data slot, leaving it empty; the caller owns the result
 * (NULL when empty). */
void *thread_data_consume(void);

#endif /* __ZORV_THREAD_H__ */
