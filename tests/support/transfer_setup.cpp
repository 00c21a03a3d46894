#include "transfer_setup.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "daemon.h"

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

} // namespace harness
