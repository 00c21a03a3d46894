/*
 * A small FTP server for the faults vsftpd does not produce on demand: it serves a local
 * directory to any login (or refuses every login), ends listing lines with CRLF as RFC 959
 * asks, and can be told to corrupt, drop or stall the next downloads of chosen files. Passive
 * mode only (EPSV and PASV), on an ephemeral port of 127.0.0.1; one thread per connection.
 */
#ifndef HALVESTA_TEST_FTP_SCRIPT_SERVER_H
#define HALVESTA_TEST_FTP_SCRIPT_SERVER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

class ScriptedFtpServer {
public:
    explicit ScriptedFtpServer(std::string root);
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer &) = delete;
    ScriptedFtpServer &operator=(const ScriptedFtpServer &) = delete;

    int port() const { return port_; }

    /* The next `count` downloads (RETR) of files whose name ends with `suffix`: */
    void corrupt_reads(const std::string &suffix, int count); /* first byte flipped */
    void drop_reads(const std::string &suffix, int count);    /* half sent, then both connections closed */
    void stall_reads(const std::string &suffix, int count);   /* half sent, then silence until the client leaves */
    /* Uploads (STOR) of files whose name ends with `suffix` are stored with their first byte
     * flipped. */
    void corrupt_writes(const std::string &suffix);
    /* The next `count` renames (RNTO) to names ending with `suffix` are refused. */
    void refuse_renames(const std::string &suffix, int count);
    void refuse_logins(bool refuse);
    /* Answers as a server that takes bare names only: a command other than CWD whose argument
     * holds a '/' gets 550, as for a name that is not there. */
    void bare_names_only(bool bare);
    /* Answers as a server without the size and time extensions: SIZE and MDTM get 502. */
    void without_size(bool without);
    /* Answers as a server that cannot look into the directories whose path ends with `dir`
     * (empty: none): changing into one or listing it gets 550, as for a directory that is not
     * there. */
    void cannot_look(const std::string &dir);
    /* The next rename (RNTO) to a name ending with `suffix` waits, before it is carried out,
     * until release_rename(); wait_rename_held() waits (up to a minute) until one is waiting,
     * false if none did. */
    void hold_rename(const std::string &suffix);
    bool wait_rename_held();
    void release_rename();
    /* Waits (up to a minute) until a stalled download is holding; false if none did. */
    bool wait_stalled();
    /* Every command received so far, as sent (without the line end). */
    std::vector<std::string> commands();

private:
    struct Fault {
        std::string suffix;
        int count;
        enum Kind { Corrupt, Drop, Stall } kind;
    };
    void accept_loop();
    void session(int fd);
    bool take_fault(const std::string &name, Fault::Kind *kind);

    std::string root_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Fault> faults_;
    std::string corrupt_write_suffix_;
    std::string refuse_rename_suffix_;
    int refuse_renames_ = 0;
    std::string hold_rename_suffix_;
    enum class Hold { None, Armed, Held, Released } hold_ = Hold::None;
    bool refuse_logins_ = false;
    bool bare_names_ = false;
    bool without_size_ = false;
    std::string cannot_look_;
    bool stalled_ = false;
    std::vector<std::string> commands_;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

} // namespace harness

#endif
