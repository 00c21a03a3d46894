/*
 * The cloud storage stand-in (gcs_standin.py) as a test fixture: a fresh HTTPS server on a
 * free loopback port with its own certificate authority and service-account key, and the
 * calls that configure it and look at what it received.
 */
#ifndef HALVESTA_TEST_CLOUD_STANDIN_H
#define HALVESTA_TEST_CLOUD_STANDIN_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "harness.h"

namespace harness {

class CloudStandIn {
public:
    /* Makes the certificates and keys and starts the server; throws on failure. */
    CloudStandIn();
    /* Stops the server. */
    ~CloudStandIn();
    CloudStandIn(const CloudStandIn &) = delete;
    CloudStandIn &operator=(const CloudStandIn &) = delete;

    int port() const { return port_; }
    /* "https://127.0.0.1:<port>" + path */
    std::string url(const std::string &path = "") const;
    /* The certificate authority that signed the server's certificate. */
    std::string ca_file() const { return dir_ / "ca.pem"; }
    /* The service account's PEM private key, whose public half the server checks. */
    std::string sa_key_pem() const;
    /* A service-account JSON key holding client_email and the escaped private_key. */
    std::string json_key(const std::string &email = "svc@test-project.iam.gserviceaccount.com") const;

    /* One control request; the answer's body, with the HTTP status in *code. */
    std::string ctl(const std::string &method, const std::string &path, const std::string &body = "",
                    long *code = nullptr) const;
    /* Merges a JSON object into the server's settings. */
    void config(const std::string &json) const;
    /* Forgets objects, requests, tokens and settings. */
    void reset() const;
    void put_object(const std::string &name, const std::string &content) const;
    std::optional<std::string> object(const std::string &name) const;
    /* Requests received whose path begins with path (and of the method, when given). */
    long count(const std::string &path, const std::string &method = "") const;
    /* A field ("body", "path", "raw_path", "query", "method" or "header:Name") of the n-th
     * matching request (negative n counts from the end); nullopt when there is none. */
    std::optional<std::string> request(const std::string &path, const std::string &field, long n = -1,
                                       const std::string &method = "") const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

/* Percent-encoding of a query value. */
std::string url_encode(const std::string &s);

} // namespace harness

#endif
