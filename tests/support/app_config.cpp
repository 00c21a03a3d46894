#include "app_config.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "application.h"

namespace harness {

namespace {

const char *const tool_names[] = {"bash", "cat",  "find", "grep",   "gzip",  "mawk",
                                  "mergecap", "sort", "tar", "tshark", "xargs", "zip"};

} // namespace

void AppConfig::write_conf(const std::string &server_id, const std::string &extra) const {
    std::string text = "server_name " + server_id + "\nsqlite_db " + sqlite_db() + "\n";
    for (const char *tool : tool_names)
        text += std::string(tool) + " /bin/true\n";
    text += extra;
    write_file(conf_path(), text);
    chmod(conf_path().c_str(), 0600);
}

AppConfig::AppConfig(const PgConf &pg, const std::string &server_id, const std::string &extra) {
    write_conf(server_id, extra);
    const pgsql_conf *cfg = pg.get();
    std::vector<std::string> args = {"halvesta",
                                     "--systemd",
                                     "-H",
                                     pgsql_conf_get_host(cfg),
                                     "-P",
                                     std::to_string(pgsql_conf_get_port(cfg)),
                                     "-U",
                                     pgsql_conf_get_user(cfg),
                                     "-D",
                                     cfg->dbname,
                                     "-W" + pg.password(),
                                     conf_path()};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    app_init((int)args.size(), argv.data());  // exits the process when the start-up fails
    started_ = true;
}

AppConfig::AppConfig(const std::string &server_id, const std::string &extra) {
    write_conf(server_id, extra);
    if (app_cfg_read(conf_path().c_str(), 0) != 0)
        throw std::runtime_error("cannot read " + conf_path());
}

AppConfig::~AppConfig() {
    if (started_)
        app_shutdown();
    else
        app_cfg_destroy();
}

} // namespace harness
