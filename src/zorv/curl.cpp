/*
 * Transfer callbacks and trace shared by the storage drivers. This unit has no module name of
 * its own: the trace lines name their module inside the text.
 */
#define MODULE ""

#include "curl.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string_view>

#include "daemon.h"
#include "fs.h"
#include "log.h"
#include "utils.h"

namespace {

std::atomic<long> stall_seconds{CURL_STALL_SECONDS};

const char *const secret_keys[] = {
    "pass",          "password",      "passwd", "passphrase", "secret",      "client_secret",
    "refresh_token", "access_token", "id_token", "token",     "assertion",   "private_key",
};

const char mask[] = "****";

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ieq(s.substr(0, prefix.size()), prefix);
}

bool is_secret_key(std::string_view key) {
    for (const char *k : secret_keys)
        if (ieq(key, k))
            return true;
    return false;
}

// Protocol lines carrying a credential: the FTP login commands and HTTP authorization headers.
// The command or header name stays, and for headers the scheme word too.
void redact_lines(std::string &s) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t eol = s.find('\n', pos);
        if (eol == std::string::npos)
            eol = s.size();
        size_t end = eol;
        if (end > pos && s[end - 1] == '\r')
            end--;
        std::string_view line(s.data() + pos, end - pos);
        size_t from = std::string::npos;
        if (istarts(line, "PASS ") || istarts(line, "ACCT ")) {
            from = pos + 5;
        } else if (istarts(line, "Authorization:") || istarts(line, "Proxy-Authorization:")) {
            from = pos + line.find(':') + 1;
            while (from < end && s[from] == ' ')
                from++;
            size_t sp = s.find(' ', from);
            if (sp != std::string::npos && sp < end)
                from = sp + 1;
        }
        if (from != std::string::npos && from < end) {
            s.replace(from, end - from, mask);
            eol = from + sizeof(mask) - 1 + (eol - end);
        }
        pos = eol + 1;
    }
}

bool form_delim(char c) {
    return c == '&' || c == '?' || c == ';' || c == '"' || c == '\'' || isspace(static_cast<unsigned char>(c));
}

// key=value pairs of forms, queries and cookies whose key names a secret.
void redact_form(std::string &s) {
    for (size_t eq = s.find('='); eq != std::string::npos; eq = s.find('=', eq + 1)) {
        size_t kb = eq;
        while (kb > 0 && !form_delim(s[kb - 1]) && s[kb - 1] != '=')
            kb--;
        if (!is_secret_key(std::string_view(s.data() + kb, eq - kb)))
            continue;
        size_t ve = eq + 1;
        while (ve < s.size() && !form_delim(s[ve]))
            ve++;
        if (ve > eq + 1)
            s.replace(eq + 1, ve - eq - 1, mask);
    }
}

// End (index of the closing quote) of the JSON string whose opening quote is at `open`.
size_t json_string_end(const std::string &s, size_t open) {
    for (size_t i = open + 1; i < s.size(); i++) {
        if (s[i] == '\\')
            i++;
        else if (s[i] == '"')
            return i;
    }
    return std::string::npos;
}

// "key": "value" members whose key names a secret.
void redact_json(std::string &s) {
    size_t i = s.find('"');
    while (i != std::string::npos) {
        size_t close = json_string_end(s, i);
        if (close == std::string::npos)
            return;
        std::string_view key(s.data() + i + 1, close - i - 1);
        size_t j = close + 1;
        while (j < s.size() && isspace(static_cast<unsigned char>(s[j])))
            j++;
        if (j < s.size() && s[j] == ':' && is_secret_key(key)) {
            j++;
            while (j < s.size() && isspace(static_cast<unsigned char>(s[j])))
                j++;
            if (j < s.size() && s[j] == '"') {
                size_t vend = json_string_end(s, j);
                if (vend == std::string::npos)
                    vend = s.size();
                s.replace(j + 1, vend - j - 1, mask);
                close = j + sizeof(mask);
            }
        }
        i = s.find('"', close + 1);
    }
}

std::string redacted(const char *data, size_t size) {
    std::string s(data, size);
    redact_lines(s);
    redact_form(s);
    redact_json(s);
    return s;
}

int precision(const std::string &s) { return static_cast<int>(min(s.size(), static_cast<size_t>(INT_MAX))); }

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Progress {
    curl_off_t dlnow = -1;
    curl_off_t ulnow = -1;
    long long last_move; /* monotonic milliseconds */
    long stall;
    bool stalled = false;
};

int progress_guard(void *clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    if (is_killed())
        return 1;
    Progress *p = static_cast<Progress *>(clientp);
    long long now = monotonic_ms();
    if (dlnow != p->dlnow || ulnow != p->ulnow) {
        p->dlnow = dlnow;
        p->ulnow = ulnow;
        p->last_move = now;
        return 0;
    }
    if (now - p->last_move >= p->stall * 1000LL) {
        p->stalled = true;
        return 1;
    }
    return 0;
}

// Writes all n bytes to fd unless a stop is requested; the shared half of the fd writers.
// n, or 0 when a write failed or a stop was requested.
size_t write_out(int fd, const char *ptr, size_t n) {
    return write_all(fd, ptr, n, is_killed) == 0 && !is_killed() ? n : 0;
}

} // namespace

void curl_log_init(CURL *handle, struct curl_log_ident *ident) {
    log_assert(handle != NULL);
    if (ident != nullptr && ident->debug) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, curl_log);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, ident);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    }
}

int curl_log(CURL *, curl_infotype type, char *data, size_t size, void *userp) {
    if (data == nullptr || size == 0)
        return 0;
    const curl_log_ident *id = static_cast<const curl_log_ident *>(userp);
    const char *module = id != nullptr && !zstr(id->module) ? id->module : "CURL";
    const char *unit = id != nullptr && !zstr(id->unit_id) ? id->unit_id : "undefined";
    int trace = id != nullptr ? id->trace : 0;
    long sz = static_cast<long>(size);

    switch (type) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT: {
        static const char *const forms[] = {"== Info", "<= Recv header", "=> Send header"};
        std::string text = redacted(data, size);
        log_debug("%s <%s> %s: %.*s", module, unit, forms[type], precision(text), text.c_str());
        break;
    }
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT: {
        const char *dir = type == CURLINFO_DATA_IN ? "<= Recv" : "=> Send";
        if (trace) {
            std::string text = redacted(data, size);
            log_debug("%s <%s> %s data of size %ld: %.*s", module, unit, dir, sz, precision(text), text.c_str());
        } else {
            log_debug("%s <%s> %s data of size %ld", module, unit, dir, sz);
        }
        break;
    }
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT: {
        const char *dir = type == CURLINFO_SSL_DATA_IN ? "<= Recv" : "=> Send";
        if (trace) {
            std::string text = redacted(data, size);
            log_debug("%s <%s> %s SSL data: %.*s", module, unit, dir, precision(text), text.c_str());
        } else {
            log_debug("%s <%s> %s SSL data of size %ld", module, unit, dir, sz);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

CURLcode curl_perform(CURL *handle) {
    log_assert(handle != NULL);
    Progress progress;
    progress.last_move = monotonic_ms();
    progress.stall = stall_seconds.load();
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress_guard);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    if (rc == CURLE_ABORTED_BY_CALLBACK && progress.stalled) {
        log_debug("Transfer made no progress for %ld seconds", progress.stall);
        rc = CURLE_OPERATION_TIMEDOUT;
    }
    return rc;
}

void curl_set_stall_timeout(long seconds) { stall_seconds.store(seconds < 1 ? 1 : seconds); }

long curl_get_stall_timeout(void) { return stall_seconds.load(); }

std::string curl_escape_path(const char *path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *p = cstr(path); *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

size_t curl_nowrite(char *, size_t size, size_t nmemb, void *) {
    if (is_killed())
        return 0;
    return size * nmemb;
}

size_t curl_strbuf_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    StrBuf *sbuf = static_cast<StrBuf *>(userdata);
    log_assert(sbuf != NULL);
    if (is_killed())
        return 0;
    size_t n = size * nmemb;
    if (n > 0)
        strbuf_ncat(sbuf, ptr, n);
    return n;
}

size_t curl_calc_checksum(char *ptr, size_t size, size_t nmemb, void *userdata) {
    MD5_CTX *ctx = static_cast<MD5_CTX *>(userdata);
    log_assert(ctx != NULL);
    if (is_killed())
        return 0;
    size_t n = size * nmemb;
    if (MD5_Update(ctx, ptr, n) != 1)
        return 0;
    return n;
}

void curl_membuf_init(MemBuf *mb, void *buf, size_t len) {
    if (mb == nullptr)
        return;
    mb->buf = static_cast<unsigned char *>(buf);
    mb->sz = 0;
    mb->total = len;
}

size_t curl_membuf_read(char *ptr, size_t size, size_t nmemb, void *userdata) {
    MemBuf *in = static_cast<MemBuf *>(userdata);
    log_assert(in != NULL);
    log_assert(in->buf != NULL);
    if (is_killed())
        return CURL_READFUNC_ABORT;
    size_t n = min(size * nmemb, in->total - min(in->sz, in->total));
    memcpy(ptr, in->buf + in->sz, n);
    in->sz += n;
    return n;
}

size_t curl_membuf_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    MemBuf *out = static_cast<MemBuf *>(userdata);
    log_assert(out != NULL);
    log_assert(out->buf != NULL);
    if (is_killed())
        return 0;
    size_t n = min(size * nmemb, out->total - min(out->sz, out->total));
    memcpy(out->buf + out->sz, ptr, n);
    out->sz += n;
    return n;
}

size_t curl_pipe_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
    return write_out(fd, ptr, size * nmemb);
}

size_t curl_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    curl_write_arg *arg = static_cast<curl_write_arg *>(userdata);
    log_assert(arg != NULL);
    size_t n = size * nmemb;
    MD5_Update(&arg->ctx, ptr, n);
    return write_out(arg->fd, ptr, n);
}

size_t curl_fread(char *ptr, size_t size, size_t nmemb, void *userdata) {
    if (is_killed())
        return CURL_READFUNC_ABORT;
    FILE *f = static_cast<FILE *>(userdata);
    size_t got = fread(ptr, size, nmemb, f);
    if (got * size < size * nmemb && ferror(f)) {
        log_debug_error("Failed to read %ld bytes from file!", static_cast<long>(size * nmemb));
        return CURL_READFUNC_ABORT;
    }
    return got;
}
