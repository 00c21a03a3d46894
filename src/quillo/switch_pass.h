/*
 * One switch and data type for one pass of the service: the one door through which every pass
 * that works in a switch's data directory goes (the re-index, the per-minute indexing, the
 * clean-up, the daily and hourly backups, the control API's one-day compression).
 *
 * Opening a pass opens the switch's data directory of the type once (a SwitchTree: nothing
 * below it is reached through a link) and makes the trust check once: a directory reached
 * through another account's link, or one that now is, holds or lies inside another switch's
 * directory or one of the service's own, is left alone for the whole pass. The pass then holds
 * what its steps share: the tree, the type's settings, the type's storage (opened on first
 * use) and the index statements the pass prepares once.
 *
 * Thread-safety: a SwitchPass belongs to the thread that opened it.
 */
#ifndef __QUILLO_SWITCH_PASS_H__
#define __QUILLO_SWITCH_PASS_H__

#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "index_db.h"
#include "list.h"
#include "switch_db.h"
#include "storage.h"
#include "switch_tree.h"

/* What a clean-up or backup step reads from the settings for one data type. */
struct TypeSettings {
    const struct pgsql_conf *pg_cfg = nullptr;
    std::string store;   /* the type's storage id; empty when none is set */
    std::string tempdir; /* temporary directory with a trailing '/'; empty when disabled */
    long raw = 0;        /* keep_cdr, keep_pcap */
    long archives = 0;   /* keep_cdr_archives, keep_pcap_archives */
    long remote = 0;     /* keep_cdr_remote, keep_pcap_remote */
};

/* Copies the type's settings. false (reported at DEBUG) while no snapshot is published. */
bool read_type_settings(DataType type, TypeSettings &out);

/* The data directory of a type, without trailing '/' (empty when unset or "/"). */
std::string switch_dir(const struct switch_conf *swi, DataType type);

/* The switch's name as its remote objects carry it (no trailing '/'). */
std::string remote_name(const struct switch_conf *swi);

/* The start of the UTC day of now minus `days` days, or 0 when that does not lie after the
 * epoch: a day whose start lies strictly below it is outdated for `days`. */
long outdated_limit(time_t now, long days);

/* The type as messages name it in words: "CDR", "PCAP". */
inline const char *type_name(DataType type) { return type == DATA_CDR ? "CDR" : "PCAP"; }

/* The UTC calendar fields of a time, as messages print them. */
struct UtcFields {
    int year, mon, mday, hour;
};
UtcFields utc_fields(time_t t);

/* Files a pass passed over: each reported at DEBUG as it is met, the count and the first
 * one at WARNING when the pass ends, so foreign files in a tree or a listing are seen once
 * per pass without a line per file at the default level. */
class SkipReport {
public:
    void add(const char *path) {
        if (count_++ == 0)
            first_ = path;
    }
    long count() const { return count_; }
    const std::string &first() const { return first_; }

private:
    long count_ = 0;
    std::string first_;
};

const time_t DAY = 86400;
const time_t HOUR = 3600;

class SwitchesPass;

class SwitchPass {
public:
    /* What open() reads besides the tree. */
    enum class Needs { TREE, SETTINGS };

    /* Why open() gave no pass. */
    enum class Refused {
        DIRECTORY,    /* a refused link or an overlap (reported at ERROR by the check) */
        UNREGISTERED, /* the switch is no longer registered (reported at INFO) */
        FAILED,       /* the settings or the registry could not be read (reported at DEBUG) */
    };

    /* Opens the pass for swi's data of the type: the tree once, the trust check once, then
     * the look-up (by uuid) that the switch is still registered, and with Needs::SETTINGS the
     * type's settings. The trust check compares with the switches' directories as a pass over
     * all switches found them at its start; made after it, the look-up shows that no switch
     * registered since has taken this one's directories (registration refuses a directory a
     * registered switch holds). nullopt, with the reason in *why when given, when the pass
     * must leave the switch and type alone. A data directory that is unset or cannot be opened
     * gives a pass whose tree is not open, with closed() saying why: each step says what that
     * means for it. swi stays the caller's and must outlive the pass. This form is for a
     * switch worked on alone: the trust check reads the registry; a pass over all switches
     * opens its switches through its SwitchesPass. */
    static std::optional<SwitchPass> open(struct switch_conf *swi, DataType type, Needs needs = Needs::SETTINGS,
                                          Refused *why = nullptr);
    /* open() within the pass over all switches `over` (SwitchesPass::open), or alone when it
     * is NULL. */
    static std::optional<SwitchPass> open_within(const SwitchesPass *over, struct switch_conf *swi, DataType type,
                                                 Needs needs, Refused *why = nullptr);

    SwitchPass(SwitchPass &&) = default;
    SwitchPass &operator=(SwitchPass &&) = default;

    struct switch_conf *swi() const { return swi_; }
    DataType type() const { return type_; }
    const char *word() const { return data_types[type_]; }
    /* The data directory, without trailing '/' (empty when unset). */
    const std::string &dir() const { return tree_.root(); }
    SwitchTree &tree() { return tree_; }

    /* Why the data directory of an opened pass is not open. */
    struct Closed {
        enum Reason { OPEN, UNSET, UNREADABLE } reason = OPEN;
        int error = 0;    /* the system's error number behind it (ENOENT when unset) */
        std::string text; /* the reason in words, for reports; empty while open */
    };
    const Closed &closed() const { return closed_; }
    const TypeSettings &settings() const { return settings_; }

    /* Whether the pass's switch is still registered now (one look-up by uuid), for a step
     * that is about to act for it on a storage: 1 when it is, 0 when it is not (reported at
     * INFO), -1 when that cannot be read (reported at DEBUG). */
    int registered() const;

    /* Reads the type's settings again (a reload counts from the next day a pass sends); a
     * changed storage id drops the storage opened. false (reported) when they cannot be read:
     * the settings stay as they were. */
    bool refresh_settings();
    /* The type's storage, opened on first use from the settings: NULL when none is set or it
     * cannot be opened (store_init reports why). */
    Store *store();

private:
    SwitchPass(struct switch_conf *swi, DataType type);

    struct switch_conf *swi_;
    DataType type_;
    SwitchTree tree_;
    Closed closed_;
    TypeSettings settings_;
    StorePtr store_;
    std::string store_uuid_;                /* the id store_ was opened for */
    std::unique_ptr<IndexPass> statements_; /* the pass's statements, prepared once */
};

/* A pass over every registered switch: the switch list read once at its start, and the trust
 * check's snapshot of where their directories and the service's own led then, worked out
 * once. Each switch and type of the pass is opened through it, so every one is checked against
 * that snapshot. Belongs to the thread that made it. */
class SwitchesPass {
public:
    /* The pass over the switches registered now; nullopt (not reported) when the switch list
     * cannot be read. */
    static std::optional<SwitchesPass> read();

    size_t size() const { return list_len(list_.get()); }
    struct switch_conf *at(size_t i) const { return (struct switch_conf *)list_get(list_.get(), (long)i); }
    /* SwitchPass::open for a switch of this pass. */
    std::optional<SwitchPass> open(struct switch_conf *swi, DataType type, SwitchPass::Needs needs,
                                   SwitchPass::Refused *why = nullptr) const {
        return SwitchPass::open_within(this, swi, type, needs, why);
    }
    /* The trust check's snapshot of the pass. */
    const SwitchDirsSnapshot *dirs() const { return dirs_.get(); }

private:
    explicit SwitchesPass(List *list) : list_(list), dirs_(std::make_unique<SwitchDirsSnapshot>(list)) {}

    ListPtr list_;
    std::unique_ptr<SwitchDirsSnapshot> dirs_;
};

#endif /* __QUILLO_SWITCH_PASS_H__ */
