/*
 * The piped-download record shared by the storage front and the drivers' pipe bodies. Its
 * mutex guards only the error flag, written by the download thread and read by the reader.
 */
#define MODULE "Storage"

#include "storage_common.h"

#include <pthread.h>
#include <stdlib.h>

#include "log.h"
#include "xstring.h"

struct pipe_ctl {
    struct store *db;
    threadinfo *thread;
    pthread_mutex_t mutex;
    int error;
    struct pipe_args args;
};

int pipe_ctl_get_error(struct pipe_ctl *ctl) {
    log_assert(ctl != NULL);
    pthread_mutex_lock(&ctl->mutex);
    int error = ctl->error;
    pthread_mutex_unlock(&ctl->mutex);
    return error;
}

void pipe_ctl_set_error(struct pipe_ctl *ctl) {
    log_assert(ctl != NULL);
    pthread_mutex_lock(&ctl->mutex);
    ctl->error = 1;
    pthread_mutex_unlock(&ctl->mutex);
}

struct pipe_args *pipe_ctl_get_args(struct pipe_ctl *ctl) {
    log_assert(ctl != NULL);
    return &ctl->args;
}

struct pipe_ctl *pipe_ctl_create(struct store *db, void *cfg, const char *path, int fd) {
    struct pipe_ctl *ctl = static_cast<struct pipe_ctl *>(calloc(1, sizeof(struct pipe_ctl)));
    check_mem(ctl);
    if (pthread_mutex_init(&ctl->mutex, nullptr) != 0)
        log_panic("pthread_mutex_init() failed!");
    ctl->db = db;
    ctl->args.store = cfg;
    ctl->args.path = xstrdup(path);
    ctl->args.fd = fd;
    return ctl;
}

void pipe_ctl_set_thread(struct pipe_ctl *ctl, threadinfo *thread) {
    log_assert(ctl != NULL);
    ctl->thread = thread;
}

threadinfo *pipe_ctl_get_thread(struct pipe_ctl *ctl) {
    log_assert(ctl != NULL);
    return ctl->thread;
}

struct store *pipe_ctl_get_store(struct pipe_ctl *ctl) {
    log_assert(ctl != NULL);
    return ctl->db;
}

void pipe_ctl_destroy(struct pipe_ctl *ctl) {
    if (ctl == nullptr)
        return;
    pthread_mutex_destroy(&ctl->mutex);
    free(ctl->args.path);
    free(ctl);
}
