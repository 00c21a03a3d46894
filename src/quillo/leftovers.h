/*
 * The start-up recovery of the clean-up: what runs cut short left behind in a switch's data
 * directories and in the temporary directory (temporary files and directories, empty
 * directories of days gone, files on their way out), removed or put back once in the life of
 * the process, and the files put back indexed again.
 *
 * Thread-safety: the functions may run on any thread; a directory is looked at by one of them
 * only.
 */
#ifndef __QUILLO_LEFTOVERS_H__
#define __QUILLO_LEFTOVERS_H__

#include <string>
#include <vector>

#include "cdr_pcap.h"
#include "switch_pass.h"
#include "switch_tree.h"

/* Removes what earlier runs left behind below dir: with type NULL dir is the temporary
 * directory, where only dir itself is looked at, else a data directory of *type of the switch
 * named `name`. There, the temporary files that runs cut short left in the places where this
 * program makes them (a file they left under its private name on its way out is put back
 * instead, and the path it took is added to `put_back`), the directories they left empty
 * under a temporary name on their way into place (temp_dir_remove_stale_at), and, with
 * `empty_before` above 0,
 * the empty directories of days (and
 * CDR months and years) that lie wholly before it: purges take the directories they empty,
 * but earlier runs left theirs (rmdir only, never through a link). Each directory is looked
 * at once in the life of the process: later runs of this process leave none of either behind,
 * and walks of large trees are not repeated. A data directory is walked through its pass's
 * tree `data_tree`. */
void remove_leftovers(const std::string &dir, const DataType *type, const char *name, long empty_before,
                      SwitchTree *data_tree = nullptr, std::vector<std::string> *put_back = nullptr);

/* Indexes the data files that put-backs made (paths), so that their days are due and sent
 * as any new file's: the re-index that would find them ran before. The archived states are
 * compared again before the backup, since a file put back under a name that has one shows
 * only there that it differs. 0, or -1 (reported at DEBUG). */
int index_put_back(SwitchPass &pass, const std::vector<std::string> &paths);

#endif /* __QUILLO_LEFTOVERS_H__ */
