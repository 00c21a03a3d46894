/*
 * The libcurl glue every storage driver shares: the transfer trace written into the program's
 * logs (with passwords, tokens and authorization headers masked), read callbacks that feed an
 * upload from a FILE or a memory area, write callbacks that discard a reply, collect it in a
 * StrBuf, hash it, fill a memory area or stream it into a descriptor, and curl_perform, the
 * one way the drivers run a request: it aborts the transfer promptly once a stop has been
 * requested and fails a transfer that has made no progress for the stall time.
 *
 * Every read and write callback also polls is_killed() and makes libcurl abort once a stop has
 * been requested. The callbacks keep no state of their own: each runs on the thread performing
 * the transfer, against user data owned by that transfer.
 */
#ifndef __ZORV_CURL_H__
#define __ZORV_CURL_H__

/* The MD5_* calls are the digest interface of the drivers; OpenSSL 3 still ships them. */
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <curl/curl.h>
#include <openssl/md5.h>
#include <stddef.h>

#include <memory>
#include <string>

#include "xstring.h"

/* Trace identity of a handle; each driver keeps one in its settings record. */
struct curl_log_ident {
    const char *module;  /* start of each trace line; "CURL" when NULL or empty */
    const char *unit_id; /* the storage uuid; "undefined" when NULL or empty */
    int debug;           /* non-zero: trace this handle */
    int trace;           /* non-zero: also write the contents of data blocks */
};

/* A fixed memory area libcurl reads from or writes into. The area is not owned. */
typedef struct membuf {
    unsigned char *buf;
    size_t sz;    /* bytes consumed (read side) or produced (write side) so far */
    size_t total; /* length of the data (read side) or capacity of the area (write side) */
} MemBuf;

/* User data of curl_write: the caller initialises ctx (MD5_Init) and finalises it. */
typedef struct curl_write_arg {
    MD5_CTX ctx;
    int fd;
} curl_write_arg;

/* RAII holders for libcurl's handles. */
struct CurlEasyDeleter {
    void operator()(CURL *hnd) const { curl_easy_cleanup(hnd); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
struct CurlSlistDeleter {
    void operator()(struct curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<struct curl_slist, CurlSlistDeleter>;

/* Switches the trace of `handle` on (ident not NULL and ident->debug non-zero: curl_log with
 * ident as its data, verbose mode) or off (verbose mode off, nothing installed). The identity
 * must outlive the handle's transfers. A NULL handle is fatal. Call it on every prepared
 * handle, including one reset for reuse. */
void curl_log_init(CURL *handle, struct curl_log_ident *ident);
/* libcurl debug callback: writes one DEBUG line per event, "<module> <<unit>> ..." (see the
 * source for the forms). Passwords (FTP PASS), authorization headers and the values of secret
 * fields (passwords, client secrets, tokens, assertions) in form or JSON text are masked.
 * Always returns 0. */
int curl_log(CURL *handle, curl_infotype type, char *data, size_t size, void *userp);

/* curl_easy_perform guarded against stops and stalls: the transfer is aborted
 * (CURLE_ABORTED_BY_CALLBACK) within about a second of a stop request, and fails with
 * CURLE_OPERATION_TIMEDOUT when no byte has moved in either direction for the stall time.
 * The drivers run every request through it; it installs libcurl's progress callback for the
 * duration of the call. */
CURLcode curl_perform(CURL *handle);
/* The stall time in seconds (process-wide, default CURL_STALL_SECONDS); values below 1 are
 * taken as 1. Meant for tests and tools; safe from any thread. */
#define CURL_STALL_SECONDS 300L
void curl_set_stall_timeout(long seconds);
long curl_get_stall_timeout(void);

/* Percent-encodes each '/'-separated segment of `path` (RFC 3986 unreserved characters stay),
 * keeping the separators, so that no character of a path read from settings changes the
 * meaning of a URL. NULL gives "". */
std::string curl_escape_path(const char *path);

/* ---- write callbacks: return size * nmemb to go on; any other count ends the transfer ---- */

/* Discards the data; 0 once a stop has been requested. */
size_t curl_nowrite(char *ptr, size_t size, size_t nmemb, void *userdata);
/* Appends the data to the StrBuf given as user data (NULL is fatal); 0 once a stop has been
 * requested. */
size_t curl_strbuf_write(char *ptr, size_t size, size_t nmemb, void *userdata);
/* Feeds the data to the MD5_CTX given as user data (NULL is fatal); 0 once a stop has been
 * requested or when MD5_Update fails. */
size_t curl_calc_checksum(char *ptr, size_t size, size_t nmemb, void *userdata);
/* Copies as much as fits into the MemBuf given as user data (NULL record or area is fatal);
 * returns that count, so data beyond the capacity fails the transfer; 0 once a stop has been
 * requested. */
size_t curl_membuf_write(char *ptr, size_t size, size_t nmemb, void *userdata);
/* Writes all the data to the descriptor carried as the user-data value itself
 * ((void *)(intptr_t)fd); 0 when a write fails or a stop has been requested. */
size_t curl_pipe_write(char *ptr, size_t size, size_t nmemb, void *userdata);
/* Adds the data to the curl_write_arg's digest (even after a stop request), then writes it to
 * its descriptor like curl_pipe_write. NULL is fatal. */
size_t curl_write(char *ptr, size_t size, size_t nmemb, void *userdata);

/* ---- read callbacks: bytes placed in the buffer, 0 at the end, CURL_READFUNC_ABORT ---- */

/* Reads from the FILE * given as user data; aborts on a read error (logged at DEBUG) or once a
 * stop has been requested. */
size_t curl_fread(char *ptr, size_t size, size_t nmemb, void *userdata);
/* Points `mb` at `buf` (len bytes): nothing consumed or produced yet. NULL mb is ignored. */
void curl_membuf_init(MemBuf *mb, void *buf, size_t len);
/* Copies the next bytes of the MemBuf given as user data (NULL record or area is fatal);
 * aborts once a stop has been requested. */
size_t curl_membuf_read(char *ptr, size_t size, size_t nmemb, void *userdata);

#endif /* __ZORV_CURL_H__ */
