#include "local_db.h"

#include <unistd.h>

#include <stdexcept>

#include "application.h"
#include "harness.h"

namespace harness {

namespace {
TempDir &scratch() {
    static TempDir dir;
    return dir;
}
} // namespace

const std::string &local_db_dir() { return scratch().path(); }

const std::string &local_db_path() {
    static const std::string path = [] {
        TempDir &dir = scratch();
        std::string db = dir / "index.db";
        std::string conf = dir / "halvesta.conf";
        write_file(conf, "server_name test\nsqlite_db " + db + "\n");
        if (app_cfg_read(conf.c_str(), 1) != 0)
            throw std::runtime_error("cannot load " + conf);
        return db;
    }();
    return path;
}

void local_db_remove() {
    const std::string &db = local_db_path();
    unlink(db.c_str());
    unlink((db + "-journal").c_str());
}

} // namespace harness
