/*
 * The remote passes' listings and their memo (contracts in remote_listing.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "remote_listing.h"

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
        if (pass.hourly)
            log_debug("Couldn't parse remote backup file path '%s'!", path);
        else
            log_debug("Couldn't parse remote %s file '%s'!", pass.word, path);
        skipped.add(path);
    }
    log_debug_verbose("Start sqlite transaction");
    log_debug_verbose("Insert new %s files", pass.word);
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
