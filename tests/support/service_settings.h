/*
 * A published service settings snapshot for tests of the service (header-only: it needs the
 * service's config.h, so only tests that link the service library include it). The snapshot
 * starts zeroed (no storages, no retention, no directories) with the storages and PostgreSQL
 * settings given, is published with config_set, and the previous one comes back when the
 * object goes away.
 */
#ifndef HALVESTA_TEST_SERVICE_SETTINGS_H
#define HALVESTA_TEST_SERVICE_SETTINGS_H

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "config.h"
#include "xstring.h"

namespace harness {

class ServiceSettings {
public:
    /* Empty store ids mean no storage of that type. */
    explicit ServiceSettings(const std::string &cdr_store = "", const std::string &pcap_store = "",
                             const struct pgsql_conf *pg_cfg = nullptr) {
        struct config *conf = (struct config *)calloc(1, sizeof(struct config));
        if (conf == nullptr)
            throw std::runtime_error("out of memory");
        conf->cdr_store_uuid = xstrdup(cdr_store.c_str());
        conf->pcap_store_uuid = xstrdup(pcap_store.c_str());
        conf->pg_cfg = pg_cfg;
        conf->startup_delay = 10800;
        mine_ = conf;
        prev_ = config_set(conf);
    }
    ~ServiceSettings() { config_destroy(config_set(prev_)); }
    ServiceSettings(const ServiceSettings &) = delete;
    ServiceSettings &operator=(const ServiceSettings &) = delete;

    /* The published snapshot, for tests that set more fields before the code under test
     * runs. */
    struct config *get() const { return mine_; }

private:
    struct config *mine_ = nullptr;
    struct config *prev_ = nullptr;
};

} // namespace harness

#endif
