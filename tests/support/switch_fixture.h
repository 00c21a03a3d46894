/*
 * A switch of the service for tests (header-only: it needs the service's quillo.h): a row in
 * switch_connections written directly, named `name` with the uuid "uuid-<name>", whose CDR
 * and PCAP trees (a DataTree) lie in the local database's directory under <name>/cdr and
 * <name>/pcap, and the struct switch_conf the service's per-switch functions take.
 */
#ifndef HALVESTA_TEST_SWITCH_FIXTURE_H
#define HALVESTA_TEST_SWITCH_FIXTURE_H

#include <string>

#include "data_tree.h"
#include "local_db.h"
#include "quillo.h"

namespace harness {

struct TestSwitch {
    TestSwitch(const LocalDb &db, const std::string &switch_name)
        : tree(db.dir() / (switch_name + "/cdr"), db.dir() / (switch_name + "/pcap")),
          uuid(db.add_switch(switch_name, tree.cdr_dir(), tree.pcap_dir())), name(switch_name) {}

    /* A record pointing at this object's strings: valid while it lives, never freed. */
    struct switch_conf conf() const {
        return {const_cast<char *>(uuid.c_str()), const_cast<char *>(name.c_str()),
                const_cast<char *>(tree.cdr_dir().c_str()), const_cast<char *>(tree.pcap_dir().c_str()), 0};
    }

    DataTree tree;
    std::string uuid;
    std::string name;
};

} // namespace harness

#endif
