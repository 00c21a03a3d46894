/*
 * Slot allocator: a block of fixed-size slots that grows by at least BUF_ALLOC_CHUNK bytes
 * at a time.
 */

#include "utils.h"

#include "log.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void *alloc_next(void **buf, size_t *buf_sz, size_t *allocated, size_t item_size) {
    log_assert(buf != NULL);
    log_assert(buf_sz != NULL);
    log_assert(allocated != NULL);
    log_assert(item_size > 0);

    if (*buf_sz >= *allocated) {
        size_t chunk = BUF_ALLOC_CHUNK;
        while (chunk < 2 * item_size && chunk <= SIZE_MAX / 2)
            chunk *= 2;
        void *next = nullptr;
        // Sizes that do not fit in size_t count as exhausted memory.
        if (chunk >= 2 * item_size && item_size <= SIZE_MAX / 2 && *allocated <= (SIZE_MAX - chunk) / item_size)
            next = realloc(*buf, chunk + item_size * *allocated);
        check_mem(next);
        *buf = next;
        *allocated += chunk / item_size;
    }
    void *slot = static_cast<char *>(*buf) + item_size * *buf_sz;
    memset(slot, 0, item_size);
    (*buf_sz)++;
    return slot;
}
