/*
 * Locked list: a doubly linked FIFO with one mutex over its items and counters, one
 * condition variable shared by waiting producers and consumers, and a caller-level mutex
 * for compound steps.
 */
#define MODULE "List"

#include "list.h"

#include "log.h"

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

struct item {
    item *next;
    item *prev;
    void *data;
};

class Guard {
public:
    explicit Guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Guard() { pthread_mutex_unlock(m_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    pthread_mutex_t *m_;
};

} // namespace

struct List {
    item *top;
    item *last;
    size_t len;
    size_t max_len;
    void (*destructor)(void *data);
    long consumers;
    long producers;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_mutex_t lock;
};

namespace {

void wake_producers(List *list) {
    if (list->producers > 0)
        pthread_cond_broadcast(&list->cond);
}

void wake_consumers(List *list) {
    if (list->consumers > 0)
        pthread_cond_broadcast(&list->cond);
}

int insert(List *list, void *data, bool noblock) {
    log_assert(list != NULL);
    item *it = static_cast<item *>(malloc(sizeof(item)));
    check_mem(it);
    it->next = nullptr;
    it->data = data;

    Guard guard(&list->mutex);
    for (;;) {
        if (list->max_len == 0 || list->len < list->max_len) {
            log_assert(list->len < SIZE_MAX);
            it->prev = list->last;
            if (list->last != nullptr)
                list->last->next = it;
            else
                list->top = it;
            list->last = it;
            list->len++;
            wake_consumers(list);
            return 0;
        }
        if (noblock || list->consumers == 0) {
            free(it);
            return -1;
        }
        log_assert(list->producers < LONG_MAX);
        list->producers++;
        pthread_cond_wait(&list->cond, &list->mutex);
        list->producers--;
    }
}

void *extract(List *list, bool noblock) {
    log_assert(list != NULL);
    item *it = nullptr;
    {
        Guard guard(&list->mutex);
        for (;;) {
            if (list->len > 0) {
                log_assert(list->top != NULL);
                it = list->top;
                list->top = it->next;
                if (list->top != nullptr)
                    list->top->prev = nullptr;
                else
                    list->last = nullptr;
                list->len--;
                wake_producers(list);
                break;
            }
            if (noblock || list->producers == 0)
                return nullptr;
            log_assert(list->consumers < LONG_MAX);
            list->consumers++;
            pthread_cond_wait(&list->cond, &list->mutex);
            list->consumers--;
        }
    }
    void *data = it->data;
    free(it);
    return data;
}

/* Runs the destructor on every item and frees them; the list's mutex is held. */
void free_items(List *list) {
    item *it = list->top;
    while (it != nullptr) {
        item *next = it->next;
        if (list->destructor != nullptr)
            list->destructor(it->data);
        free(it);
        it = next;
    }
    list->top = nullptr;
    list->last = nullptr;
    list->len = 0;
}

} // namespace

List *list_create(size_t max_len, void (*destructor)(void *data)) {
    List *list = static_cast<List *>(calloc(1, sizeof(List)));
    check_mem(list);
    list->max_len = max_len;
    list->destructor = destructor;
    if (pthread_mutex_init(&list->mutex, nullptr) != 0 || pthread_mutex_init(&list->lock, nullptr) != 0)
        log_panic("Couldn't initialize mutex!");
    if (pthread_cond_init(&list->cond, nullptr) != 0)
        log_panic("Couldn't initialize cond variable!");
    return list;
}

int list_produce(List *list, void *data) { return insert(list, data, false); }

int list_produce_noblock(List *list, void *data) { return insert(list, data, true); }

void *list_consume(List *list) { return extract(list, false); }

void *list_consume_noblock(List *list) { return extract(list, true); }

void *list_get(List *list, long pos) {
    log_assert(list != NULL);
    log_assert(pos >= 0);
    Guard guard(&list->mutex);
    if (static_cast<size_t>(pos) >= list->len)
        return nullptr;
    item *it = list->top;
    for (long i = 0; i < pos; i++)
        it = it->next;
    return it->data;
}

size_t list_len(List *list) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    return list->len;
}

void *list_find(List *list, void *data) {
    log_assert(list != NULL);
    log_assert(data != NULL);
    Guard guard(&list->mutex);
    for (item *it = list->top; it != nullptr; it = it->next)
        if (it->data == data)
            return data;
    return nullptr;
}

int list_remove(List *list, void *data) {
    log_assert(list != NULL);
    log_assert(data != NULL);
    item *found = nullptr;
    {
        Guard guard(&list->mutex);
        for (item *it = list->top; it != nullptr; it = it->next) {
            if (it->data == data) {
                found = it;
                break;
            }
        }
        if (found == nullptr)
            return -1;
        if (found->prev != nullptr)
            found->prev->next = found->next;
        else
            list->top = found->next;
        if (found->next != nullptr)
            found->next->prev = found->prev;
        else
            list->last = found->prev;
        list->len--;
        wake_producers(list);
    }
    free(found);
    return 0;
}

void list_foreach(List *list, void (*cb)(void *data, void *arg), void *arg) {
    log_assert(list != NULL);
    log_assert(cb != NULL);
    Guard guard(&list->mutex);
    for (item *it = list->top; it != nullptr; it = it->next)
        cb(it->data, arg);
}

void list_lock(List *list) {
    log_assert(list != NULL);
    pthread_mutex_lock(&list->lock);
}

void list_unlock(List *list) {
    log_assert(list != NULL);
    pthread_mutex_unlock(&list->lock);
}

void list_add_producer(List *list) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    log_assert(list->producers < LONG_MAX);
    list->producers++;
}

void list_remove_producer(List *list) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    log_assert(list->producers > 0);
    list->producers--;
    pthread_cond_broadcast(&list->cond);
}

void list_add_consumer(List *list) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    log_assert(list->consumers < LONG_MAX);
    list->consumers++;
}

void list_remove_consumer(List *list) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    log_assert(list->consumers > 0);
    list->consumers--;
    pthread_cond_broadcast(&list->cond);
}

void list_set_max_len(List *list, size_t new_len) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    list->max_len = new_len;
}

void list_wait_consumed(List *list) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    log_assert(list->producers == 0);
    list->producers = 1;
    while (list->len > 0)
        pthread_cond_wait(&list->cond, &list->mutex);
    list->producers = 0;
    wake_consumers(list);
}

void list_clear(List *list) {
    log_assert(list != NULL);
    Guard guard(&list->mutex);
    free_items(list);
    wake_producers(list);
}

void list_destroy(List *list) {
    if (list == nullptr)
        return;
    {
        Guard guard(&list->mutex);
        log_assert(list->producers == 0);
        log_assert(list->consumers == 0);
        free_items(list);
    }
    pthread_mutex_destroy(&list->mutex);
    pthread_cond_destroy(&list->cond);
    pthread_mutex_destroy(&list->lock);
    free(list);
}
