#include "net_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace harness {

int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool wait_readable(int fd, int ms) {
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, ms) > 0;
}

void accept_until(int listen_fd, const std::atomic<bool> &stop, const std::function<void(int)> &on_client) {
    while (!stop) {
        if (!wait_readable(listen_fd, 100))
            continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            on_client(fd);
    }
}

SilentServer::SilentServer() {
    listen_fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
    for (int fd : clients_)
        close(fd);
}

void SilentServer::run() {
    accept_until(listen_fd_, stop_, [this](int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(fd);
    });
}

struct TcpProxy::Conn {
    int client = -1;
    int server = -1;
    size_t up = 0, down = 0;
    bool frozen = false;
};

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = listen_loopback(&port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
    stop_ = true;
    cond_.notify_all();
    acceptor_.join();
    for (std::thread &t : threads_)
        t.join();
    close(listen_fd_);
    for (auto &c : conns_) {
        close(c->client);
        close(c->server);
    }
}

void TcpProxy::freeze_after(size_t upstream, size_t downstream) {
    std::lock_guard<std::mutex> lock(mutex_);
    up_limit_ = upstream;
    down_limit_ = downstream;
    thawed_ = false;
}

bool TcpProxy::wait_frozen() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::minutes(1), [this] { return any_frozen_ || stop_; }) && any_frozen_;
}

void TcpProxy::freeze() {
    std::lock_guard<std::mutex> lock(mutex_);
    freeze_all_ = true;
    for (auto &c : conns_)
        c->frozen = true;
    any_frozen_ = true;
    cond_.notify_all();
}

void TcpProxy::thaw() {
    std::lock_guard<std::mutex> lock(mutex_);
    thawed_ = true;
    freeze_all_ = false;
    up_limit_ = down_limit_ = 0;
    for (auto &c : conns_)
        c->frozen = false;
}

void TcpProxy::accept_loop() {
    accept_until(listen_fd_, stop_, [this](int fd) {
        auto conn = std::make_shared<Conn>();
        conn->client = fd;
        conn->server = connect_loopback(target_port_);
        // Forward small packets at once, as a direct connection would.
        int one = 1;
        setsockopt(conn->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (conn->server >= 0)
            setsockopt(conn->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        conn->frozen = freeze_all_;
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { pump(conn); });
    });
}

void TcpProxy::pump(std::shared_ptr<Conn> conn) {
    if (conn->server < 0) {
        shutdown(conn->client, SHUT_RDWR);
        return;
    }
    char buf[16384];
    while (!stop_) {
        bool frozen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frozen = conn->frozen;
        }
        if (frozen) {
            // Hold everything: nothing is read, so both peers see a silent connection.
            usleep(50000);
            continue;
        }
        struct pollfd pfd[2] = {{conn->client, POLLIN, 0}, {conn->server, POLLIN, 0}};
        if (poll(pfd, 2, 100) <= 0)
            continue;
        {
            // Frozen while it waited: nothing more may pass.
            std::lock_guard<std::mutex> lock(mutex_);
            if (conn->frozen)
                continue;
        }
        for (int i = 0; i < 2; i++) {
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int from = i == 0 ? conn->client : conn->server;
            int to = i == 0 ? conn->server : conn->client;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(to, buf, static_cast<size_t>(n))) {
                shutdown(conn->client, SHUT_RDWR);
                shutdown(conn->server, SHUT_RDWR);
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            size_t &count = i == 0 ? conn->up : conn->down;
            size_t limit = i == 0 ? up_limit_ : down_limit_;
            count += static_cast<size_t>(n);
            if (!thawed_ && limit > 0 && count >= limit) {
                conn->frozen = true;
                any_frozen_ = true;
                cond_.notify_all();
            }
        }
    }
}

} // namespace harness
