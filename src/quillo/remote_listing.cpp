/*
 * The remote passes' listings and their memo (contracts in remote_listing.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "remote_listing.h"

#include <errno.h>

#include <utility>
#include <vector>

#include "config.h"
#include "daemon.h"
#include "data_layout.h"
#include "index_db.h"
#include "service_state.h"
#include "switch_pass.h"
#include "xstring.h"

bool read_store_settings(StoreSettings &out) {
    struct config *conf = config_get();
    if (conf == nullptr) {
        log_debug("No service settings available!");
        return false;
    }
    out.cdr_store = cstr(conf->cdr_store_uuid);
    out.pcap_store = cstr(conf->pcap_store_uuid);
    out.pg_cfg = conf->pg_cfg;
    out.unread = conf->row_unread != 0;
    config_release(conf);
    return true;
}

namespace {

/* Indexes every parsable path of `list` in one transaction. 0, or -1 after a rollback
 * (reported unless a stop ended it). */
int remote_insert_listing(const struct switch_conf *swi, DataType type, const RemotePass &pass, List *list,
                          const std::string &store) {
    const char *entry = pass.hourly ? "db_backup_reindex_switch" : "reindex_remote_switch";
    std::string name = remote_name(swi);
    SkipReport skipped;
    std::vector<std::pair<std::string, time_t>> items;
    size_t n = list_len(list);
    for (size_t i = 0; i < n; i++) {
        const char *path = cstr((const char *)list_get(list, (long)i));
        time_t ts = pass.hourly ? parse_remote_hour(name, path) : parse_remote_day(type, name, path);
        if (ts > 0) {
            items.emplace_back(path, ts);
            continue;
        }
        log_as_function(entry);
        if (pass.hourly)
            log_debug("Couldn't parse remote backup file path '%s'!", path);
        else
            log_debug("Couldn't parse remote %s file '%s'!", pass.word, path);
        skipped.add(path);
    }
    {
        log_as_function(entry);
        log_debug_verbose("Start sqlite transaction");
        log_debug_verbose("Insert new %s files", pass.word);
    }
    if (index_db_record_listing(swi->uuid, type, store.c_str(), pass.hourly, items) != 0)
        return -1;
    if (skipped.count() > 0)
        log_warn("Left %ld remote %s files of switch '%s' alone whose names could not be parsed, such as '%s'",
                 skipped.count(), pass.word, swi->name, skipped.first().c_str());
    return 0;
}

} // namespace

int remote_list_and_insert(Store *store, const std::string &store_uuid, const struct switch_conf *swi, DataType type,
                           const RemotePass &pass) {
    log_as_function(pass.hourly ? "db_backup_reindex_switch" : "reindex_remote_switch");
    log_debug_verbose("List remote %s files", pass.word);
    std::string name = remote_name(swi);
    ListPtr list(pass.list(store, name.c_str()));
    if (!list) {
        if (!is_killed()) {
            if (pass.hourly)
                log_debug("Couldn't list remote backup files!");
            else
                log_err("Couldn't list remote files!");
        }
        return -1;
    }
    if (list_len(list.get()) == 0)
        return 0;
    return remote_insert_listing(swi, type, pass, list.get(), store_uuid);
}

void note_listed(const struct switch_conf *swi, DataType type, const std::string &store_uuid) {
    service_state().listed.note({swi->uuid, type}, store_uuid);
}

bool listed_on(const struct switch_conf *swi, DataType type, const std::string &store_uuid) {
    return service_state().listed.listed_on({swi->uuid, type}, store_uuid);
}

int storage_changed(const SwitchPass &pass, int rc) {
    log_info("The %s storage of switch '%s' changed during its backup; its days are sent in the next cycle",
             pass.word(), pass.swi()->name);
    return rc;
}

int RemoteView::settle(const std::string &store, Relist relist) {
    const struct switch_conf *swi = pass_.swi();
    const DataType type = pass_.type();
    if (listed_on(swi, type, store))
        return 1;
    log_info("The %s storage of switch '%s' has not been listed since it was set; re-indexing its remote files "
             "before its backup",
             data_types[type], swi->name);
    if (relist(swi, type) != 0) {
        if (!is_killed())
            log_err("Failed to re-index remote %s files for switch '%s'!", type_name(type), swi->uuid);
        return -1;
    }
    return listed_on(swi, type, store) ? 1 : storage_changed(pass_, 0);
}

int RemoteView::remote_stands(time_t day, std::string &path) {
    path = remote_day_path(pass_.type(), remote_name(pass_.swi()), day);
    const int stands = store_stands(pass_.store(), path.c_str());
    errno = 0;
    if (stands <= 0)
        return stands;
    log_info("Remote archive '%s' is not in the index: the %s day %ld of switch '%s' is compared with it before it "
             "is sent",
             path.c_str(), pass_.word(), (long)day, pass_.swi()->name);
    return 1;
}
