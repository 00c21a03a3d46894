/*
 * The service's switch registry: the softswitches whose CDR and PCAP data this server looks
 * after, kept in the local database table switch_connections. Discovery registers the
 * switches it finds running ("detected"), the control API adds and deletes switches by
 * hand, and every per-switch task starts from switch_list.
 *
 * A switch is registered only with a name of letters, digits, '.', '_' and '-' (not "." or
 * ".."), and with two existing directories, stored as absolute paths without "//", trailing
 * '/', "." or ".." components, neither of which is the same as, inside of, or around a
 * directory of another switch (the new ones resolved through every symbolic link, the others
 * as the passes open them: a directory the passes leave alone overlaps nothing). The directories
 * become roots of walks, compressions and deletions, and the name part of remote paths and
 * file names, so the rules hold for detected and added switches alike.
 *
 * Thread-safety: every function may be called from any thread; each borrows the local
 * read-write connection for its own duration and fails (-1 or NULL, without a message) once
 * a stop has been requested. Records and lists are owned by the caller.
 */
#ifndef __QUILLO_SWITCH_DB_H__
#define __QUILLO_SWITCH_DB_H__

#include <memory>

#include "list.h"

/* One registered softswitch; every string is malloc'ed and owned by the record. */
struct switch_conf {
    char *uuid;     /* 36-character identifier, made once when the record is created */
    char *name;     /* unique switch name */
    char *cdr_dir;  /* directory the switch writes its CDR files into */
    char *pcap_dir; /* directory the switch writes its PCAP files into */
    int detected;   /* 1 when registered by discovery, 0 when added over the control API */
};

/* New record with a fresh UUID and every other field empty; never NULL (out of memory is
 * fatal). */
struct switch_conf *switch_conf_create(void);
/* Frees the record and its strings; NULL ignored. The item destructor of switch lists. */
void switch_conf_destroy(void *swi);

/* Stores one record: 0 or -1 (reported at DEBUG). The name and directories are checked
 * first (rules above) and the directories rewritten in their stored form. A detected record
 * whose name, uuid or directory text is already registered is left out and gives 0 (the
 * first registration wins); an added one gives -1. NULL swi is fatal. */
int switch_insert(struct switch_conf *swi);
/* Registers an added switch after checking that both directories are readable: 0 or -1.
 * Empty arguments are fatal; callers validate first. */
int switch_add(const char *switch_name, const char *cdr, const char *pcap);
/* Every registered switch, directories without trailing '/' (a List of struct switch_conf
 * that frees its records in list_destroy), empty when none; NULL when the table cannot be
 * read. */
List *switch_list(void);

/* Where the directories of the switches of a pass over all of them led when it started, and
 * the service's own (each worked out once), for the trust check of each switch the pass opens
 * (switch_dir_overlaps) instead of reading the registry and resolving every directory at each
 * check. A switch registered since overlaps none of them (registration refuses that), and the
 * pass does not visit it. Held by the pass over all switches (SwitchesPass); read-only once
 * made. */
class SwitchDirsSnapshot {
public:
    explicit SwitchDirsSnapshot(List *switches);
    ~SwitchDirsSnapshot();
    SwitchDirsSnapshot(const SwitchDirsSnapshot &) = delete;
    SwitchDirsSnapshot &operator=(const SwitchDirsSnapshot &) = delete;

    struct Dirs;

private:
    friend int switch_dir_overlaps(const struct switch_conf *, const char *, const char *, const char *,
                                   const SwitchDirsSnapshot *);
    std::unique_ptr<Dirs> dirs_;
};

/* Whether real_dir, where the data directory `dir` of type `word` ("cdr", "pcap") of swi leads
 * now (its path resolved as a pass opened it), is the same as, inside of, or around a
 * directory of another registered switch, or the same as or around one of the service's own
 * (the local database's, the log and the temporary directory): 1 (reported at ERROR), 0 when
 * not, -1 when the switches cannot be read. The directories are those of `dirs` when given (a
 * pass over all switches), else read from the registry now. */
int switch_dir_overlaps(const struct switch_conf *swi, const char *word, const char *dir, const char *real_dir,
                        const SwitchDirsSnapshot *dirs);
/* The switch of that name, or NULL (no such switch or a failure). Empty name is fatal. */
struct switch_conf *switch_get(const char *switch_name);
/* Removes the switch and, through the schema, its index and backup rows; files on disk and
 * remote storage stay. 0 also when no such switch exists, -1 on failure. Empty name is
 * fatal. */
int switch_delete(const char *switch_name);

#endif /* __QUILLO_SWITCH_DB_H__ */
