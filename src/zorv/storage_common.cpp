/*
 * The piped-download record shared by the storage front and the drivers' pipe bodies. Its
 * mutex guards only the error flag, written by the download thread and read by the reader.
 */
#define MODULE "Storage"

#include "storage_common.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "daemon.h"
#include "log.h"
#include "xstring.h"

struct pipe_ctl {
    struct store *db;
    threadinfo *thread;
    pthread_mutex_t mutex;
    int error;
    int abort_fd;  /* readable once pipe_ctl_abort ran */
    bool nonblock; /* args.fd switched to non-blocking (by the first write) */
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

size_t pipe_ctl_write(char *ptr, size_t size, size_t nmemb, void *arg) {
    struct pipe_ctl *ctl = static_cast<struct pipe_ctl *>(arg);
    log_assert(ctl != NULL);
    size_t n = size * nmemb, left = n;
    if (!ctl->nonblock) {
        int flags = fcntl(ctl->args.fd, F_GETFL);
        if (flags < 0 || fcntl(ctl->args.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            log_debug_error("Couldn't make the pipe non-blocking!");
            return 0;
        }
        ctl->nonblock = true;
    }
    while (left > 0) {
        if (is_killed())
            return 0;
        ssize_t w = write(ctl->args.fd, ptr, left);
        if (w > 0) {
            ptr += w;
            left -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0 || errno != EAGAIN)
            return 0;
        // The reader is behind: wait for room in the pipe or for the record to be given up.
        struct pollfd fds[2] = {{ctl->args.fd, POLLOUT, 0}, {ctl->abort_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return 0;
        if (fds[1].revents != 0)
            return 0;
    }
    return n;
}

void pipe_ctl_abort(struct pipe_ctl *ctl) {
    log_assert(ctl != NULL);
    uint64_t one = 1;
    if (write(ctl->abort_fd, &one, sizeof one) != sizeof one)
        log_debug_error("Couldn't give up the piped download!");
}

struct pipe_ctl *pipe_ctl_create(struct store *db, void *cfg, const char *path, int fd) {
    struct pipe_ctl *ctl = static_cast<struct pipe_ctl *>(calloc(1, sizeof(struct pipe_ctl)));
    check_mem(ctl);
    if (pthread_mutex_init(&ctl->mutex, nullptr) != 0)
        log_panic("pthread_mutex_init() failed!");
    ctl->abort_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctl->abort_fd < 0)
        log_panic("Couldn't create eventfd!");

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
    close(ctl->abort_fd);
    free(ctl->args.path);
    free(ctl);
}

size_t upload_source_read(char *ptr, size_t size, size_t nmemb, void *arg) {
    upload_source *src = static_cast<upload_source *>(arg);
    log_assert(src != NULL);
    if (is_killed())
        return CURL_READFUNC_ABORT;
    ssize_t got = upload_source_pread(*src, ptr, size * nmemb, src->offset);
    if (got < 0 && errno == ENODATA) {
        log_debug("File '%s' ended after %lld of its %lld bytes", src->label, static_cast<long long>(src->offset),
                  static_cast<long long>(src->size));
        return CURL_READFUNC_ABORT;
    }
    if (got < 0) {
        /* The transfer callbacks' own text: it keeps their empty module name, the one its
         * readers know it by. */
        log_debug_error_as("", "Failed to read %ld bytes from file!", static_cast<long>(size * nmemb));
        return CURL_READFUNC_ABORT;
    }
    src->offset += got;
    return static_cast<size_t>(got);
}
