#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "curl.h"
#include "harness.h"

namespace harness {

namespace {

size_t on_body(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

size_t on_header(char *data, size_t size, size_t n, void *user) {
    auto *reply = static_cast<HttpReply *>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear(); // a new response (after 100 Continue) starts over
        return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        reply->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

} // namespace

std::string HttpReply::header(const std::string &name) const {
    for (const auto &[k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0)
            return v;
    return "";
}

bool HttpReply::has_header(const std::string &name) const {
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

HttpReply http_request(const HttpRequest &req) {
    HttpReply reply;
    CurlEasy curl(curl_easy_init());
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    CURL *c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A safety net against a hung server, not a measurement.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 240L);
    if (req.method == "GET" && req.body.empty() && !req.send_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (!req.body.empty() || req.send_body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
        }
        if (req.method == "HEAD")
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    CurlSlist headers;
    curl_slist *list = nullptr;
    for (const auto &h : req.headers)
        list = curl_slist_append(list, h.c_str());
    // No "Expect: 100-continue" round trip.
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (!req.from.empty())
        curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + req.from).c_str());
    if (!req.cainfo.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, req.cainfo.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    reply.code = curl_easy_perform(c);
    reply.error = errbuf;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

int free_tcp_port() { return static_cast<int>(closed_port()); }

IdleConnection::IdleConnection(int port, const std::string &from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return;
    struct sockaddr_in local = {}, remote = {};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

IdleConnection::~IdleConnection() {
    if (fd_ >= 0)
        close(fd_);
}

TlsFiles make_self_signed(const std::string &dir, const std::string &name) {
    TlsFiles files{dir + "/" + name + ".key", dir + "/" + name + ".crt"};
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                      " -keyout '" + files.key + "' -out '" + files.cert + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    return files;
}

} // namespace harness
