#include "transfer_setup.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "daemon.h"
#include "storage_common.h"

namespace harness {

void transfer_suite_setup() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    static bool daemon_ready = false;
    if (!daemon_ready) {
        daemon_init();
        daemon_ready = true;
    }
}

std::string md5_of(const std::string &data) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), sum, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    return std::string(reinterpret_cast<char *>(sum), len);
}

std::string sha256_of(const std::string &data) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return std::string(reinterpret_cast<char *>(sum), len);
}

std::string piped_download(void *(*body)(void *), void *cfg, const char *path, int *error) {
    int p[2];
    if (pipe(p) != 0)
        throw std::runtime_error("pipe failed");
    struct pipe_ctl *ctl = pipe_ctl_create(nullptr, cfg, path, p[1]);
    std::thread t(body, ctl);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    t.join();
    close(p[0]);
    *error = pipe_ctl_get_error(ctl);
    pipe_ctl_destroy(ctl);
    return got;
}

} // namespace harness
