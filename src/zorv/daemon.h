/*
 * Termination state: one process-wide answer to "has a stop been requested?", the means to
 * request it from a thread (terminate) or a signal handler (daemon_kill), and the main
 * thread's wait for it. The state goes from running to terminated once and never back, not
 * even through daemon_cleanup and a new daemon_init.
 *
 * Every stop request leaves one byte in a wake-up pipe that is never drained; the pipe
 * stays readable from the first request on. A pipe already full of requests has one
 * pending, so further requests are absorbed rather than treated as failures.
 *
 * Thread-safety: every function may be called from any thread; daemon_kill is the only one
 * safe in a signal handler; daemon_wait is for the main thread alone. Every function but
 * daemon_cleanup requires daemon_init first (a PANIC otherwise); the two stop requests,
 * once the pipe has been closed by daemon_cleanup, only set the state.
 */
#ifndef __ZORV_DAEMON_H__
#define __ZORV_DAEMON_H__

#include <time.h>

typedef enum daemon_status {
    D_RUNNING = 0,
    D_TERMINATED = 1,
} daemon_status;

/* Creates the wake-up pipe (non-blocking at both ends). PANIC when called twice. */
void daemon_init(void);
/* 1 once a stop has been requested, else 0. Lock-free. */
int is_killed(void);
/* Requests a stop from a thread: sets the state, broadcasts, writes a wake-up byte. May be
 * called any number of times, also concurrently. */
void terminate(void);
/* Requests a stop from a signal handler: sets the state and writes a byte, takes no lock
 * and calls only async-signal-safe functions. Its fatal paths (called before daemon_init,
 * or the byte cannot be written for a reason other than a full pipe) write a fixed line to
 * standard error and _exit(1). */
void daemon_kill(void);
/* Blocks until a stop is requested, then calls terminate(). Signals that interrupt the wait
 * without requesting a stop are ignored. */
void daemon_wait(void);
/* Closes the wake-up pipe; the state keeps its value. Nothing when not initialised. */
void daemon_cleanup(void);
/* Sleeps until `timeout` whole seconds pass (1) or a stop is requested, through terminate
 * or daemon_kill (0). timeout <= 0 waits for the stop only. 0 at once after a stop. */
int wake_up_at(time_t timeout);

#endif /* __ZORV_DAEMON_H__ */
