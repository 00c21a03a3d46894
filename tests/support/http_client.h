/*
 * HTTP(S) test client on libcurl, for tests that talk to a server on loopback: one request
 * per call, any method, extra headers, a chosen client address and a trusted certificate,
 * plus free ports and self-signed certificates made with the openssl command.
 */
#ifndef HALVESTA_TEST_HTTP_CLIENT_H
#define HALVESTA_TEST_HTTP_CLIENT_H

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace harness {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers; /* "Name: value"; "Name:" removes a default header */
    std::string body;                 /* sent when non-empty or when send_body is set */
    bool send_body = false;
    std::string from;   /* client address to bind, e.g. 127.0.0.2; empty: any */
    std::string cainfo; /* PEM certificate to trust for https */
};

struct HttpReply {
    CURLcode code = CURLE_OK; /* transfer result; status and the rest only mean something on CURLE_OK */
    std::string error;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; /* in arrival order, names as sent */
    std::string body;

    /* Value of the first header of that name (case-insensitive); "" when absent. */
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
};

HttpReply http_request(const HttpRequest &req);
inline HttpReply http_get(const std::string &url) {
    HttpRequest req;
    req.url = url;
    return http_request(req);
}

/* A TCP port on 127.0.0.1 that nothing listens on at the moment of the call. */
int free_tcp_port();

/* Opens a plain TCP connection from `from` to 127.0.0.1:port and keeps it open, sending
 * nothing, until the object goes. */
class IdleConnection {
public:
    IdleConnection(int port, const std::string &from = "127.0.0.1");
    ~IdleConnection();
    IdleConnection(const IdleConnection &) = delete;
    IdleConnection &operator=(const IdleConnection &) = delete;
    bool connected() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct TlsFiles {
    std::string key;  /* PEM private key */
    std::string cert; /* PEM self-signed certificate for 127.0.0.1 */
};

/* Makes a fresh key and self-signed certificate for 127.0.0.1 with the openssl command:
 * <dir>/<name>.key and <dir>/<name>.crt. Throws on failure. */
TlsFiles make_self_signed(const std::string &dir, const std::string &name = "server");

} // namespace harness

#endif
