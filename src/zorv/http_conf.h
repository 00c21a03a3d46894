/*
 * Settings of the HTTP control server: where it listens, whether it speaks TLS, which client
 * addresses its firewall refuses or admits, and its connection limits. The service fills one
 * record from its settings row; the bind address alone is also what peers publish to each
 * other and what redirects point to.
 *
 * Plain data: a record belongs to whoever holds it and is not locked.
 */
#ifndef __ZORV_HTTP_CONF_H__
#define __ZORV_HTTP_CONF_H__

#include "xstring.h"

/* Address of one HTTP server. */
struct bindaddr {
    char host[16]; /* dotted IPv4 text, NUL-terminated */
    long port;     /* 1 to 65535 when valid */
    int use_ssl;   /* non-zero: HTTPS */
};
/* A heap copy of an address, released with free. */
using AddrPtr = MallocPtr<struct bindaddr>;

struct http_conf {
    struct bindaddr addr;
    StrBuf *ip_blacklist;  /* comma list of refused address patterns; NULL or empty = none */
    StrBuf *ip_whitelist;  /* comma list of admitted address patterns; NULL or empty = none */
    long con_limit;        /* maximum connections; 0 means 1020, negative is invalid */
    long per_ip_con_limit; /* maximum connections per client address; 0 = no limit */
    long con_timeout;      /* idle timeout in seconds; 0 = none */
};

/* Frees both list buffers (the record owns them) and zeroes the record, which itself stays
 * the caller's. NULL is ignored. */
void http_conf_clear(struct http_conf *cfg);

#endif /* __ZORV_HTTP_CONF_H__ */
