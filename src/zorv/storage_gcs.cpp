/*
 * Google Cloud Storage driver: settings, credentials and access tokens, listing, deletion,
 * resumable upload, size query, verified download and piped download.
 *
 * Every request gets its own easy handle restricted to HTTPS, with the storage's trace and
 * the shared stop and stall checks; nothing (handle, token, connection) outlives one
 * operation. Secrets never reach the trace: token requests are traced without their data
 * blocks, and the shared trace hides authorization headers.
 */
#define MODULE "GCloud Storage"

#include "storage_gcs.h"

/* First: it settles which OpenSSL interfaces (the MD5_* digest calls) are visible. */
#include "curl.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <jsmn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base64.h"
#include "daemon.h"
#include "fs.h"
#include "log.h"
#include "pgsql.h"
#include "storage_common.h"
#include "xstring.h"

const char gcs_ident[] = MODULE;

struct gcs_conf {
    char *cfg_uuid;
    gcs_auth_type auth_type;
    char *bucket;
    char *workdir; /* no leading "/", one trailing "/", NULL when none */
    char *email;
    char *secret;
    char *token;
    struct curl_log_ident ident;
};

namespace {

constexpr size_t KEY_TOKENS = 128;
constexpr size_t PAGE_TOKENS = 16384;
constexpr size_t KEY_FILE_MAX = 16384;
constexpr size_t MAX_HDR_LENGTH = 4096;
constexpr size_t CLAIM_MAX = 1024;
constexpr size_t B64URL_MAX = 4096;
constexpr size_t SIGNATURE_MAX = 2048;
constexpr int DOWNLOAD_TRIES = 3;

const char gcs_scope[] = "https://www.googleapis.com/auth/devstorage.full_control";
/* base64url of {"alg":"RS256","typ":"JWT"} */
const char header_enc[] = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";
const char jwt_grant[] = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";

gcs_endpoints default_endpoints() {
    return gcs_endpoints{"https://oauth2.googleapis.com/token", "https://accounts.google.com/o/oauth2/token",
                         "https://storage.googleapis.com", "https://storage.googleapis.com", ""};
}

std::mutex endpoints_mutex;
gcs_endpoints endpoints = default_endpoints();

/* ---- RAII holders ---- */

using Curl = CurlEasy;
using Slist = CurlSlist;

struct BioDeleter {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

char *copy_text(const char *s, size_t len) {
    char *_next = strndup(s, len);
    check_mem(_next);
    return _next;
}

/* Appends one header line; running out of memory is fatal. */
void add_header(Slist &list, const char *line) {
    curl_slist *header = curl_slist_append(list.get(), line);
    check_mem(header);
    list.release();
    list.reset(header);
}

long response_code(CURL *h, CURLcode res) {
    long code = -1;
    if (res == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

/* ---- JSON helpers over jsmn tokens ---- */

struct Json {
    const char *text = nullptr;
    std::vector<jsmntok_t> tok;
    int count = 0;

    /* Tokenises len bytes into at most max tokens; false on a tokeniser error or when the
     * text is not one JSON object. */
    bool parse(const char *s, size_t len, size_t max) {
        text = s;
        tok.resize(max);
        jsmn_parser p;
        jsmn_init(&p);
        count = jsmn_parse(&p, s, len, tok.data(), static_cast<unsigned>(max));
        return count > 0 && tok[0].type == JSMN_OBJECT && static_cast<size_t>(tok[0].end) <= len;
    }
    bool is(int i, const char *s) const {
        size_t n = strlen(s);
        return i < count && tok[i].type == JSMN_STRING && static_cast<size_t>(tok[i].end - tok[i].start) == n &&
               memcmp(text + tok[i].start, s, n) == 0;
    }
    /* Index of the value of member `name` of the object token obj, or -1. */
    int member(int obj, const char *name) const {
        for (int i = obj + 1; i + 1 < count && tok[i].start < tok[obj].end; i++)
            if (tok[i].parent == obj && tok[i].size == 1 && is(i, name))
                return i + 1;
        return -1;
    }
    std::string raw(int i) const { return std::string(text + tok[i].start, tok[i].end - tok[i].start); }
    size_t len(int i) const { return static_cast<size_t>(tok[i].end - tok[i].start); }
};

/* s as the inside of a JSON string. */
std::string json_escape(const char *s) {
    std::string out;
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

/* Percent-encoded s (form values, request paths and queries); "" for an empty s. */
std::string escaped(const char *s) {
    CharPtr esc(gen_uri_path(s));
    return esc ? esc.get() : "";
}

/* Address of the object `path` (below the work directory) in the JSON API, plus suffix. */
std::string object_url(const GCSconf *store, const char *path, const char *suffix) {
    std::string name = std::string(cstr(store->workdir)) + path;
    return gcs_get_endpoints().api_host + "/storage/v1/b/" + escaped(store->bucket) + "/o/" + escaped(name.c_str()) +
           suffix;
}

/* Standard Base64 of len bytes turned base64url; false when it does not fit B64URL_MAX. */
bool b64url(const unsigned char *data, size_t len, std::string &out) {
    char buf[B64URL_MAX];
    if (!base64_encode(data, len, buf, sizeof buf))
        return false;
    base64_to_url(buf);
    out = buf;
    return true;
}

/* Preparation of a transfer handle: a new one, or `reuse` reset to libcurl's defaults. */
CURL *gcs_init_curl(GCSconf *store, CURL *reuse) {
    CURL *hnd = reuse;
    if (hnd != nullptr) {
        curl_easy_reset(hnd);
    } else {
        hnd = curl_easy_init();
        check_mem(hnd);
    }
    curl_log_init(hnd, &store->ident);
    curl_easy_setopt(hnd, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(hnd, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(hnd, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(hnd, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(hnd, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(hnd, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = gcs_get_endpoints().ca_file;
    if (!ca.empty())
        curl_easy_setopt(hnd, CURLOPT_CAINFO, ca.c_str()); /* libcurl copies the text */
    return hnd;
}

/* GETs url with the header line auth, appending the answer's body to out. The HTTP code, or
 * -1 when the transfer failed (res says why). */
long get_text(GCSconf *store, const char *auth, const std::string &url, StrBuf *out, CURLcode &res) {
    Curl hnd(gcs_init_curl(store, nullptr));
    Slist header;
    add_header(header, auth);
    curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_HTTPHEADER, header.get());
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_strbuf_write);
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEDATA, out);
    res = curl_perform(hnd.get());
    return response_code(hnd.get(), res);
}

/* Header line "Authorization: Bearer ..." or NULL, with the callers' own report. */
CharPtr bearer(GCSconf *store, bool as_error) {
    CharPtr line(gcloud_oauth2_get_auth_header(store));
    if (!line) {
        if (as_error)
            log_err("Couldn't refresh Google Cloud access token");
        else
            log_debug("Couldn't refresh Google Cloud access token");
    }
    return line;
}

/* Header callback of the upload start: keeps the value of "Location". */
size_t get_location(char *buffer, size_t size, size_t nitems, void *userdata) {
    size_t n = size * nitems;
    char *location = static_cast<char *>(userdata);
    if (n > 10 && strncasecmp(buffer, "Location: ", 10) == 0) {
        if (n > MAX_HDR_LENGTH) {
            log_debug("Couldn't save location header. Too long: %ld", static_cast<long>(n));
            return n;
        }
        size_t end = n;
        while (end > 10 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r'))
            end--;
        memcpy(location, buffer + 10, end - 10);
        location[end - 10] = '\0';
    }
    return n;
}

/* Header callback of a download: the md5 entry of "X-Goog-Hash" into 16 bytes. */
size_t get_goog_hash(char *buffer, size_t size, size_t nitems, void *userdata) {
    size_t n = size * nitems;
    unsigned char *digest = static_cast<unsigned char *>(userdata);
    if (n < 14 || strncasecmp(buffer, "X-Goog-Hash: ", 13) != 0)
        return n;
    std::string value(buffer + 13, n - 13);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    /* A comma-separated list of algorithm=digest entries. */
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string entry = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t first = entry.find_first_not_of(" \t");
        if (first != std::string::npos && entry.compare(first, 4, "md5=") == 0) {
            std::string b64 = entry.substr(first + 4);
            unsigned char tmp[16] = {0};
            size_t got = base64_decode(b64.c_str(), tmp, sizeof tmp);
            if (got == sizeof tmp)
                memcpy(digest, tmp, sizeof tmp);
            break;
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return n;
}

/* Write callback of a piped download: refuses the body of any answer but 200, so an error
 * page never reaches the reader as data. */
struct PipeSink {
    CURL *hnd;
    struct pipe_ctl *ctl;
};

size_t pipe_sink_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    PipeSink *sink = static_cast<PipeSink *>(userdata);
    long code = 0;
    curl_easy_getinfo(sink->hnd, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200)
        return 0;
    return pipe_ctl_write(ptr, size, nmemb, sink->ctl);
}

/* One page of the object listing into out (NUL-terminated). 0, or -1 with out empty. */
int gcloud_get_page(GCSconf *store, const char *svpage, StrBuf *out) {
    log_assert(store != NULL);
    log_assert(out != NULL);
    strbuf_clear(out);
    CharPtr auth = bearer(store, true);
    if (!auth)
        return -1;
    gcs_endpoints ep = gcs_get_endpoints();
    std::string url = ep.api_host + "/storage/v1/b/" + escaped(store->bucket) + "/o?maxResults=28";
    if (!zstr(svpage))
        url += "&pageToken=" + escaped(svpage);
    if (store->workdir != nullptr)
        url += "&prefix=" + escaped(store->workdir);

    CURLcode res;
    long code = get_text(store, auth.get(), url, out, res);
    if (res == CURLE_OK && code == 200)
        return 0;
    log_err("Couldn't get next page from GCloud storage (HTTP code: %ld) - %s\n%s", code, curl_easy_strerror(res),
            strbuf_cstr(out));
    strbuf_clear(out);
    return -1;
}

std::string normalize_dir(const char *dir) {
    const char *s = cstr(dir);
    while (*s == '/')
        s++;
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == '/')
        len--;
    if (len == 0)
        return "";
    return std::string(s, len) + "/";
}

void set_field(char *&field, const char *value) {
    free(field);
    field = zstr(value) ? nullptr : copy_text(value, strlen(value));
}

} // namespace

/* ---- endpoints ---- */

void gcs_set_endpoints(const gcs_endpoints *ep) {
    std::lock_guard<std::mutex> lock(endpoints_mutex);
    endpoints = ep ? *ep : default_endpoints();
}

gcs_endpoints gcs_get_endpoints(void) {
    std::lock_guard<std::mutex> lock(endpoints_mutex);
    return endpoints;
}

/* ---- the settings record ---- */

GCSconf *gcs_conf_create(gcs_auth_type auth_type, const char *cfg_uuid, const char *bucket, const char *workdir,
                         const char *email, const char *secret, const char *token, long debug) {
    GCSconf *conf = static_cast<GCSconf *>(calloc(1, sizeof(GCSconf)));
    check_mem(conf);
    conf->auth_type = auth_type;
    set_field(conf->cfg_uuid, cfg_uuid);
    set_field(conf->bucket, bucket);
    std::string dir = normalize_dir(workdir);
    set_field(conf->workdir, dir.c_str());
    set_field(conf->email, email);
    set_field(conf->secret, secret);
    set_field(conf->token, token);
    if (debug > 0) {
        conf->ident.module = gcs_ident;
        conf->ident.unit_id = conf->cfg_uuid;
        conf->ident.debug = 1;
        conf->ident.trace = debug > 1 ? 1 : 0;
    }
    return conf;
}

void gcs_conf_destroy(GCSconf *store) {
    if (store == nullptr)
        return;
    free(store->cfg_uuid);
    free(store->bucket);
    free(store->workdir);
    free(store->email);
    if (store->secret != nullptr)
        OPENSSL_cleanse(store->secret, strlen(store->secret));
    free(store->secret);
    if (store->token != nullptr)
        OPENSSL_cleanse(store->token, strlen(store->token));
    free(store->token);
    free(store);
}

gcs_auth_type gcs_conf_auth_type(const GCSconf *store) { return store->auth_type; }
const char *gcs_conf_bucket(const GCSconf *store) { return store->bucket; }
const char *gcs_conf_workdir(const GCSconf *store) { return store->workdir; }
const char *gcs_conf_email(const GCSconf *store) { return store->email; }
const char *gcs_conf_secret(const GCSconf *store) { return store->secret; }

namespace {

/* The record read from the settings row and the key, or NULL with the reason (empty when it
 * has been logged already). */
GCSconf *read_settings(PQconn *pg_conn, const char *cfg_uuid, std::string &reason) {
    if (pgsql_exec(pg_conn, "SELECT * FROM " GCLOUD_CFG_TABLE " WHERE uuid = $1", cfg_uuid) != 0)
        return nullptr;
    if (pgsql_ntuples(pg_conn) < 1) {
        reason = std::string("uuid '") + cfg_uuid + "' not found in " GCLOUD_CFG_TABLE " table";
        return nullptr;
    }

    gcs_auth_type type = GCS_SERVICE;
    CharPtr bucket, workdir, key_file, json_key, email, secret, token;
    long debug = 0;
    const std::pair<const char *, CharPtr *> text_columns[] = {
        {"bucket", &bucket}, {"workdir", &workdir}, {"key_file_path", &key_file}, {"json_key", &json_key},
        {"email", &email},   {"secret", &secret},   {"token", &token}};
    int nfields = pgsql_nfields(pg_conn);
    for (int col = 0; col < nfields; col++) {
        const char *name = pgsql_get_fname(pg_conn, col);
        if (name == nullptr)
            continue;
        if (strcmp(name, "type") == 0) {
            CharPtr value(pgsql_get(pg_conn, 0, col));
            if (value && strcmp(value.get(), "service") == 0) {
                type = GCS_SERVICE;
            } else if (value && strcmp(value.get(), "oauth2") == 0) {
                type = GCS_OAUTH2;
            } else {
                reason = std::string("invalid authorization type '") + cstr(value.get()) + "' set";
                return nullptr;
            }
        } else if (strcmp(name, "debug") == 0) {
            debug = pgsql_get_long(pg_conn, 0, col, 0);
        } else {
            for (const auto &[column, value] : text_columns)
                if (strcmp(name, column) == 0)
                    value->reset(pgsql_get(pg_conn, 0, col));
        }
    }
    GcsConfPtr conf(
        gcs_conf_create(type, cfg_uuid, bucket.get(), workdir.get(), email.get(), secret.get(), token.get(), debug));
    if (secret)
        OPENSSL_cleanse(secret.get(), strlen(secret.get()));

    if (zstr(conf->bucket)) {
        reason = "missing bucket";
        return nullptr;
    }
    if (type == GCS_SERVICE) {
        int rc = !zstr(json_key.get()) ? gcs_read_key(json_key.get(), strlen(json_key.get()), conf.get())
                                        : gcs_read_keyfile(key_file.get(), conf.get());
        if (json_key)
            OPENSSL_cleanse(json_key.get(), strlen(json_key.get()));
        if (rc != 0)
            return nullptr;
    } else {
        if (zstr(conf->email))
            reason = "missing email";
        else if (zstr(conf->secret))
            reason = "missing secret";
        else if (zstr(conf->token))
            reason = "missing token";
        if (!reason.empty())
            return nullptr;
    }
    return conf.release();
}

} // namespace

GCSconf *gcloud_store_init(PQconn *pg_conn, const char *cfg_uuid) {
    log_assert(pg_conn != NULL);
    log_assert(!zstr(cfg_uuid));
    std::string reason;
    GCSconf *conf = read_settings(pg_conn, cfg_uuid, reason);
    if (conf == nullptr) {
        if (reason.empty())
            log_err("Couldn't initialize storage!");
        else
            log_err("Couldn't initialize storage - %s!", reason.c_str());
    }
    return conf;
}

void gcloud_store_shutdown(GCSconf *store) { gcs_conf_destroy(store); }

/* ---- credentials ---- */

int gcs_read_key(const char *str, size_t sz, GCSconf *store) {
    log_assert(store != NULL);
    if (zstr(str) || sz == 0) {
        log_err("Empty Google cloud key");
        return -1;
    }
    Json js;
    if (!js.parse(str, sz, KEY_TOKENS)) {
        log_err("Corrupted Google cloud key");
        return -1;
    }
    /* Members of the top-level object; a later occurrence wins. */
    for (int i = 1; i + 1 < js.count; i++) {
        if (js.tok[i].parent != 0 || js.tok[i].size != 1)
            continue;
        bool is_email = js.is(i, "client_email"), is_key = js.is(i, "private_key");
        if ((!is_email && !is_key) || js.len(i + 1) == 0)
            continue;
        char *value = copy_text(str + js.tok[i + 1].start, js.len(i + 1));
        if (is_key) {
            /* The PEM text's line breaks arrive as backslash-n escapes. */
            for (char *p = strstr(value, "\\n"); p != nullptr; p = strstr(value, "\\n")) {
                p[0] = '\r';
                p[1] = '\n';
            }
            if (store->secret != nullptr)
                OPENSSL_cleanse(store->secret, strlen(store->secret));
            free(store->secret);
            store->secret = value;
        } else {
            free(store->email);
            store->email = value;
        }
    }
    if (zstr(store->email) || zstr(store->secret)) {
        log_err("Corrupted Google cloud key");
        return -1;
    }
    return 0;
}

int gcs_read_keyfile(const char *keyfile, GCSconf *store) {
    if (zstr(keyfile))
        return -1;
    FilePtr f(fopen(keyfile, "r"));
    if (!f) {
        log_err("Couldn't open Google Cloud key file '%s'", keyfile);
        return -1;
    }
    std::vector<char> buf(KEY_FILE_MAX, '\0');
    size_t got = fread(buf.data(), 1, buf.size(), f.get());
    f.reset();
    int rc = gcs_read_key(buf.data(), got, store);
    OPENSSL_cleanse(buf.data(), buf.size());
    return rc;
}

int gcs_build_assertion(const GCSconf *store, time_t now, std::string &assertion) {
    log_assert(store != NULL);
    std::string aud = gcs_get_endpoints().token_uri;
    char claim[CLAIM_MAX];
    int n = snprintf(claim, sizeof claim, "{\n\"iss\":\"%s\",\n\"scope\":\"%s\",\n\"aud\":\"%s\",\n\"exp\":%ld,\n\"iat\":%ld\n}",
                     cstr(store->email), gcs_scope, aud.c_str(), static_cast<long>(now + 3600), static_cast<long>(now));
    std::string claim_enc;
    if (n < 0 || static_cast<size_t>(n) >= sizeof claim ||
        !b64url(reinterpret_cast<const unsigned char *>(claim), n, claim_enc)) {
        log_debug("Couldn't encode JWT claim");
        return -1;
    }

    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(cstr(store->secret), -1));
    check_mem(bio);
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        char reason[256] = "not an RSA key";
        if (unsigned long err = ERR_get_error())
            ERR_error_string_n(err, reason, sizeof reason);
        log_debug("Couldn't retrieve private key: %s", reason);
        ERR_clear_error();
        return -1;
    }

    std::string input = std::string(header_enc) + "." + claim_enc;
    if (input.size() >= SIGNATURE_MAX) {
        log_debug("Couldn't encode JWT claim");
        return -1;
    }
    /* RSASSA-PKCS1-v1_5 over SHA-256 (RS256). */
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    check_mem(ctx);
    unsigned char sig[SIGNATURE_MAX];
    size_t siglen = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &siglen, reinterpret_cast<const unsigned char *>(input.data()),
                       input.size()) != 1 ||
        siglen > sizeof sig ||
        EVP_DigestSign(ctx.get(), sig, &siglen, reinterpret_cast<const unsigned char *>(input.data()), input.size()) !=
            1) {
        ERR_clear_error();
        return -1;
    }
    std::string sig_enc;
    if (!b64url(sig, siglen, sig_enc)) {
        log_debug("Couldn't encode JWT signature");
        return -1;
    }
    assertion = input + "." + sig_enc;
    return 0;
}

char *gcloud_oauth2_get_auth_header(GCSconf *store) {
    log_assert(store != NULL);
    gcs_endpoints ep = gcs_get_endpoints();
    std::string url, body;
    if (store->auth_type == GCS_OAUTH2) {
        url = ep.legacy_token_uri;
        body = "refresh_token=" + escaped(store->token) + "&client_id=" + escaped(store->email) +
               "&client_secret=" + escaped(store->secret) + "&grant_type=refresh_token";
    } else {
        std::string assertion;
        if (gcs_build_assertion(store, time(nullptr), assertion) != 0)
            return nullptr;
        url = ep.token_uri;
        body = std::string("grant_type=") + jwt_grant + "&assertion=" + assertion;
    }

    StrBufPtr answer(strbuf_create());
    Curl hnd(gcs_init_curl(store, nullptr));
    /* The request and the answer carry credentials: trace them without their contents. */
    struct curl_log_ident quiet = store->ident;
    quiet.trace = 0;
    curl_log_init(hnd.get(), &quiet);
    Slist header;
    add_header(header, "Expect:");
    add_header(header, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_HTTPHEADER, header.get());
    curl_easy_setopt(hnd.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_strbuf_write);
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEDATA, answer.get());
    CURLcode res = curl_perform(hnd.get());
    long code = response_code(hnd.get(), res);
    hnd.reset();
    OPENSSL_cleanse(body.data(), body.size());
    if (res != CURLE_OK || code != 200) {
        log_debug("Couldn't get GCloud access token (HTTP code: %ld) - %s\n%s", code, curl_easy_strerror(res),
                  strbuf_cstr(answer.get()));
        return nullptr;
    }

    char *line = gcs_read_token(strbuf_cstr(answer.get()), strbuf_len(answer.get()));
    if (answer->str != nullptr)
        OPENSSL_cleanse(answer->str, answer->len);
    return line;
}

char *gcs_read_token(const char *text, size_t len) {
    Json js;
    if (!js.parse(text, len, KEY_TOKENS)) {
        log_debug("Couldn't parse json string");
        return nullptr;
    }
    char *line = nullptr;
    int v = js.member(0, "access_token");
    if (v > 0) {
        int vlen = static_cast<int>(js.len(v));
        if (asprintf(&line, "Authorization: Bearer %.*s", vlen, js.text + js.tok[v].start) < 0)
            line = nullptr;
        char *_next = line;
        check_mem(_next);
    }
    if (line == nullptr)
        log_debug("Couldn't find access_token in JSON response");
    return line;
}

/* ---- names ---- */

char *gen_uri_path(const char *path) {
    if (zstr(path))
        return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    size_t len = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++)
        len += (isalnum(*p) || strchr("-._~", *p)) && *p ? 1 : 3;
    char *_next = static_cast<char *>(malloc(len + 1));
    check_mem(_next);
    char *out = _next;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
        if (isalnum(*p) || strchr("-._~", *p)) {
            *out++ = static_cast<char>(*p);
        } else {
            *out++ = '%';
            *out++ = hex[*p >> 4];
            *out++ = hex[*p & 15];
        }
    }
    *out = '\0';
    return _next;
}

/* ---- listing and deletion ---- */

int gcs_read_page(const char *text, size_t len, const char *workdir, DataCmpCb cb, const char *arg, List *out,
                  std::string &next_token) {
    next_token.clear();
    Json js;
    if (!js.parse(text, len, PAGE_TOKENS)) {
        log_debug("Couldn't parse Google Cloud page");
        return -1;
    }
    if (js.count < 3 || !js.is(1, "kind") || !js.is(2, "storage#objects")) {
        log_debug("Corrupted page received from GCloud");
        return -1;
    }
    /* The next page's token may stand anywhere among the page's members. */
    int next = js.member(0, "nextPageToken");
    if (next > 0 && js.tok[next].type == JSMN_STRING && js.len(next) > 0) {
        if (!json_unescape(js.raw(next), next_token)) {
            next_token.clear();
            log_debug("Corrupted page received from GCloud");
            return -1;
        }
    }
    int items = js.member(0, "items");
    if (items < 0) {
        if (js.count > 3)
            log_debug("Couldn't find objects array in GCloud response page");
        return 0;
    }
    if (js.tok[items].type != JSMN_ARRAY) {
        log_debug("Corrupted page received from GCloud");
        return -1;
    }
    workdir = cstr(workdir);
    for (int i = items + 1; i < js.count && js.tok[i].start < js.tok[items].end; i++) {
        if (js.tok[i].parent != items || js.tok[i].type != JSMN_OBJECT)
            continue;
        int v = js.member(i, "name");
        if (v < 0 || js.tok[v].type != JSMN_STRING || js.len(v) == 0)
            continue;
        std::string name;
        if (!json_unescape(js.raw(v), name)) {
            log_debug("Corrupted page received from GCloud");
            return -1;
        }
        const char *rel = name.c_str();
        for (const char *w = workdir; *w && *rel == *w; w++)
            rel++;
        while (*rel == '/')
            rel++;
        if (cb(-1, rel, arg) == 1) {
            int res = list_produce(out, copy_text(rel, strlen(rel)));
            log_assert(res == 0);
        }
    }
    return 0;
}

List *gcloud_store_list(GCSconf *store, DataCmpCb cb, const char *arg) {
    log_assert(store != NULL);
    log_assert(cb != NULL);

    ListPtr list(list_create(0, free));
    StrBufPtr page(strbuf_create());
    std::string page_token;
    auto fail = [&]() -> List * {
        log_err("Coudln't list remote storage!");
        return nullptr;
    };
    const char *workdir = cstr(store->workdir);

    for (;;) {
        if (gcloud_get_page(store, page_token.empty() ? nullptr : page_token.c_str(), page.get()) != 0)
            return fail();
        if (gcs_read_page(strbuf_cstr(page.get()), strbuf_len(page.get()), workdir, cb, arg, list.get(),
                          page_token) != 0)
            return fail();
        if (page_token.empty())
            break;
        if (is_killed())
            return fail();
    }
    return list.release();
}

int gcloud_store_delete(GCSconf *store, const char *path) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    CharPtr auth = bearer(store, false);
    if (!auth)
        return -1;
    std::string url = object_url(store, path, "");
    Curl hnd(gcs_init_curl(store, nullptr));
    Slist header;
    add_header(header, auth.get());
    curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(hnd.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(hnd.get(), CURLOPT_HTTPHEADER, header.get());
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_nowrite);
    CURLcode res = curl_perform(hnd.get());
    long code = response_code(hnd.get(), res);
    if (res == CURLE_OK && code == 204) {
        log_debug("Successfully removed file '%s'", path);
        return 0;
    }
    // An object that is already gone is what the delete wants.
    if (res == CURLE_OK && code == 404) {
        log_debug("File '%s' is already gone", path);
        return 0;
    }
    log_debug("Couldn't remove file '%s' (HTTP code: %ld) - %s", path, code, curl_easy_strerror(res));
    return -1;
}

/* ---- transfers ---- */

/* The upload of a source that upload_source_open has filled. */
static int gcs_upload(GCSconf *store, upload_source &src, const char *ul_path) {
    char md5_b64[32];
    base64_encode(src.md5, sizeof src.md5, md5_b64, sizeof md5_b64);
    CharPtr auth = bearer(store, false);
    if (!auth)
        return -1;

    gcs_endpoints ep = gcs_get_endpoints();
    std::string object = std::string(cstr(store->workdir)) + ul_path;
    std::string body = "{\"name\" : \"" + json_escape(object.c_str()) + "\", \"md5Hash\" : \"" + md5_b64 + "\"}";
    std::string url = ep.upload_host + "/upload/storage/v1/b/" + escaped(store->bucket) + "/o?uploadType=resumable";
    char line[128];

    /* Start of the resumable upload: the provider answers with the session's address. */
    Curl hnd(gcs_init_curl(store, nullptr));
    Slist header;
    add_header(header, auth.get());
    add_header(header, "Content-Type: application/json; charset=UTF-8");
    snprintf(line, sizeof line, "Content-Length: %ld", static_cast<long>(body.size()));
    add_header(header, line);
    add_header(header, "X-Upload-Content-Type: application/gzip");
    snprintf(line, sizeof line, "X-Upload-Content-Length: %ld", static_cast<long>(src.size));
    add_header(header, line);
    add_header(header, "Expect:");
    MemBuf in;
    curl_membuf_init(&in, reinterpret_cast<unsigned char *>(body.data()), body.size());
    std::vector<char> location(MAX_HDR_LENGTH, '\0');
    curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(hnd.get(), CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(hnd.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(hnd.get(), CURLOPT_HTTPHEADER, header.get());
    curl_easy_setopt(hnd.get(), CURLOPT_READFUNCTION, curl_membuf_read);
    curl_easy_setopt(hnd.get(), CURLOPT_READDATA, &in);
    curl_easy_setopt(hnd.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_nowrite);
    curl_easy_setopt(hnd.get(), CURLOPT_HEADERFUNCTION, get_location);
    curl_easy_setopt(hnd.get(), CURLOPT_HEADERDATA, location.data());
    CURLcode res = curl_perform(hnd.get());
    long code = response_code(hnd.get(), res);
    if (res != CURLE_OK || code != 200 || location[0] == '\0') {
        log_debug("Couldn't initiate uploading session (HTTP code: %ld) - %s", code, curl_easy_strerror(res));
        return -1;
    }

    /* The file itself, to the session's address (HTTPS only, without the bearer line). */
    gcs_init_curl(store, hnd.get());
    Slist data_header;
    snprintf(line, sizeof line, "Content-Length: %ld", static_cast<long>(src.size));
    add_header(data_header, line);
    add_header(data_header, "Expect:");
    curl_easy_setopt(hnd.get(), CURLOPT_URL, location.data());
    curl_easy_setopt(hnd.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(hnd.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(hnd.get(), CURLOPT_HTTPHEADER, data_header.get());
    src.offset = 0;
    curl_easy_setopt(hnd.get(), CURLOPT_READFUNCTION, upload_source_read);
    curl_easy_setopt(hnd.get(), CURLOPT_READDATA, &src);
    curl_easy_setopt(hnd.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(src.size));
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_nowrite);
    res = curl_perform(hnd.get());
    code = response_code(hnd.get(), res);
    // The provider may answer a finished upload with 201 Created as well as with 200.
    if (res == CURLE_OK && (code == 200 || code == 201))
        return 0;
    log_debug("Couldn't upload file to '%s' (HTTP code: %ld) - %s", ul_path, code, curl_easy_strerror(res));
    return -1;
}

int gcloud_store_upload(GCSconf *store, const char *fpath, const char *ul_path) {
    log_assert(store != NULL);
    log_assert(!zstr(fpath));
    log_assert(!zstr(ul_path));
    log_debug("Uploading file '%s' to url '%s'", fpath, ul_path);
    upload_source src;
    if (upload_source_open(src, fpath) != 0)
        return -1;
    return gcs_upload(store, src, ul_path);
}

int gcloud_store_upload_fd(GCSconf *store, int fd, const char *label, const char *ul_path) {
    log_assert(store != NULL);
    log_assert(!zstr(ul_path));
    log_debug("Uploading file '%s' to url '%s'", cstr(label), ul_path);
    upload_source src;
    if (upload_source_open(src, fd, label) != 0)
        return -1;
    return gcs_upload(store, src, ul_path);
}

int gcloud_store_get_file_info(GCSconf *store, const char *path, off_t *fsize) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    CharPtr auth = bearer(store, false);
    if (!auth) {
        errno = EIO;
        return -1;
    }
    std::string url = object_url(store, path, "");
    StrBufPtr answer(strbuf_create());
    log_debug("Trying to retrieve file info for '%s'", url.c_str());
    CURLcode res;
    long code = get_text(store, auth.get(), url, answer.get(), res);
    if (res != CURLE_OK || code != 200) {
        log_debug("Couldn't find file at url '%s'", url.c_str());
        errno = res == CURLE_OK && code == 404 ? ENOENT : EIO;
        return -1;
    }
    if (fsize == nullptr)
        return 0;

    Json js;
    // The object stands (HTTP 200): an answer that is not JSON, or holds no size, leaves the
    // size unknown without making the object any less there.
    if (!js.parse(strbuf_cstr(answer.get()), strbuf_len(answer.get()), PAGE_TOKENS)) {
        log_debug("Couldn't parse JSON string, received from Google Cloud!");
        return 0;
    }
    int v = js.member(0, "size");
    if (v < 0)
        return 0;
    std::string text = js.raw(v);
    char *end = nullptr;
    errno = 0;
    unsigned long long size = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || size == 0 || text[0] == '-') {
        errno = 0;
        log_debug("Failed to parse size of file received from GCloud: '%s'", text.c_str());
        errno = EIO;
        return -1;
    }
    *fsize = static_cast<off_t>(size);
    return 0;
}

int gcloud_store_download(GCSconf *store, const char *path, int out_fd) {
    log_assert(store != NULL);
    log_assert(!zstr(path));
    log_assert(out_fd > 0);
    CharPtr auth = bearer(store, false);
    if (!auth)
        return -1;
    std::string url = object_url(store, path, "?alt=media");
    Slist header;
    add_header(header, auth.get());
    Curl hnd;
    for (int attempt = 0; attempt < DOWNLOAD_TRIES; attempt++) {
        if (lseek(out_fd, 0, SEEK_SET) < 0) {
            log_debug_error("Failed to rewind output file!");
            return -1;
        }
        if (!hnd)
            hnd.reset(gcs_init_curl(store, nullptr));
        else
            gcs_init_curl(store, hnd.get());
        unsigned char expected[16] = {0}, received[16] = {0};
        curl_write_arg arg;
        arg.fd = out_fd;
        MD5_Init(&arg.ctx);
        curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(hnd.get(), CURLOPT_HTTPHEADER, header.get());
        curl_easy_setopt(hnd.get(), CURLOPT_HEADERFUNCTION, get_goog_hash);
        curl_easy_setopt(hnd.get(), CURLOPT_HEADERDATA, expected);
        curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, curl_write);
        curl_easy_setopt(hnd.get(), CURLOPT_WRITEDATA, &arg);
        CURLcode res = curl_perform(hnd.get());
        if (res != CURLE_OK) {
            if (is_killed())
                return -1;
            log_debug_error("Try %d: Failed to download file from '%s' - %s", attempt, url.c_str(),
                            curl_easy_strerror(res));
            continue;
        }
        MD5_Final(received, &arg.ctx);
        if (memcmp(received, expected, sizeof received) != 0) {
            log_debug("Try %d: Downloaded corrupted file from '%s'!", attempt, url.c_str());
            continue;
        }
        /* A shorter answer than an earlier failed try must not keep that try's tail; only a
         * regular file has a tail (and a length to cut). */
        curl_off_t got = 0;
        curl_easy_getinfo(hnd.get(), CURLINFO_SIZE_DOWNLOAD_T, &got);
        struct stat st;
        if (fstat(out_fd, &st) != 0) {
            log_debug_error("Couldn't examine output file");
            return -1;
        }
        if (S_ISREG(st.st_mode) && ftruncate(out_fd, static_cast<off_t>(got)) != 0) {
            log_debug_error("Couldn't cut output file to %ld bytes", static_cast<long>(got));
            return -1;
        }
        log_debug("Successfully downloaded file '%s'", url.c_str());
        return 0;
    }
    return -1;
}

void *gcloud_store_pipe_download(void *arg) {
    struct pipe_ctl *ctl = static_cast<struct pipe_ctl *>(arg);
    struct pipe_args *args = pipe_ctl_get_args(ctl);
    GCSconf *store = static_cast<GCSconf *>(args->store);
    const char *path = args->path;
    int fd = args->fd;
    log_assert(store != NULL);
    log_assert(!zstr(path));
    log_assert(fd > 0);

    CharPtr auth = bearer(store, false);
    if (!auth) {
        pipe_ctl_set_error(ctl);
        close(fd);
        return nullptr;
    }
    std::string url = object_url(store, path, "?alt=media");
    Curl hnd(gcs_init_curl(store, nullptr));
    Slist header;
    add_header(header, auth.get());
    PipeSink sink{hnd.get(), ctl};
    curl_easy_setopt(hnd.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(hnd.get(), CURLOPT_HTTPHEADER, header.get());
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEFUNCTION, pipe_sink_write);
    curl_easy_setopt(hnd.get(), CURLOPT_WRITEDATA, &sink);
    log_debug("Initiating PIPE downloading of '%s'", url.c_str());
    CURLcode res = curl_perform(hnd.get());
    long code = response_code(hnd.get(), res);
    if (res != CURLE_OK || code != 200) {
        if (res == CURLE_OK || (res == CURLE_WRITE_ERROR && code > 0 && code != 200))
            log_debug("Downloading of file '%s' failed (HTTP code: %ld)", url.c_str(), code);
        else
            log_debug_error("Downloading of file '%s' failed - %s", url.c_str(), curl_easy_strerror(res));
        pipe_ctl_set_error(ctl);
    } else {
        log_debug("Downloading of file '%s' finished successfully", url.c_str());
    }
    if (close(fd) != 0)
        log_debug_error("Couldn't close write-end of pipe!");
    return nullptr;
}
