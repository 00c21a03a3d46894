/*
 * The pass over one switch and data type (contracts in switch_pass.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "switch_pass.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "utils.h"
#include "xstring.h"

bool read_type_settings(DataType type, TypeSettings &out) {
    struct config *conf = config_get();
    if (conf == nullptr) {
        log_debug("No service settings available!");
        return false;
    }
    const bool cdr = type == DATA_CDR;
    out.pg_cfg = conf->pg_cfg;
    out.store = cstr(cdr ? conf->cdr_store_uuid : conf->pcap_store_uuid);
    out.tempdir.clear();
    if (!zstr(conf->tempdir))
        out.tempdir = std::string(conf->tempdir, path_len(conf->tempdir)) + "/";
    out.raw = cdr ? conf->keep_cdr : conf->keep_pcap;
    out.archives = cdr ? conf->keep_cdr_archives : conf->keep_pcap_archives;
    out.remote = cdr ? conf->keep_cdr_remote : conf->keep_pcap_remote;
    config_release(conf);
    return true;
}

std::string switch_dir(const struct switch_conf *swi, DataType type) {
    const char *dir = type == DATA_CDR ? swi->cdr_dir : swi->pcap_dir;
    return std::string(cstr(dir), path_len(dir));
}

std::string remote_name(const struct switch_conf *swi) { return std::string(cstr(swi->name), path_len(swi->name)); }

long outdated_limit(time_t now, long days) {
    const long today = (long)(now - now % DAY);
    if (days < 0)
        days = 0;
    return days < today / DAY ? today - days * DAY : 0;
}

UtcFields utc_fields(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour};
}

namespace {

/* Whether a pass may work in the data directory that `tree` opened: false when its path goes
 * through a symbolic link that a tree does not follow (reported at ERROR by the tree), or when
 * the directory it leads to now is, holds or lies inside another switch's directory or the
 * service's own (reported); the pass then leaves that switch and type alone. */
bool data_dir_trusted(const struct switch_conf *swi, DataType type, SwitchTree &tree,
                      const SwitchDirsSnapshot *dirs) {
    if (!tree.refused_link().empty())
        return false;
    if (!tree.is_open()) {
        errno = 0;
        return true; /* nothing there: each pass says so as before */
    }
    /* Where the descriptor leads, as the kernel names it. */
    const std::string real = tree.root_target();
    if (real.empty()) {
        log_debug_error("Couldn't resolve %s directory '%s' of switch '%s'", data_types[type], tree.root().c_str(),
                        swi->name);
        return false;
    }
    return switch_dir_overlaps(swi, data_types[type], tree.root().c_str(), real.c_str(), dirs) == 0;
}

/* 1 when the switch (by uuid) is registered, 0 when it is not (reported at INFO: its data of
 * the type is left alone), -1 when that cannot be read (reported at DEBUG). */
int still_registered(const struct switch_conf *swi, DataType type) {
    const int gone = index_db_switch_gone(swi->uuid);
    errno = 0;
    if (gone == 1)
        log_info("Switch '%s' (%s) is no longer registered: its %s data is left alone", swi->name, swi->uuid,
                 type_name(type));
    else if (gone < 0)
        log_debug("Couldn't tell whether switch '%s' (%s) is still registered", swi->name, swi->uuid);
    return gone == 0 ? 1 : gone == 1 ? 0 : -1;
}

} // namespace

SwitchPass::SwitchPass(struct switch_conf *swi, DataType type)
    : swi_(swi), type_(type), tree_(switch_dir(swi, type), data_types[type], swi->name) {}

std::optional<SwitchPass> SwitchPass::open(struct switch_conf *swi, DataType type, Needs needs, Refused *why) {
    return open_within(nullptr, swi, type, needs, why);
}

std::optional<SwitchPass> SwitchPass::open_within(const SwitchesPass *over, struct switch_conf *swi, DataType type,
                                                  Needs needs, Refused *why) {
    log_assert(swi != NULL);
    Refused ignored;
    Refused &reason = why != nullptr ? *why : ignored;
    SwitchPass pass(swi, type);
    if (!pass.tree_.is_open()) {
        const int error = errno; /* as the tree's opening left it */
        if (pass.dir().empty())
            pass.closed_ = {Closed::UNSET, error, str_format("no %s directory is set", data_types[type])};
        else
            pass.closed_ = {Closed::UNREADABLE, error, _get_error(error)};
    }
    if (!data_dir_trusted(swi, type, pass.tree_, over != nullptr ? over->dirs() : nullptr)) {
        reason = Refused::DIRECTORY;
        return std::nullopt;
    }
    /* After the tree and the trust check: a switch removed before this look-up is found
     * removed, and one still registered holds its directories against any registered since. */
    if (const int registered = still_registered(swi, type); registered != 1) {
        reason = registered == 0 ? Refused::UNREGISTERED : Refused::FAILED;
        return std::nullopt;
    }
    if (needs == Needs::SETTINGS) {
        if (!read_type_settings(type, pass.settings_)) {
            reason = Refused::FAILED;
            return std::nullopt;
        }
        pass.statements_ = std::make_unique<IndexPass>();
    }
    errno = 0;
    return pass;
}

int SwitchPass::registered() const { return still_registered(swi_, type_); }

bool SwitchPass::refresh_settings() {
    TypeSettings fresh;
    if (!read_type_settings(type_, fresh))
        return false;
    settings_ = std::move(fresh);
    return true;
}

Store *SwitchPass::store() {
    if (settings_.store != store_uuid_) {
        store_.reset();
        store_uuid_ = settings_.store;
    }
    if (!store_ && !store_uuid_.empty())
        store_.reset(store_init(settings_.pg_cfg, store_uuid_.c_str()));
    return store_.get();
}

std::optional<SwitchesPass> SwitchesPass::read() {
    List *list = switch_list();
    if (list == nullptr)
        return std::nullopt;
    return SwitchesPass(list);
}
