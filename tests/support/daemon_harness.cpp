#include "daemon_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace harness {

namespace {

const std::string daemon_path = HALVESTA_BINARY_DIR "/src/quillo/halvesta";
const char *const tool_names[] = {"bash", "cat",  "find", "grep",   "gzip",  "mawk",
                                  "mergecap", "sort", "tar", "tshark", "xargs", "zip"};

/* The environment with each sanitizer's suppressions file (the suppressions= item of its
 * options) copied into dir and named there: the file may lie in a tree that another user
 * cannot enter, and a sanitizer that cannot read it ends the process. */
std::vector<std::string> environment_readable_in(const std::string &dir) {
    namespace fs = std::filesystem;
    const std::string key = "suppressions=";
    const char *const separators = " :,\t\n";
    std::vector<std::string> env;
    for (char **item = environ; *item != nullptr; item++) {
        std::string entry(*item);
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (eq != std::string::npos && name.size() > 8 && name.compare(name.size() - 8, 8, "_OPTIONS") == 0 &&
            name.find("SAN_") != std::string::npos) {
            for (size_t at = entry.find(key, eq); at != std::string::npos; at = entry.find(key, at + 1)) {
                if (at != eq + 1 && strchr(separators, entry[at - 1]) == nullptr)
                    continue;
                size_t from = at + key.size();
                size_t to = entry.find_first_of(separators, from);
                std::string path = entry.substr(from, to == std::string::npos ? std::string::npos : to - from);
                std::string copy = dir + "/" + name + ".supp";
                std::error_code ec;
                fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
                if (ec)
                    continue;
                fs::permissions(copy, static_cast<fs::perms>(0644));
                entry.replace(from, path.size(), copy);
            }
        }
        env.push_back(entry);
    }
    return env;
}

} // namespace

Daemon::Daemon(const std::string &server_id) : id_(server_id), db_(std::make_unique<PgDatabase>()) {
    port_ = free_tcp_port();
    std::string conf = "server_name " + id_ + "\nsqlite_db " + (dir_ / "index.db") + "\n";
    for (const char *name : tool_names)
        conf += std::string(name) + " /bin/true\n";
    conf_path_ = dir_ / "halvesta.conf";
    write_file(conf_path_, conf);
    chmod(conf_path_.c_str(), 0600);
    out_path_ = dir_ / "output.txt";
    db_->exec("INSERT INTO zorv_cloud_quillo_cfg (server_name, server_ip, server_port, log_dir_path, tmp_dir_path, "
              "log_level) VALUES ($1, '127.0.0.1', $2::int, $3, $4, 1)",
              {id_, std::to_string(port_), dir_ / "log", dir_ / "tmp"});
}

Daemon::~Daemon() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Daemon::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Daemon::executable_for(uid_t uid) {
    if (uid == 0)
        return daemon_path;
    // The build tree may sit below a directory only root can enter (a clone in /root or in a
    // mktemp -d directory); the other user gets its own copy in a directory open to all.
    namespace fs = std::filesystem;
    const auto open_to_all = static_cast<fs::perms>(0755);
    if (!exec_dir_) {
        exec_dir_ = std::make_unique<TempDir>();
        fs::permissions(exec_dir_->path(), open_to_all);
    }
    std::string copy = *exec_dir_ / "halvesta";
    fs::copy_file(daemon_path, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, open_to_all);
    other_env_ = environment_readable_in(exec_dir_->path());
    return copy;
}

std::vector<std::string> Daemon::command(const std::vector<std::string> &extra_args, uid_t uid) {
    const pgsql_conf *pg = db_->conf().get();
    std::vector<std::string> args = {executable_for(uid), "-H", pg->host, "-P", std::to_string(pg_port_ != 0 ? pg_port_ : pg->port), "-U", pg->user,
                                     "-D", pg->dbname, std::string("-W") + pg->pass};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back(conf_path_);
    return args;
}

namespace {

/* Starts args as a child with standard input on /dev/null and standard output and error
 * appended to out_path; uid other than 0 is taken before the exec, with env as the child's
 * environment ("NAME=value" items). */
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string &out_path, uid_t uid) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0)
        throw std::runtime_error("cannot open " + out_path);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        execve(argv[0], argv.data(), uid != 0 ? envp.data() : environ);
        _exit(127);
    }
    close(out);
    return pid;
}

} // namespace

void Daemon::start(const std::vector<std::string> &extra_args, uid_t uid) {
    std::vector<std::string> args = command(extra_args, uid); // fills other_env_ first
    pid_ = spawn(std::move(args), other_env_, out_path_, uid);
    reaped_ = false;
}

int Daemon::run_another(const std::vector<std::string> &extra_args, std::string &output) {
    const std::string out_path = dir_ / "another-output.txt";
    unlink(out_path.c_str());
    pid_t pid = spawn(command(extra_args, 0), {}, out_path, 0);
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    output = read_file(out_path);
    if (!ended)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Daemon::reap() {
    if (reaped_)
        return true;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool Daemon::running() { return pid_ > 0 && !reap(); }

bool Daemon::wait_online() {
    bool online = false;
    eventually([&] {
        if (reap())
            return true;
        online = get("/status").status == 200;
        return online;
    });
    return online && !reaped_;
}

int Daemon::wait_exit() {
    if (eventually([&] { return reap(); }))
        return status_;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return -1;
}

void Daemon::signal(int sig) {
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

std::string Daemon::output() const {
    try {
        return read_file(out_path_);
    } catch (const std::exception &) {
        return "";
    }
}

size_t Daemon::output_count(const std::string &needle) const {
    std::string text = output();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

HttpReply Daemon::post(const std::string &path, const std::string &form) const {
    HttpRequest req;
    req.method = "POST";
    req.url = url(path);
    req.body = form;
    req.send_body = true;
    return http_request(req);
}

} // namespace harness
