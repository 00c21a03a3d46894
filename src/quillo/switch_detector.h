/*
 * Softswitch discovery: finds the softswitch processes running on this host (executables
 * named zorv_softswitch), reads each one's configuration file (conf/zorv_softswitch.conf
 * beside the executable, else the first *.conf that names a switch below conf/, then below
 * the executable's directory) and registers, as detected, the switches that stand in the
 * cluster's switch_profile table and whose two data directories can be read. Registered
 * switches are never changed here.
 * Only executables and configuration files owned by root (or by this process's user) and
 * not writable by group or others are trusted.
 *
 * Runs on the main thread at start-up, after the settings holder holds a snapshot and the
 * local database is open.
 */
#ifndef __QUILLO_SWITCH_DETECTOR_H__
#define __QUILLO_SWITCH_DETECTOR_H__

#include "switch_db.h"

/* Walks /proc once and registers what it finds: 0 after a complete or partial walk, -1 when
 * /proc cannot be walked. Stops quietly once a stop has been requested. */
int switch_detector(void);

/* The parts discovery is made of, for its tests. */

/* A new detected record (switch_conf_destroy) from the configuration file at path, the
 * default directories lying in dir; NULL when the file is missing, unusable or names no
 * switch. Empty path or dir is fatal. */
struct switch_conf *parse_switch_conf(const char *path, const char *dir);
/* The record of the first *.conf file below lookup_dir, in walk order, that names a switch,
 * default directories in switch_dir; or NULL. Empty arguments are fatal. */
struct switch_conf *switch_conf_lookup(const char *lookup_dir, const char *switch_dir);
/* True when switch_profile holds the name; false for an empty name, without a settings
 * snapshot, or when PostgreSQL cannot be asked. */
bool switch_registered(const char *switch_name);
/* The cluster check that switch/add applies, asked of the status table itself (discovery runs
 * before the status exchange has built its cache): *holder gets a heap copy (free()) of the
 * id of another server whose recent status row lists the name, or NULL when none does. 0, or
 * -1 (*holder NULL) without a settings snapshot or when PostgreSQL cannot be asked. Empty
 * name or NULL holder is fatal. */
int switch_held_elsewhere(const char *switch_name, char **holder);

#endif /* __QUILLO_SWITCH_DETECTOR_H__ */
