/*
 * The service's two cloud storages for tests: a fresh cloud stand-in serving one bucket,
 * described in a fresh PostgreSQL test database as the storages "st-cdr" (work directory
 * "cdr") and "st-pcap" (work directory "pcap"), and registered in the local database's
 * storage_connections, so the service's store_init, listings, uploads and deletes reach the
 * stand-in. The stand-in can be told to fail any step (CloudStandIn::config).
 *
 * One at a time per process (it redirects the cloud driver's endpoints while it lives).
 */
#ifndef HALVESTA_TEST_CLOUD_STORAGES_H
#define HALVESTA_TEST_CLOUD_STORAGES_H

#include <optional>
#include <string>
#include <vector>

#include "cloud_standin.h"
#include "local_db.h"
#include "pg_harness.h"

namespace harness {

class CloudStorages {
public:
    explicit CloudStorages(const LocalDb &db);
    ~CloudStorages();
    CloudStorages(const CloudStorages &) = delete;
    CloudStorages &operator=(const CloudStorages &) = delete;

    static constexpr const char *cdr = "st-cdr";
    static constexpr const char *pcap = "st-pcap";

    /* PostgreSQL settings the service reads the storages with. */
    const pgsql_conf *pg_conf() const { return pg.conf(); }

    /* An object path of a storage (below its work directory), as the stand-in names it. */
    static std::string object_name(const std::string &store, const std::string &path);
    void put(const std::string &store, const std::string &path, const std::string &content = "x") const;
    std::optional<std::string> object(const std::string &store, const std::string &path) const;
    /* Object paths below the storage's work directory, sorted. */
    std::vector<std::string> objects(const std::string &store) const;

    CloudStandIn standin;
    PgDatabase pg;
};

} // namespace harness

#endif
