#include "cloud_standin.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "curl.h"

namespace harness {

namespace {

const std::string script = HALVESTA_SOURCE_DIR "/tests/support/gcs_standin.py";

void run(const std::string &cmd) {
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
}

size_t collect(char *ptr, size_t size, size_t n, void *userdata) {
    static_cast<std::string *>(userdata)->append(ptr, size * n);
    return size * n;
}

const char *const cert_files[] = {"ca.pem", "server.pem", "server.key", "sa.pem", "sa.pub.pem"};

/* Making the certificate authority, the server's certificate and the service-account key takes
 * seconds of CPU, so every stand-in of one build tree started on the same (UTC) day shares one
 * set, made by the first that needs it (the certificates are valid for two days). A set is made
 * in a directory of its own and renamed into place whole: when two processes race, the first
 * rename wins and the other set is dropped. */
std::filesystem::path shared_certs() {
    namespace fs = std::filesystem;
    const fs::path parent = fs::path(HALVESTA_BINARY_DIR) / "tests";
    const fs::path dir = parent / ("cloud-standin-certs-" + std::to_string(time(nullptr) / 86400));
    if (fs::exists(dir / "sa.pub.pem"))
        return dir;
    fs::create_directories(parent);
    std::string made = (parent / "cloud-standin-certs.XXXXXX").string();
    if (!mkdtemp(made.data()))
        throw std::runtime_error("mkdtemp failed for " + made);
    run("python3 '" + script + "' certs '" + made + "'");
    std::error_code ec;
    fs::rename(made, dir, ec);
    fs::remove_all(made, ec);
    if (!fs::exists(dir / "sa.pub.pem"))
        throw std::runtime_error("no certificates in " + dir.string());
    return dir;
}

} // namespace

std::string url_encode(const std::string &s) {
    std::unique_ptr<char, decltype(&curl_free)> out(
        curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())), curl_free);
    if (!out)
        throw std::runtime_error("cannot percent-encode '" + s + "'");
    return out.get();
}

CloudStandIn::CloudStandIn() {
    const std::filesystem::path certs = shared_certs();
    for (const char *name : cert_files)
        std::filesystem::copy_file(certs / name, dir_ / name);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); /* never outlive a crashed test */
        execlp("python3", "python3", script.c_str(), "serve", dir_.path().c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string port_file = dir_ / "port";
    for (int i = 0; i < 600 && !std::filesystem::exists(port_file); i++) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("cloud stand-in exited at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = std::stoi(read_file(port_file));
}

CloudStandIn::~CloudStandIn() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

std::string CloudStandIn::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string CloudStandIn::sa_key_pem() const { return read_file(dir_ / "sa.pem"); }

std::string CloudStandIn::json_key(const std::string &email) const {
    std::string pem = sa_key_pem(), escaped;
    for (char c : pem) {
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return "{\n  \"type\": \"service_account\",\n  \"project_id\": \"test-project\",\n"
           "  \"private_key_id\": \"0123abcd\",\n  \"private_key\": \"" +
           escaped + "\",\n  \"client_email\": \"" + email +
           "\",\n  \"client_id\": \"1234567890\",\n"
           "  \"token_uri\": \"https://oauth2.googleapis.com/token\"\n}\n";
}

std::string CloudStandIn::ctl(const std::string &method, const std::string &path, const std::string &body,
                              long *code) const {
    CurlEasy h(curl_easy_init());
    std::string out, u = url(path), ca = ca_file();
    curl_easy_setopt(h.get(), CURLOPT_URL, u.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT") {
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out);
    CURLcode res = curl_easy_perform(h.get());
    if (res != CURLE_OK)
        throw std::runtime_error(std::string("stand-in control request failed: ") + curl_easy_strerror(res));
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != nullptr)
        *code = status;
    else if (status != 200)
        throw std::runtime_error("stand-in control " + path + " answered " + std::to_string(status) + ": " + out);
    return out;
}

void CloudStandIn::config(const std::string &json) const { ctl("POST", "/_ctl/config", json); }

void CloudStandIn::reset() const { ctl("POST", "/_ctl/reset"); }

void CloudStandIn::put_object(const std::string &name, const std::string &content) const {
    ctl("PUT", "/_ctl/object?name=" + url_encode(name), content);
}

std::optional<std::string> CloudStandIn::object(const std::string &name) const {
    long code;
    std::string body = ctl("GET", "/_ctl/object?name=" + url_encode(name), "", &code);
    if (code != 200)
        return std::nullopt;
    return body;
}

long CloudStandIn::count(const std::string &path, const std::string &method) const {
    std::string q = "/_ctl/count?path=" + url_encode(path);
    if (!method.empty())
        q += "&method=" + method;
    return std::stol(ctl("GET", q));
}

std::optional<std::string> CloudStandIn::request(const std::string &path, const std::string &field, long n,
                                                 const std::string &method) const {
    std::string q = "/_ctl/request?path=" + url_encode(path) + "&field=" + url_encode(field) +
                    "&n=" + std::to_string(n);
    if (!method.empty())
        q += "&method=" + method;
    long code;
    std::string body = ctl("GET", q, "", &code);
    if (code != 200)
        return std::nullopt;
    return body;
}

} // namespace harness
