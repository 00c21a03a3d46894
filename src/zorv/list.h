/*
 * List: the library's one container, a FIFO of untyped item pointers guarded by its own
 * mutex. It appends, reads by position, finds, removes and walks items, and optionally hands
 * items over between blocking producers and consumers with a bounded length. A second,
 * caller-level mutex (list_lock/list_unlock) lets a caller make several operations appear as
 * one; the list's own operations never take it, so they may be called while it is held.
 *
 * Thread-safety: every operation may be called from any thread; each takes the list's own
 * mutex for its own duration only, so results are snapshots. Lock order: list_lock before
 * the list's own mutex. The foreach callback and the item destructor run with the list's
 * mutex held and must not call operations of the same list.
 *
 * Ownership: the list owns its items' data only through the destructor given to
 * list_create (run by list_clear and list_destroy); list_remove and the consume calls hand
 * the data back without running it. Data pointers are compared by identity.
 *
 * Every failure is fatal (PANIC, exit status 1): a NULL list (except in list_destroy),
 * exhausted memory, broken counters. The non-fatal outcomes are the results documented
 * below.
 */
#ifndef __ZORV_LIST_H__
#define __ZORV_LIST_H__

#include <stddef.h>

#include "utils.h"

typedef struct List List;

/* New empty list holding at most max_len items (0 = unbounded). destructor, when not NULL,
 * releases each item's data left at list_clear/list_destroy. Never NULL. */
List *list_create(size_t max_len, void (*destructor)(void *data));

/* Appends data. On a full list waits for room while a consumer exists. 0 when added, -1
 * when the list is full and nobody can make room. An unbounded list always gives 0. */
int list_produce(List *list, void *data);
/* Appends data; -1 at once when the list is full, else 0. */
int list_produce_noblock(List *list, void *data);

/* Removes and returns the oldest item, waiting while the list is empty and a producer
 * exists. NULL when nothing can come (or the item's data was NULL). */
void *list_consume(List *list);
/* Removes and returns the oldest item; NULL at once when empty. */
void *list_consume_noblock(List *list);

/* Item at pos counted from the oldest (0); NULL when pos >= length. The data stays the
 * list's. A negative pos is fatal. Linear in pos. */
void *list_get(List *list, long pos);
size_t list_len(List *list);
/* data when an item holds that pointer, else NULL. NULL data is fatal. */
void *list_find(List *list, void *data);
/* Unlinks the oldest item holding data without running the destructor. 0, or -1 when
 * absent. NULL data is fatal. */
int list_remove(List *list, void *data);
/* Calls cb(data, arg) for every item, oldest first, with the list's mutex held. */
void list_foreach(List *list, void (*cb)(void *data, void *arg), void *arg);

/* Caller-level mutex for compound steps; independent of the list's own mutex. */
void list_lock(List *list);
void list_unlock(List *list);

/* Producer/consumer registration for blocking hand-over. Unregistering the last producer
 * releases blocked consumers (they get NULL); the last consumer releases blocked producers
 * of a full list (they get -1). Unregistering with a zero count is fatal. */
void list_add_producer(List *list);
void list_remove_producer(List *list);
void list_add_consumer(List *list);
void list_remove_consumer(List *list);

/* Changes the maximum length (0 = unbounded). Blocked producers see it at the next
 * wake-up; nobody is woken here. */
void list_set_max_len(List *list, size_t new_len);
/* Blocks until the list is empty. Fatal when a producer is registered or waiting. */
void list_wait_consumed(List *list);
/* Runs the destructor on every item's data and empties the list. */
void list_clear(List *list);
/* Runs the destructor on every item's data (oldest first) and frees the list. NULL is
 * ignored. Fatal while a producer or consumer is registered or waiting. Must be the
 * owner's last call on the list. */
void list_destroy(List *list);
/* Owner of a List, destroyed (items released) with it. */
using ListPtr = std::unique_ptr<List, Releaser<list_destroy>>;

#endif /* __ZORV_LIST_H__ */
