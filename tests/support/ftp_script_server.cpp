#include "ftp_script_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <sstream>

#include "net_tools.h"

namespace harness {

namespace {

bool send_text(int fd, const std::string &s) { return send_all(fd, s.data(), s.size()); }

bool reply(int fd, const std::string &line) { return send_text(fd, line + "\r\n"); }

// Virtual path of `arg` seen from `cwd`, with "." and ".." resolved inside the root.
std::string resolve(const std::string &cwd, const std::string &arg) {
    std::string p = arg.empty() ? cwd : (arg[0] == '/' ? arg : cwd + "/" + arg);
    std::vector<std::string> parts;
    std::stringstream ss(p);
    std::string seg;
    while (std::getline(ss, seg, '/')) {
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (const std::string &s : parts)
        out += "/" + s;
    return out.empty() ? "/" : out;
}

std::string base_name(const std::string &vpath) { return vpath.substr(vpath.rfind('/') + 1); }

bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

ScriptedFtpServer::ScriptedFtpServer(std::string root) : root_(std::move(root)) {
    listen_fd_ = listen_loopback(&port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
    stop_ = true;
    cond_.notify_all();
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : sessions_)
        t.join();
    close(listen_fd_);
}

void ScriptedFtpServer::corrupt_reads(const std::string &suffix, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({suffix, count, Fault::Corrupt});
}

void ScriptedFtpServer::drop_reads(const std::string &suffix, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({suffix, count, Fault::Drop});
}

void ScriptedFtpServer::stall_reads(const std::string &suffix, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({suffix, count, Fault::Stall});
}

void ScriptedFtpServer::corrupt_writes(const std::string &suffix) {
    std::lock_guard<std::mutex> lock(mutex_);
    corrupt_write_suffix_ = suffix;
}

void ScriptedFtpServer::refuse_renames(const std::string &suffix, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_rename_suffix_ = suffix;
    refuse_renames_ = count;
}

void ScriptedFtpServer::hold_rename(const std::string &suffix) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_rename_suffix_ = suffix;
    hold_ = Hold::Armed;
}

bool ScriptedFtpServer::wait_rename_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::minutes(1), [this] { return hold_ == Hold::Held || stop_; }) &&
           hold_ == Hold::Held;
}

void ScriptedFtpServer::release_rename() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = Hold::Released;
    }
    cond_.notify_all();
}

void ScriptedFtpServer::refuse_logins(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_logins_ = refuse;
}

void ScriptedFtpServer::bare_names_only(bool bare) {
    std::lock_guard<std::mutex> lock(mutex_);
    bare_names_ = bare;
}

void ScriptedFtpServer::without_size(bool without) {
    std::lock_guard<std::mutex> lock(mutex_);
    without_size_ = without;
}

void ScriptedFtpServer::cannot_look(const std::string &dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    cannot_look_ = dir;
}

bool ScriptedFtpServer::wait_stalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::minutes(1), [this] { return stalled_ || stop_; }) && stalled_;
}

std::vector<std::string> ScriptedFtpServer::commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool ScriptedFtpServer::take_fault(const std::string &name, Fault::Kind *kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Fault &f : faults_) {
        if (f.count > 0 && ends_with(name, f.suffix)) {
            f.count--;
            *kind = f.kind;
            return true;
        }
    }
    return false;
}

void ScriptedFtpServer::accept_loop() {
    accept_until(listen_fd_, stop_, [this](int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        sessions_.emplace_back([this, fd] { session(fd); });
    });
}

void ScriptedFtpServer::session(int ctrl) {
    std::string cwd = "/", rnfr, pending;
    int pasv_fd = -1;
    bool logged_in = false;

    auto track = [this](int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
    };
    // The data connection of the pending passive listener, or -1.
    auto open_data = [&]() -> int {
        if (pasv_fd < 0)
            return -1;
        int fd = -1;
        if (wait_readable(pasv_fd, 10000))
            fd = accept4(pasv_fd, nullptr, nullptr, SOCK_CLOEXEC);
        close(pasv_fd);
        pasv_fd = -1;
        if (fd >= 0)
            track(fd);
        return fd;
    };
    // Closes a tracked descriptor, so that the destructor never shuts down a reused one.
    auto release = [this](int fd) {
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        close(fd);
    };
    auto local = [&](const std::string &vpath) { return root_ + vpath; };

    if (!reply(ctrl, "220 (scripted FTP)"))
        return;
    char buf[4096];
    while (!stop_) {
        size_t eol = pending.find('\n');
        if (eol == std::string::npos) {
            ssize_t n = recv(ctrl, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(line);
        }
        size_t sp = line.find(' ');
        std::string cmd = line.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        std::transform(cmd.begin(), cmd.end(), cmd.begin(), ::toupper);
        std::string vpath = resolve(cwd, arg);
        struct stat st;
        bool bare, no_size, hidden;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bare = bare_names_;
            no_size = without_size_;
            std::string dir = vpath;
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            hidden = !cannot_look_.empty() && dir.size() >= cannot_look_.size() &&
                     dir.compare(dir.size() - cannot_look_.size(), cannot_look_.size(), cannot_look_) == 0;
        }

        if (cmd == "USER") {
            reply(ctrl, "331 Please specify the password.");
        } else if (cmd == "PASS") {
            bool refuse;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                refuse = refuse_logins_;
            }
            logged_in = !refuse;
            reply(ctrl, refuse ? "530 Login incorrect." : "230 Login successful.");
        } else if (cmd == "QUIT") {
            reply(ctrl, "221 Goodbye.");
            break;
        } else if (!logged_in) {
            reply(ctrl, "530 Please login with USER and PASS.");
        } else if (bare && cmd != "CWD" && arg.find('/') != std::string::npos) {
            reply(ctrl, "550 No such file or directory.");
        } else if (no_size && (cmd == "SIZE" || cmd == "MDTM")) {
            reply(ctrl, "502 Command not implemented.");
        } else if (cmd == "PWD") {
            reply(ctrl, "257 \"" + cwd + "\" is the current directory");
        } else if (cmd == "CWD") {
            if (!hidden && stat(local(vpath).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                cwd = vpath;
                reply(ctrl, "250 Directory successfully changed.");
            } else {
                reply(ctrl, "550 Failed to change directory.");
            }
        } else if (cmd == "CDUP") {
            cwd = resolve(cwd, "..");
            reply(ctrl, "250 Directory successfully changed.");
        } else if (cmd == "TYPE") {
            reply(ctrl, "200 Switching mode.");
        } else if (cmd == "EPSV" || cmd == "PASV") {
            if (pasv_fd >= 0)
                close(pasv_fd);
            int port = 0;
            pasv_fd = listen_loopback(&port);
            if (cmd == "EPSV")
                reply(ctrl, "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
            else
                reply(ctrl, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                                std::to_string(port % 256) + ").");
        } else if (cmd == "SIZE") {
            if (stat(local(vpath).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                reply(ctrl, "213 " + std::to_string(st.st_size));
            else
                reply(ctrl, "550 Could not get file size.");
        } else if (cmd == "MDTM") {
            if (stat(local(vpath).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                char when[32];
                struct tm tm;
                gmtime_r(&st.st_mtime, &tm);
                strftime(when, sizeof when, "%Y%m%d%H%M%S", &tm);
                reply(ctrl, std::string("213 ") + when);
            } else {
                reply(ctrl, "550 Could not get file modification time.");
            }
        } else if (cmd == "REST") {
            reply(ctrl, arg == "0" ? "350 Restart position accepted (0)." : "504 Only REST 0.");
        } else if (cmd == "NLST" || cmd == "LIST") {
            DIR *d = hidden ? nullptr : opendir(local(vpath).c_str());
            if (d == nullptr) {
                if (pasv_fd >= 0)
                    close(pasv_fd), pasv_fd = -1;
                reply(ctrl, "550 Failed to open directory.");
                continue;
            }
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
            std::sort(names.begin(), names.end());
            reply(ctrl, "150 Here comes the directory listing.");
            int data = open_data();
            std::string text;
            for (const std::string &n : names)
                text += n + "\r\n";
            send_text(data, text);
            release(data);
            reply(ctrl, "226 Directory send OK.");
        } else if (cmd == "RETR") {
            FILE *f = fopen(local(vpath).c_str(), "rb");
            if (f == nullptr) {
                reply(ctrl, "550 Failed to open file.");
                continue;
            }
            std::string content;
            while (size_t n = fread(buf, 1, sizeof buf, f))
                content.append(buf, n);
            fclose(f);
            reply(ctrl, "150 Opening BINARY mode data connection (" + std::to_string(content.size()) + " bytes).");
            int data = open_data();
            Fault::Kind kind;
            if (!take_fault(base_name(vpath), &kind)) {
                send_text(data, content);
            } else if (kind == Fault::Corrupt) {
                if (!content.empty())
                    content[0] = static_cast<char>(content[0] ^ 0x5a);
                send_text(data, content);
            } else {
                send_text(data, content.substr(0, content.size() / 2));
                if (kind == Fault::Drop) {
                    release(data);
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    stalled_ = true;
                }
                cond_.notify_all();
                // Silence until the client gives up on the transfer.
                while (!stop_ && !wait_readable(data, 100))
                    ;
            }
            release(data);
            reply(ctrl, "226 Transfer complete.");
        } else if (cmd == "STOR") {
            reply(ctrl, "150 Ok to send data.");
            int data = open_data();
            std::string content;
            ssize_t n;
            while ((n = recv(data, buf, sizeof buf, 0)) > 0)
                content.append(buf, static_cast<size_t>(n));
            release(data);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!corrupt_write_suffix_.empty() && ends_with(base_name(vpath), corrupt_write_suffix_) &&
                    !content.empty())
                    content[0] = static_cast<char>(content[0] ^ 0x5a);
            }
            FILE *f = fopen(local(vpath).c_str(), "wb");
            if (f == nullptr) {
                reply(ctrl, "553 Could not create file.");
                continue;
            }
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
            reply(ctrl, "226 Transfer complete.");
        } else if (cmd == "DELE") {
            reply(ctrl, unlink(local(vpath).c_str()) == 0 ? "250 Delete operation successful."
                                                           : "550 Delete operation failed.");
        } else if (cmd == "MKD") {
            reply(ctrl, mkdir(local(vpath).c_str(), 0755) == 0 ? "257 \"" + vpath + "\" created"
                                                                 : "550 Create directory operation failed.");
        } else if (cmd == "RMD") {
            reply(ctrl, rmdir(local(vpath).c_str()) == 0 ? "250 Remove directory operation successful."
                                                          : "550 Remove directory operation failed.");
        } else if (cmd == "RNFR") {
            rnfr = vpath;
            reply(ctrl, stat(local(vpath).c_str(), &st) == 0 ? "350 Ready for RNTO." : "550 RNFR command failed.");
        } else if (cmd == "RNTO") {
            bool refuse;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (hold_ == Hold::Armed && ends_with(vpath, hold_rename_suffix_)) {
                    hold_ = Hold::Held;
                    cond_.notify_all();
                    cond_.wait(lock, [this] { return hold_ == Hold::Released || stop_; });
                }
                refuse = refuse_renames_ > 0 && ends_with(vpath, refuse_rename_suffix_);
                if (refuse)
                    refuse_renames_--;
            }
            reply(ctrl, !refuse && rename(local(rnfr).c_str(), local(vpath).c_str()) == 0 ? "250 Rename successful."
                                                                                          : "550 Rename failed.");
        } else if (cmd == "NOOP") {
            reply(ctrl, "200 NOOP ok.");
        } else if (cmd == "SYST") {
            reply(ctrl, "215 UNIX Type: L8");
        } else {
            reply(ctrl, "502 Command not implemented.");
        }
    }
    if (pasv_fd >= 0)
        close(pasv_fd);
    release(ctrl);
}

} // namespace harness
