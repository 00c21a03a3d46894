/*
 * StrBuf, the growable text buffer every module builds SQL, paths, URLs and bodies in, and
 * the NULL-tolerant string helpers. NULL and "" are both "empty" everywhere.
 *
 * A StrBuf is owned by whoever created it and used by one thread at a time. Its allocation
 * always holds exactly len + 1 bytes. Programming errors (NULL buffer or format) and
 * exhausted memory end the process through log_assert/check_mem.
 */
#ifndef __ZORV_XSTRING_H__
#define __ZORV_XSTRING_H__

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <string_view>

#include "utils.h"

typedef struct strbuf {
    char *str;  /* NUL-terminated text, NULL while empty */
    size_t len; /* bytes before the terminator */
} StrBuf;

/* New heap buffer holding a copy of str (NULL or "" gives an empty buffer). Never NULL. */
StrBuf *strbuf_init(const char *str);
StrBuf *strbuf_create(void);
/* Appends len bytes of str (0 means strlen); NULL str or a zero length changes nothing. */
void strbuf_ncat(StrBuf *sbuf, const char *str, size_t len);
void strbuf_cat(StrBuf *sbuf, const char *str);
/* 0 when both are empty; otherwise the longer is greater; equal lengths by strcmp's sign. */
int strbuf_compare(const StrBuf *a, const StrBuf *b);
void strbuf_copy(StrBuf *dest, const StrBuf *src);
/* New copy of sbuf; NULL gives NULL. */
StrBuf *strbuf_dup(const StrBuf *sbuf);
/* dest takes over src's text; src becomes empty. */
void strbuf_move(StrBuf *dest, StrBuf *src);
/* Replace (or append to) the contents with formatted text. An empty result leaves the
 * buffer unchanged. */
void strbuf_sprintf(StrBuf *sbuf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void strbuf_vprintf(StrBuf *sbuf, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void strbuf_sprintf_append(StrBuf *sbuf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void strbuf_vprintf_append(StrBuf *sbuf, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
/* Removes white space at both ends in place. */
void strbuf_strip(StrBuf *sbuf);
/* In-place line iterator: newlines become NUL, empty lines are skipped. *svsz is the next
 * unread position (0 before the first call); NULL when no line is left. */
char *strbuf_getline(const StrBuf *sbuf, size_t *len, size_t *svsz);
/* Replaces the contents with the whole file. 0, or the errno value of the failure (the
 * buffer then holds what could be read, or nothing). */
int strbuf_fread(StrBuf *sbuf, const char *fpath);
/* Frees the text and zeroes the record (for records embedded elsewhere). NULL ignored. */
void strbuf_clear(StrBuf *sbuf);
/* Frees the text and the record. NULL ignored. Usable as a List item destructor. */
void strbuf_destroy(void *item);
/* Owner of a StrBuf, destroyed with it. */
using StrBufPtr = std::unique_ptr<StrBuf, Releaser<strbuf_destroy>>;

size_t strbuf_len(const StrBuf *sbuf);
char *strbuf_str(const StrBuf *sbuf);
/* The text, "" for a NULL or empty buffer. */
const char *strbuf_cstr(const StrBuf *sbuf);

/* ---- string helpers ---- */

/* True when s is NULL or "". */
inline bool zstr(const char *s) { return s == nullptr || *s == '\0'; }
/* s, or "" when s is NULL. */
inline const char *cstr(const char *s) { return s == nullptr ? "" : s; }
/* True when s is non-empty and every character is a decimal digit. */
bool str_is_number(const char *s);
/* Copies at most sz bytes of src (0 means strlen) into the heap string dest, reallocated to
 * fit. NULL src or a zero length leaves dest unchanged. */
void xstrcpy(char *&dest, const char *src, size_t sz);
/* Heap copy (malloc, free with free()); NULL or "" gives NULL. */
char *xstrdup(const char *s);
/* Formats into the heap string str (reallocated); an empty result keeps the old text. */
void xsprintf(char *&str, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* The formatted text as a std::string; "" when the format cannot be applied. */
std::string str_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Trims white space at both ends of the first sz bytes (0 means strlen) in place. */
void str_nstrip(char *s, size_t sz);
inline void str_strip(char *s) { str_nstrip(s, 0); }
/* Length of path without its trailing "/" characters (NULL and "/" give 0). */
size_t path_len(const char *path);
/* Pointer at the last component of path; trailing "/" stay part of it. NULL gives NULL. */
const char *get_basename(const char *path);
char *get_basename(char *path);
/* Base64 to its URL-safe form without padding, in place. */
void base64_to_url(char *s);
void base64_to_url(std::string &s);
/* URL-safe Base64 back to the standard alphabet with padding. The string form grows as
 * needed; the buffer form needs size > strlen(s) + 2 and returns -1 (s unchanged) when the
 * buffer is too small, 0 otherwise. */
void url_to_base64(std::string &s);
int url_to_base64(char *s, size_t size);
/* Decodes the escape sequences of the inside of a JSON string `in` into out (cleared first).
 * False for an escape that is not valid, a lone surrogate, or one that stands for a NUL
 * character; out then holds the text decoded so far. */
bool json_unescape(std::string_view in, std::string &out);

#endif /* __ZORV_XSTRING_H__ */
