/*
 * Loopback network stand-ins for faults real servers do not produce on demand: a server that
 * accepts connections and never answers, and a TCP proxy that can freeze a connection once a
 * given number of bytes has passed (a stalled server mid-transfer). Both listen on an
 * ephemeral port of 127.0.0.1 and run their own threads until destroyed.
 */
#ifndef HALVESTA_TEST_NET_TOOLS_H
#define HALVESTA_TEST_NET_TOOLS_H

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace harness {

/* Listening socket on 127.0.0.1:0; -1 on failure. *port receives the port chosen. */
int listen_loopback(int *port);
/* Socket connected to 127.0.0.1:port; -1 on failure. */
int connect_loopback(int port);
/* Sends all n bytes (no SIGPIPE); false when the peer is gone or send fails. */
bool send_all(int fd, const char *p, size_t n);
/* Waits up to ms milliseconds for fd to become readable; true when it is. */
bool wait_readable(int fd, int ms);
/* Accepts connections on listen_fd until stop is set (looked at every 100 ms), handing each
 * new descriptor (close-on-exec) to on_client on the calling thread. */
void accept_until(int listen_fd, const std::atomic<bool> &stop, const std::function<void(int)> &on_client);

/* Accepts connections and holds them open without sending a byte. */
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    int port() const { return port_; }

private:
    void run();
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> clients_;
    std::thread thread_;
};

/* Forwards every connection to 127.0.0.1:target_port. A connection through which more than
 * the freeze threshold has travelled in one direction, or every connection after freeze(),
 * stops forwarding in both directions (and stays open) until thaw(). */
class TcpProxy {
public:
    explicit TcpProxy(int target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy &) = delete;
    TcpProxy &operator=(const TcpProxy &) = delete;
    int port() const { return port_; }

    /* Freezes each connection once `bytes` have gone from the client to the server (upstream)
     * or from the server to the client (downstream); 0 disables that direction. */
    void freeze_after(size_t upstream, size_t downstream);
    /* Freezes every open connection now and every later one as it is accepted: a server
     * that stops answering while its host still acknowledges TCP (a stopped process). */
    void freeze();
    /* Waits (up to a minute) until some connection has frozen; false if none did. */
    bool wait_frozen();
    /* Lets frozen connections go on and clears the thresholds. */
    void thaw();

private:
    struct Conn;
    void accept_loop();
    void pump(std::shared_ptr<Conn> conn);
    int listen_fd_ = -1;
    int port_ = 0;
    int target_port_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cond_;
    size_t up_limit_ = 0, down_limit_ = 0;
    bool any_frozen_ = false;
    bool thawed_ = false;
    bool freeze_all_ = false;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace harness

#endif
