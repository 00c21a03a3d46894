/*
 * StrBuf and the string helpers. Buffers grow by exact reallocation (no spare capacity):
 * they hold small texts such as SQL statements, JSON bodies and listing pages.
 */
#define MODULE "XString"

#include "xstring.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "log.h"

namespace {

// Exact reallocation of a buffer's text to `size` bytes; fatal when memory is exhausted.
char *grow(char *str, size_t size) {
    char *next = static_cast<char *>(realloc(str, size));
    check_mem(next);
    return next;
}

} // namespace

StrBuf *strbuf_init(const char *str) {
    StrBuf *sbuf = static_cast<StrBuf *>(calloc(1, sizeof(StrBuf)));
    check_mem(sbuf);
    if (!zstr(str)) {
        sbuf->len = strlen(str);
        sbuf->str = static_cast<char *>(malloc(sbuf->len + 1));
        check_mem(sbuf->str);
        memcpy(sbuf->str, str, sbuf->len + 1);
    }
    return sbuf;
}

StrBuf *strbuf_create(void) { return strbuf_init(nullptr); }

void strbuf_ncat(StrBuf *sbuf, const char *str, size_t len) {
    log_assert(sbuf != NULL);
    if (str == nullptr)
        return;
    if (len == 0)
        len = strlen(str);
    if (len == 0)
        return;
    sbuf->str = grow(sbuf->str, sbuf->len + len + 1);
    memcpy(sbuf->str + sbuf->len, str, len);
    sbuf->len += len;
    sbuf->str[sbuf->len] = '\0';
}

void strbuf_cat(StrBuf *sbuf, const char *str) { strbuf_ncat(sbuf, str, 0); }

int strbuf_compare(const StrBuf *a, const StrBuf *b) {
    size_t alen = strbuf_len(a), blen = strbuf_len(b);
    if (alen == 0 && blen == 0)
        return 0;
    if (alen != blen)
        return alen > blen ? 1 : -1;
    int r = strcmp(a->str, b->str);
    return (r > 0) - (r < 0);
}

void strbuf_copy(StrBuf *dest, const StrBuf *src) {
    log_assert(dest != NULL);
    log_assert(src != NULL);
    if (src->str == nullptr || src->len == 0) {
        strbuf_clear(dest);
        return;
    }
    dest->str = grow(dest->str, src->len + 1);
    memcpy(dest->str, src->str, src->len);
    dest->str[src->len] = '\0';
    dest->len = src->len;
}

StrBuf *strbuf_dup(const StrBuf *sbuf) {
    if (sbuf == nullptr)
        return nullptr;
    StrBuf *copy = strbuf_init(nullptr);
    strbuf_copy(copy, sbuf);
    return copy;
}

void strbuf_move(StrBuf *dest, StrBuf *src) {
    log_assert(dest != NULL);
    log_assert(src != NULL);
    if (dest == src)
        return;
    free(dest->str);
    dest->str = src->str;
    dest->len = src->len;
    src->str = nullptr;
    src->len = 0;
}

// Length of the formatted text, leaving ap unconsumed; negative on an encoding error.
static int formatted_len(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    return n;
}

static void vprintf_at(StrBuf *sbuf, bool append, const char *fmt, va_list ap) {
    log_assert(sbuf != NULL);
    log_assert(fmt != NULL);
    int n = formatted_len(fmt, ap);
    if (n <= 0)
        return;
    size_t offset = append ? sbuf->len : 0;
    sbuf->str = grow(sbuf->str, offset + static_cast<size_t>(n) + 1);
    vsnprintf(sbuf->str + offset, static_cast<size_t>(n) + 1, fmt, ap);
    sbuf->len = offset + static_cast<size_t>(n);
    sbuf->str[sbuf->len] = '\0';
}

void strbuf_vprintf(StrBuf *sbuf, const char *fmt, va_list ap) { vprintf_at(sbuf, false, fmt, ap); }

void strbuf_vprintf_append(StrBuf *sbuf, const char *fmt, va_list ap) {
    vprintf_at(sbuf, true, fmt, ap);
}

void strbuf_sprintf(StrBuf *sbuf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf_at(sbuf, false, fmt, ap);
    va_end(ap);
}

void strbuf_sprintf_append(StrBuf *sbuf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf_at(sbuf, true, fmt, ap);
    va_end(ap);
}

namespace {

// Bounds [start, end) of the text once white space at both ends is dropped.
std::pair<size_t, size_t> strip_bounds(const char *s, size_t len) {
    size_t start = 0;
    while (start < len && isspace(static_cast<unsigned char>(s[start])))
        start++;
    size_t end = len;
    while (end > start + 1 && isspace(static_cast<unsigned char>(s[end - 1])))
        end--;
    if (start == len)
        end = start;
    return {start, end};
}

} // namespace

void strbuf_strip(StrBuf *sbuf) {
    log_assert(sbuf != NULL);
    auto [start, end] = strip_bounds(sbuf->str == nullptr ? "" : sbuf->str, sbuf->len);
    if (start == end) {
        strbuf_clear(sbuf);
        return;
    }
    if (end - start == sbuf->len)
        return;
    memmove(sbuf->str, sbuf->str + start, end - start);
    sbuf->len = end - start;
    sbuf->str[sbuf->len] = '\0';
    char *shrunk = static_cast<char *>(realloc(sbuf->str, sbuf->len + 1));
    if (shrunk == nullptr)
        log_warn("Couldn't partially release memory! Ignoring");
    else
        sbuf->str = shrunk;
}

char *strbuf_getline(const StrBuf *sbuf, size_t *len, size_t *svsz) {
    log_assert(sbuf != NULL);
    log_assert(len != NULL);
    log_assert(svsz != NULL);
    if (*svsz >= sbuf->len) {
        *len = 0;
        return nullptr;
    }
    char *line = sbuf->str + *svsz;
    *len = 0;
    while (*svsz < sbuf->len) {
        char c = sbuf->str[*svsz];
        (*svsz)++;
        if (c == '\n') {
            sbuf->str[*svsz - 1] = '\0';
            if (*len == 0) {
                line++;
                continue;
            }
            break;
        }
        if (c == '\0')
            break;
        (*len)++;
    }
    return line;
}

int strbuf_fread(StrBuf *sbuf, const char *fpath) {
    log_assert(sbuf != NULL);
    log_assert(!zstr(fpath));
    strbuf_clear(sbuf);
    errno = 0;

    struct stat st;
    if (stat(fpath, &st) != 0) {
        int err = errno;
        log_debug("Failed to retrieve information about the file '%s'", fpath);
        return err;
    }
    if (st.st_size == 0)
        return 0;
    FilePtr file(fopen(fpath, "r"));
    if (!file) {
        int err = errno;
        log_debug("Failed to open file '%s' for reading", fpath);
        return err;
    }
    size_t size = static_cast<size_t>(st.st_size);
    sbuf->str = static_cast<char *>(malloc(size + 1));
    check_mem(sbuf->str);
    sbuf->len = fread(sbuf->str, 1, size, file.get());
    sbuf->str[sbuf->len] = '\0';
    int result = 0;
    if (sbuf->len < size) {
        result = ferror(file.get()) ? (errno != 0 ? errno : EIO) : 0;
        log_debug("Failed to read %ld bytes from file '%s'", static_cast<long>(size), fpath);
    }
    return result;
}

void strbuf_clear(StrBuf *sbuf) {
    if (sbuf == nullptr)
        return;
    free(sbuf->str);
    sbuf->str = nullptr;
    sbuf->len = 0;
}

void strbuf_destroy(void *item) {
    StrBuf *sbuf = static_cast<StrBuf *>(item);
    if (sbuf == nullptr)
        return;
    free(sbuf->str);
    free(sbuf);
}

size_t strbuf_len(const StrBuf *sbuf) { return sbuf == nullptr ? 0 : sbuf->len; }

char *strbuf_str(const StrBuf *sbuf) { return sbuf == nullptr ? nullptr : sbuf->str; }

const char *strbuf_cstr(const StrBuf *sbuf) {
    return sbuf == nullptr || sbuf->len == 0 || sbuf->str == nullptr ? "" : sbuf->str;
}

/* ---- string helpers ---- */

bool str_is_number(const char *s) {
    if (zstr(s))
        return false;
    for (; *s != '\0'; s++)
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

void xstrcpy(char *&dest, const char *src, size_t sz) {
    if (src == nullptr)
        return;
    size_t len = strlen(src);
    if (sz != 0 && sz < len)
        len = sz;
    if (len == 0)
        return;
    char *_next = static_cast<char *>(realloc(dest, len + 1));
    check_mem(_next);
    memcpy(_next, src, len);
    _next[len] = '\0';
    dest = _next;
}

char *xstrdup(const char *s) {
    char *copy = nullptr;
    xstrcpy(copy, s, 0);
    return copy;
}

void xsprintf(char *&str, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = formatted_len(fmt, ap);
    if (n > 0) {
        char *_next = static_cast<char *>(realloc(str, static_cast<size_t>(n) + 1));
        check_mem(_next);
        vsnprintf(_next, static_cast<size_t>(n) + 1, fmt, ap);
        str = _next;
    }
    va_end(ap);
}

std::string str_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = formatted_len(fmt, ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

void str_nstrip(char *s, size_t sz) {
    if (s == nullptr)
        return;
    size_t len = strlen(s);
    if (sz == 0 || sz > len)
        sz = len;
    auto [start, end] = strip_bounds(s, sz);
    if (start == end) {
        s[0] = '\0';
        return;
    }
    if (end - start == sz)
        return;
    memmove(s, s + start, end - start);
    s[end - start] = '\0';
}

size_t path_len(const char *path) {
    if (path == nullptr)
        return 0;
    size_t len = strlen(path);
    while (len > 0 && path[len - 1] == '/')
        len--;
    return len;
}

const char *get_basename(const char *path) {
    if (path == nullptr)
        return nullptr;
    size_t len = path_len(path);
    if (len == 0)
        return *path == '\0' ? path : path + strlen(path) - 1;
    while (len > 0 && path[len - 1] != '/')
        len--;
    return path + len;
}

char *get_basename(char *path) { return const_cast<char *>(get_basename(static_cast<const char *>(path))); }

namespace {

template <class Str>
void to_url_alphabet(Str &s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '+')
            s[i] = '-';
        else if (s[i] == '/')
            s[i] = '_';
    }
}

template <class Str>
void from_url_alphabet(Str &s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '-')
            s[i] = '+';
        else if (s[i] == '_')
            s[i] = '/';
    }
}

size_t padding_for(size_t len) { return len % 4 == 2 ? 2 : len % 4 == 3 ? 1 : 0; }

} // namespace

void base64_to_url(char *s) {
    if (s == nullptr)
        return;
    size_t len = strlen(s);
    to_url_alphabet(s, len);
    while (len > 0 && s[len - 1] == '=')
        s[--len] = '\0';
}

void base64_to_url(std::string &s) {
    to_url_alphabet(s, s.size());
    while (!s.empty() && s.back() == '=')
        s.pop_back();
}

void url_to_base64(std::string &s) {
    from_url_alphabet(s, s.size());
    s.append(padding_for(s.size()), '=');
}

int url_to_base64(char *s, size_t size) {
    if (s == nullptr)
        return -1;
    size_t len = strlen(s);
    size_t pad = padding_for(len);
    if (len + pad + 1 > size)
        return -1;
    from_url_alphabet(s, len);
    memset(s + len, '=', pad);
    s[len + pad] = '\0';
    return 0;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The code unit of the four hex digits at text, or -1. */
long hex4(std::string_view text) {
    if (text.size() < 4)
        return -1;
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_value(text[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

void append_utf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool json_unescape(std::string_view in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i >= in.size())
            return false;
        switch (in[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            long cp = hex4(in.substr(i + 1));
            if (cp <= 0)
                return false;
            i += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (in.substr(i + 1, 2) != "\\u")
                    return false;
                long low = hex4(in.substr(i + 3));
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                i += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, static_cast<unsigned long>(cp));
            break;
        }
        default:
            return false;
        }
    }
    return true;
}
