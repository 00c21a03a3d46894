/*
 * The start-up recovery of the clean-up (contracts in leftovers.h).
 */
#define MODULE "Quillo"

#include "log.h"

#include "leftovers.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>

#include "daemon.h"
#include "data_layout.h"
#include "fs.h"
#include "index_db.h"
#include "local_index.h"
#include "service_state.h"

namespace {

/* The moment this process started: a temporary file last written before it was left by a
 * run that was cut short, and no step of this run is writing it. */
const struct timespec process_start = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}();

/* Whether the entry name of the directory at is a temporary file of an earlier run: a name
 * that only this program's temporary files have, a regular file of mode 0600 (as created)
 * last written before this process started. */
bool stale_temp_file(int at, const char *name) {
    if (!temp_file_name(name))
        return false;
    struct stat st;
    bool stale = fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                 (st.st_mode & 07777) == 0600 &&
                 (st.st_mtim.tv_sec < process_start.tv_sec ||
                  (st.st_mtim.tv_sec == process_start.tv_sec && st.st_mtim.tv_nsec < process_start.tv_nsec));
    errno = 0;
    return stale;
}

} // namespace

void remove_leftovers(const std::string &dir, const DataType *type, const char *name, long empty_before,
                      SwitchTree *data_tree, std::vector<std::string> *put_back) {
    if (dir.empty() || !service_state().swept.first_look(dir))
        return;
    /* The temporary directory is no switch's, but is walked the same way. */
    std::optional<SwitchTree> temporary;
    if (data_tree == nullptr)
        temporary.emplace(dir, "temporary", name);
    SwitchTree &tree = data_tree != nullptr ? *data_tree : *temporary;
    if (!tree.is_open()) {
        errno = 0;
        return;
    }
    const int depth = type == nullptr ? 0 : temp_place_depth(*type);
    tree.walk(
        dir,
        [&](const SwitchTree::Entry &ent) {
            /* A private name lives only inside one removal: one found at the first clean-up
             * of the process is an earlier run's. */
            const bool removing = type != nullptr && ent.type == DT_REG && !removal_home(ent.name).empty();
            if (!removing && (ent.type != DT_REG || !stale_temp_file(ent.dir_fd, ent.name)))
                return 0;
            const std::string parent = ent.path.substr(0, ent.path.size() - strlen(ent.name) - 1);
            const std::string rel = parent.size() > dir.size() ? parent.substr(dir.size() + 1) : "";
            if (type != nullptr && !is_temp_place(*type, rel))
                return 0;
            /* A file that a run cut short was removing goes back: only the file verified was
             * to go, and which one this is, is no longer known. */
            if (removing) {
                std::string where;
                if (tree.put_back(ent.path, &where) != 0)
                    return 0;
                log_warn("Put back '%s' that an earlier run left on its way out", ent.path.c_str());
                if (put_back != nullptr)
                    put_back->push_back(std::move(where));
                return 0;
            }
            if (unlinkat(ent.dir_fd, ent.name, 0) == 0)
                log_info("Removed temporary file '%s' that an earlier run left behind", ent.path.c_str());
            else if (errno != ENOENT)
                log_debug_error("Couldn't remove temporary file '%s'!", ent.path.c_str());
            errno = 0;
            return 0;
        },
        [](const std::string &, int) {},
        [&](const std::string &walked) {
            if (type == nullptr || walked.size() <= dir.size())
                return;
            /* A directory a run cut short between making it and moving it into place. */
            const size_t slash = walked.rfind('/');
            if (temp_file_name(walked.c_str() + slash + 1)) {
                Fd parent(tree.open_dir(walked.substr(0, slash)));
                if (parent.get() >= 0 &&
                    temp_dir_remove_stale_at(parent.get(), walked.c_str() + slash + 1, process_start) == 1)
                    log_info("Removed temporary directory '%s' that an earlier run left behind", walked.c_str());
                errno = 0;
                return;
            }
            if (empty_before <= 0)
                return;
            const time_t end = data_dir_span_end(*type, walked.substr(dir.size() + 1));
            if (end > 0 && end <= empty_before && tree.rmdir(walked) == 0)
                log_debug_verbose("Removed empty directory '%s' of a day gone", walked.c_str());
            errno = 0;
        },
        depth);
    errno = 0;
}

int index_put_back(SwitchPass &pass, const std::vector<std::string> &paths) {
    if (paths.empty())
        return 0;
    service_state().compared.drop(pass);
    int rc = index_db_add_local([&](IndexLocalWriter &rows) {
        for (const std::string &path : paths) {
            time_t ts;
            const LocalKind *kind = local_kind_of(pass.dir(), pass.type(), path.c_str(), &ts);
            if (kind != nullptr &&
                rows.insert(pass.swi()->uuid, pass.type(), ts, path.c_str(), kind->compressed != 0) != 0)
                return -1;
        }
        return 0;
    });
    if (rc != 0 && !is_killed())
        log_debug("Couldn't insert the %s files put back into the database!", pass.word());
    return rc;
}
