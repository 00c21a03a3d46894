/* The reports of the service's day archive work carry the service's module name, the one its
 * log readers know them by. */
#define MODULE "Quillo"

#include "log.h"

#include "day_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "daemon.h"
#include "fs.h"
#include "xstring.h"

namespace {

/* A file's state as its status gives it (times in ns). */
FileState state_of(const struct stat &st) {
    FileState out;
    out.size = (long long)st.st_size;
    out.mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    out.ino = (long long)st.st_ino;
    out.ctime = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return out;
}

} // namespace

int file_state(SwitchTree &tree, const std::string &path, FileState *out) {
    struct stat st;
    int found = tree.probe(path, &st);
    if (found <= 0)
        return found;
    if (!S_ISREG(st.st_mode))
        return 2;
    *out = state_of(st);
    return 1;
}

bool data_file_left(const SwitchTree &tree, DataType type, const std::string &path, const struct stat &st,
                    bool report) {
    /* The name is parsed only for a file the rule would leave: most files are looked at in
     * every index pass. */
    std::string why = minute_file_left_why(st);
    if (why.empty())
        return false;
    time_t ts;
    const LocalKind *kind = local_kind_of(tree.root(), type, path.c_str(), &ts);
    /* A day archive is bound by what reading it costs, not by its size; one of holes holds
     * nothing. */
    const bool day_archive = type == DATA_CDR && kind != nullptr && kind->compressed;
    if (day_archive && (why = hollow_file_why(st)).empty())
        return false;
    if (report) {
        int error = errno;
        errno = 0;
        log_warn("Left %s '%s' alone: %s", day_archive ? "CDR day archive" : "minute file", path.c_str(), why.c_str());
        errno = error;
    }
    return true;
}

bool same_state(const FileState &recorded, const FileState &now) {
    return recorded.size == now.size && recorded.mtime == now.mtime && (recorded.ino == 0 || recorded.ino == now.ino) &&
           (recorded.ctime == 0 || recorded.ctime == now.ctime);
}

FileState file_state_of(const struct stat &st) { return state_of(st); }

bool state_identified(const FileState &recorded) {
    return recorded.ino != 0 && recorded.ctime != 0 && recorded.digest.size() == Sha256::SIZE;
}

std::string entries_digest(std::vector<std::pair<std::string, std::string>> entries) {
    std::sort(entries.begin(), entries.end());
    Sha256 sum;
    for (const auto &[name, digest] : entries)
        if (!sum.update(name.data(), name.size()) || !sum.update("", 1) || !sum.update(digest.data(), digest.size()))
            return "";
    return sum.final();
}

int content_digest_fd(int fd, bool compressed, DataType type, std::string *out,
                      std::vector<std::pair<std::string, std::string>> *entries) {
    out->clear();
    char buf[AR_CHUNK];
    if (!compressed) {
        Sha256 sum;
        long long total = 0;
        if (lseek(fd, 0, SEEK_SET) != 0)
            return -1;
        for (;;) {
            ssize_t n = read_full(fd, buf, sizeof(buf));
            if (n < 0 || (total += n) > minute_size_max() || is_killed())
                return -1;
            if (n == 0)
                break;
            if (!sum.update(buf, (size_t)n))
                return -1;
        }
        *out = sum.final();
        return out->empty() ? -1 : 0;
    }
    /* The walk keeps to the file's read bound, whatever it says it decompresses to. */
    std::vector<std::pair<std::string, std::string>> found;
    int rc = ar_walk_fd(fd, AR_READ_ANY, [&](ArEntry *entry) {
        if (ar_entry_type(entry) != S_IFREG)
            return 0;
        Sha256 sum;
        for (;;) {
            ssize_t n = ar_entry_read(entry, buf, sizeof(buf));
            if (n < 0)
                return 1;
            if (n == 0)
                break;
            if (!sum.update(buf, (size_t)n))
                return 1;
        }
        found.emplace_back(ar_entry_name(entry), sum.final());
        return found.back().second.empty() ? 1 : 0;
    }, nullptr);
    errno = 0;
    if (rc != 0 || (type == DATA_PCAP && found.size() != 1))
        return -1;
    *out = type == DATA_PCAP ? found.front().second : entries_digest(found);
    if (entries != nullptr)
        *entries = std::move(found);
    return out->empty() ? -1 : 0;
}

int fd_file_state(int fd, FileState *out) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    *out = state_of(st);
    return 0;
}

namespace {

/* The reason of a failure to open the archive at path, as the restores give it. */
std::string open_failure(const std::string &path, const ArWalkEnd &end) {
    return str_format("archive '%s' cannot be opened: %s", path.c_str(), end.error.c_str());
}

/* Whether two open regular files hold the same bytes (each read from its start). */
bool same_files(int a, int b) {
    bool same = a >= 0 && b >= 0 && lseek(a, 0, SEEK_SET) == 0 && lseek(b, 0, SEEK_SET) == 0;
    char ba[AR_CHUNK], bb[AR_CHUNK];
    while (same) {
        ssize_t na = read_full(a, ba, sizeof(ba));
        ssize_t nb = read_full(b, bb, sizeof(bb));
        same = na == nb && na >= 0 && memcmp(ba, bb, (size_t)(na > 0 ? na : 0)) == 0;
        if (na <= 0)
            break;
    }
    errno = 0;
    return same;
}

} // namespace

int find_version(SwitchTree &tree, const std::string &home, const std::function<bool(int)> &same,
                 std::string *where, bool past_links) {
    for (int n = 0; n <= KEPT_MAX; n++) {
        std::string path = n == 0 ? home : kept_path(home, n);
        struct stat st;
        int found = tree.probe(path, &st);
        if (found < 0 && past_links && n > 0 && tree.behind_link(path))
            continue;
        if (found < 0) {
            *where = path;
            return -1;
        }
        if (found == 0 && n > 0) {
            *where = path;
            return 1;
        }
        if (found > 0 && S_ISREG(st.st_mode)) {
            Fd fd(tree.open_file(path));
            errno = 0;
            if (fd.get() >= 0 && same(fd.get())) {
                *where = path;
                return 0;
            }
        }
    }
    log_err("'%s' has %d other versions kept beside it already; no place for another one", home.c_str(), KEPT_MAX);
    return -1;
}

namespace {

/* find_version for a restore: a kept path the account replaced by a link is passed over, as a
 * put-back passes it, to a kept path beyond it that holds the version or is free. A link on the
 * way to the file's own path still stops it (*where is then that path: the entry is carried). */
int find_restored_version(SwitchTree &tree, const std::string &home, const std::function<bool(int)> &same,
                          std::string *where) {
    int found = find_version(tree, home, same, where);
    std::string beyond;
    if (found < 0 && *where != home && tree.behind_link(*where)) {
        const int past = find_version(tree, home, same, &beyond, true);
        if (past >= 0) {
            *where = beyond;
            return past;
        }
    }
    return found;
}

/* Whether the path `path` below the day is taken for a carried entry: by another entry
 * carried already, or by a local file that packing the day takes under that name (for a
 * compressed PCAP minute, its raw file too). Packing the day reads nothing behind a link. */
bool carry_name_taken(SwitchTree &tree, const Carried &carried, const std::string &path) {
    for (const auto &[name, c] : carried)
        if (c.path == path)
            return true;
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    for (const std::string &p : {path, gz ? path.substr(0, path.size() - 3) : path}) {
        struct stat st;
        int found = tree.probe(p, &st);
        if (found > 0 || (found < 0 && !tree.behind_link(p)))
            return true;
    }
    return false;
}

/* Why an entry of `size` bytes of data, `stored` of them outside runs of zeros, would be a
 * minute file left alone once restored (a restore leaves its zeros as holes); empty when it
 * would not. */
std::string entry_left_why(long long size, long long stored) {
    struct stat st {};
    st.st_mode = S_IFREG;
    st.st_size = size;
    st.st_blocks = (stored + 511) / 512;
    return minute_file_left_why(st);
}

/* Carries the entry (named `name` in its archive, restored at `target`) into *carried: it goes
 * into the new archive under its own name unless another version holds that name (a local file
 * or an entry carried already), and then under the first kept name of its file that neither
 * holds: no two entries ever share a name. Its name there is its path below `base` prefixed
 * with `prefix`. Whether it was carried. */
bool carry_entry_as_is(SwitchTree &tree, Carried &carried, ArEntry *entry, const std::string &name,
                       const std::string &target, const std::string &base, const std::string &prefix) {
    std::string where = target;
    const std::string home = home_path(target);
    for (int n = 1; carry_name_taken(tree, carried, where); n++) {
        if (n > KEPT_MAX) {
            log_err("'%s' has %d other versions kept beside it already; no place for another one", home.c_str(),
                    KEPT_MAX);
            return false;
        }
        where = kept_path(home, n);
    }
    carried.emplace(name, CarriedEntry{prefix + where.substr(base.size() + 1), where,
                                       {ar_entry_size(entry), (long long)ar_entry_mtime(entry) * 1000000000LL, 0, 0, ""}});
    return true;
}

/* carry_entry_as_is when carried is given and `path`, where the entry would be restored
 * (target or a kept path of it), lies behind a link. */
bool carry_entry(SwitchTree &tree, Carried *carried, ArEntry *entry, const std::string &name,
                 const std::string &target, const std::string &path, const std::string &base,
                 const std::string &prefix) {
    if (carried == nullptr || !tree.behind_link(path) || target.compare(0, base.size() + 1, base + "/") != 0)
        return false;
    return carry_entry_as_is(tree, *carried, entry, name, target, base, prefix);
}

/* An entry that, restored, would be a minute file the daemon leaves alone (a minute of holes,
 * or one past the bound a minute file may hold; `restored` is its copy written so far, or -1)
 * is never written into the tree, where nothing would pack it again: it is carried into the new
 * archive as it stands (reported at WARNING): 1. With nowhere to carry it, the restore fails:
 * -1, the reason in why. 0 for any other entry. */
int carry_left_minute(SwitchTree &tree, Carried *carried, ArEntry *entry, const std::string &name,
                      const std::string &target, int restored, const std::string &base, const std::string &prefix,
                      const std::string &archive, std::string &why) {
    const long long size = ar_entry_size(entry);
    std::string left;
    struct stat st;
    if (size > minute_size_max())
        left = entry_left_why(size, size);
    else if (restored >= 0 && fstat(restored, &st) == 0)
        left = minute_file_left_why(st);
    errno = 0;
    if (left.empty())
        return 0;
    if (carried != nullptr && target.compare(0, base.size() + 1, base + "/") == 0 &&
        carry_entry_as_is(tree, *carried, entry, name, target, base, prefix)) {
        log_warn("'%s' of archive '%s' would be a minute file left alone (%s): it goes into the new archive as it "
                 "stands",
                 name.c_str(), archive.c_str(), left.c_str());
        return 1;
    }
    why = str_format("archive '%s' holds '%s', which would be a minute file left alone: %s", archive.c_str(),
                     name.c_str(), left.c_str());
    return -1;
}

/* The plain path that the entry name `name`, no plain path, is carried under: its components
 * other than empty, "." and "..", or "unnamed" when it has none. */
std::string plain_form(const std::string &name) {
    std::string out;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (!part.empty() && part != "." && part != "..")
            out += (out.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return out.empty() ? "unnamed" : out;
}

/* Whether the entry name `name` is a relative path of plain components (none empty, "." or
 * ".."): a path below the directory the names are relative to. */
bool plain_path(const std::string &name) { return plain_form(name) == name; }

/* Whether packing the day takes a local file at the entry name `name` (a plain path) under
 * that same name: the builders take files by their base name anywhere below the day
 * directory (CDR: the day's own entries, "<day_name>/" and a minute file's name; PCAP: a
 * compressed minute file's name, as the day's compressed minutes are put together). */
bool packed_under_own_name(DataType type, const std::string &name, const std::string &day_name) {
    const size_t slash = name.rfind('/');
    const char *base = name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    struct tm tm = {};
    if (type == DATA_CDR)
        return name.compare(0, day_name.size() + 1, day_name + "/") == 0 && strlen(base) == 16 &&
               strptime(base, CDR_MINUTE_TMPL, &tm) != nullptr;
    return strptime(base, minute_name_tmpl(DATA_PCAP, true), &tm) != nullptr;
}

/* Carries an entry that is no data file of the layout in its place (named `name`, a path
 * below `base`: the CDR month directory or the PCAP directory) into *carried as it is: under
 * its own name unless another carried entry or a local file that packing the day takes under
 * that name holds it (see carry_name_taken), else under the first free kept name
 * ("kept-<n>" before its base name), so that no two entries of the new archive share a name.
 * When a local file that packing the day takes under that same name holds exactly the entry's
 * data, the entry is not carried: that file holds it. `day_name` is the CDR day directory's
 * name. Whether the entry is held (carried or by that file); false without carried, or when
 * no name is free (reported). */
bool carry_foreign_entry(SwitchTree &tree, Carried *carried, ArEntry *entry, const std::string &name,
                         const std::string &base, DataType type, const std::string &day_name) {
    if (carried == nullptr)
        return false;
    const bool plain = plain_path(name);
    const std::string home = base + "/" + (plain ? name : plain_form(name));
    if (plain && packed_under_own_name(type, name, day_name)) {
        struct stat st;
        Fd fd(tree.probe(home, &st) > 0 && S_ISREG(st.st_mode) ? tree.open_file(home) : -1);
        errno = 0;
        if (fd.get() >= 0 && ar_entry_same_fd(entry, fd.get()) == 1)
            return true;
    }
    /* Only a local file that packing the day takes can hold a name in the new archive. A name
     * that is no plain path is never recorded, nor carried, as it is: it would stand for a
     * path outside the day; it goes under a kept name of its plain form. */
    const auto taken = [&](const std::string &path) {
        for (const auto &[n, c] : *carried)
            if (c.path == path)
                return true;
        return packed_under_own_name(type, path.substr(base.size() + 1), day_name) &&
               carry_name_taken(tree, *carried, path);
    };
    std::string where = plain ? home : kept_path(home, 1);
    for (int n = plain ? 1 : 2; taken(where); n++) {
        if (n > KEPT_MAX) {
            log_err("'%s' has %d other versions kept beside it already; no place for another one", home.c_str(),
                    KEPT_MAX);
            return false;
        }
        where = kept_path(home, n);
    }
    carried->emplace(name, CarriedEntry{where.substr(base.size() + 1), where,
                                        {ar_entry_size(entry), (long long)ar_entry_mtime(entry) * 1000000000LL, 0, 0, ""}});
    return true;
}

/* A restored version of a data file on its way to its place: the temporary file written in
 * the tree, open, and removed unless it was installed. */
struct RestoredFile {
    SwitchTree &tree;
    std::string path;
    Fd fd;
    bool installed = false;

    explicit RestoredFile(SwitchTree &t) : tree(t) {}
    ~RestoredFile() {
        if (fd.get() >= 0 && !installed && tree.unlink(path) != 0)
            log_debug_error("Couldn't remove temporary file '%s'!", path.c_str());
        errno = 0;
    }
    RestoredFile(const RestoredFile &) = delete;
    RestoredFile &operator=(const RestoredFile &) = delete;

    /* Writes the rest of the entry's data into a new temporary file beside `home`, the home
     * path of the file it restores (a kept directory on its way may be a link the restore
     * passes over). 0, or -1 (reported at DEBUG). */
    int write(ArEntry *entry, const std::string &home) {
        fd.reset(tree.create_temp(home, path));
        if (fd.get() < 0)
            return -1;
        return ar_entry_write_fd(entry, fd.get(), path.c_str());
    }

    /* Gives the file the path target, found free, and the mode; the mode is set through the
     * file's own descriptor. A name taken since it was found free (the switch wrote the
     * minute meanwhile) is never replaced: the file takes the first free kept path of `home`
     * instead (reported at WARNING). 0, or -1 (reported): the file is removed when it could
     * not be renamed; when only the mode could not be set, it stays in place with mode 0600. */
    int install(const std::string &target, const std::string &home, mode_t mode) {
        std::string where = target;
        int tries = 0;
        while (tree.rename(path, where, true) != 0) {
            std::string next;
            if (errno == EEXIST && ++tries <= 3 && free_kept_path(home, next)) {
                log_warn("'%s' appeared while an archived version of it was restored: both are kept, the archived "
                         "one as '%s'",
                         where.c_str(), next.c_str());
                where = next;
                continue;
            }
            log_debug_error("Couldn't rename file '%s' to '%s'!", path.c_str(), where.c_str());
            errno = 0;
            return -1;
        }
        installed = true;
        if (fchmod(fd.get(), mode) != 0) {
            log_debug_error("Couldn't set the mode of file '%s'!", where.c_str());
            errno = 0;
            return -1;
        }
        return 0;
    }

private:
    /* The first kept path of home that is free now, one behind a link passed over. false when
     * none is (or one cannot be looked at). */
    bool free_kept_path(const std::string &home, std::string &out) {
        for (int n = 1; n <= KEPT_MAX; n++) {
            struct stat st;
            int found = tree.probe(kept_path(home, n), &st);
            if (found < 0 && tree.behind_link(kept_path(home, n)))
                continue;
            if (found < 0)
                return false;
            if (found == 0) {
                out = kept_path(home, n);
                return true;
            }
        }
        return false;
    }
};

/* Settles where the archived version of a minute goes once find_version gave `found` and
 * `where`: to its own path `target` when that is free (`own_free`), otherwise to `where`
 * (reported at WARNING: `kind` "CDR" or "PCAP", `shown` the minute's path in the message).
 * found. */
int settle_version(int found, bool own_free, const std::string &target, const std::string &shown,
                   const std::string &archive, const char *kind, std::string &where) {
    if (found == 1 && own_free)
        where = target;
    else if (found == 1)
        log_warn("%s minute file '%s' differs from its copy in day archive '%s': both are kept, the archived one as "
                 "'%s'",
                 kind, shown.c_str(), archive.c_str(), where.c_str());
    return found;
}

} // namespace

int restore_cdr_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, const std::string &day_dir,
                        std::string &why, bool grown, Carried *carried) {
    const std::string day_name = get_basename(day_dir.c_str());
    ArWalkEnd end;
    int rc = ar_walk_fd(
        archive_fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            const char *name = ar_entry_name(entry);
            mode_t kind = ar_entry_type(entry);
            if (kind == S_IFDIR)
                return 0;
            std::string rel = kind == S_IFREG ? archived_minute_path(name, day_name) : "";
            if (rel.empty() && kind == S_IFREG &&
                carry_foreign_entry(tree, carried, entry, name, day_dir.substr(0, day_dir.rfind('/')), DATA_CDR,
                                    day_name))
                return 0;
            if (rel.empty()) {
                why = str_format("archive '%s' holds '%s', which is no CDR minute file of its day", archive.c_str(),
                                 name);
                return -1;
            }
            const std::string target = day_dir + "/" + rel;
            const mode_t mode = (ar_entry_perm(entry) & 0666) | 0600;
            RestoredFile tmp(tree);
            const int wrote = ar_entry_size(entry) > minute_size_max() ? -1 : tmp.write(entry, home_path(target));
            if (const int left = carry_left_minute(tree, carried, entry, name, target, wrote == 0 ? tmp.fd.get() : -1,
                                                   day_dir, day_name + "/", archive, why);
                left != 0)
                return left > 0 ? 0 : -1;
            if (wrote != 0) {
                if (carry_entry(tree, carried, entry, name, target, target, day_dir, day_name + "/"))
                    return 0;
                why = "a minute file cannot be restored from it";
                return -1;
            }
            std::string where;
            int found = find_restored_version(
                tree, home_path(target),
                [&](int fd) {
                    return grown ? ar_content_extends_fd(fd, 0, tmp.fd.get(), 0) : same_files(tmp.fd.get(), fd);
                },
                &where);
            struct stat st;
            if (found < 0 && carry_entry(tree, carried, entry, name, target, where, day_dir, day_name + "/"))
                return 0;
            const bool own_free = found == 1 && tree.probe(target, &st) == 0;
            if (settle_version(found, own_free, target, target, archive, "CDR", where) != 1) {
                if (found < 0) {
                    why = "a minute file cannot be restored from it";
                    return -1;
                }
                return 0;
            }
            if (tmp.install(where, home_path(target), mode) != 0) {
                why = "a minute file cannot be restored from it";
                return -1;
            }
            return 0;
        },
        &end);
    if (rc != 0 && end.step == AR_WALK_OPEN)
        why = open_failure(archive, end);
    else if (rc != 0 && (end.step == AR_WALK_HEADER || end.step == AR_WALK_CLOSE))
        why = str_format("archive '%s' cannot be read: %s", archive.c_str(), end.error.c_str());
    return rc;
}

namespace {

/* Whether the archive open at fd can be read to its end within its read bound: 1, 0 when it
 * is to be left alone (the bound was met, or an entry would be a minute file left alone once
 * restored: *why says which), -1 when it cannot be read for another reason (a stop among
 * them). */
int read_within_bound(int fd, std::string &why) {
    char buf[AR_CHUNK];
    ArWalkEnd end{};
    const int rc = ar_walk_fd(fd, AR_READ_ANY, [&](ArEntry *entry) {
        if (ar_entry_type(entry) != S_IFREG)
            return 0;
        long long size = ar_entry_size(entry), stored = 0;
        if (size > minute_size_max()) {
            why = str_format("its entry '%s' would be a minute file left alone: %s", ar_entry_name(entry),
                             entry_left_why(size, size).c_str());
            return 1;
        }
        ssize_t n;
        size = 0;
        while ((n = ar_entry_read(entry, buf, sizeof(buf))) > 0) {
            size += n;
            if (buf[0] != 0 || memcmp(buf, buf + 1, static_cast<size_t>(n) - 1) != 0)
                stored += n;
        }
        if (n < 0)
            return 1;
        if (std::string left = entry_left_why(size, stored); !left.empty()) {
            why = str_format("its entry '%s' would be a minute file left alone: %s", ar_entry_name(entry),
                             left.c_str());
            return 1;
        }
        return 0;
    }, &end);
    errno = 0;
    if (rc == 0 && lseek(fd, 0, SEEK_SET) == 0)
        return 1;
    if (!why.empty())
        return 0;
    return end.step == AR_WALK_BOUND ? 0 : -1;
}

} // namespace

int keep_archived_minutes(SwitchTree &tree, const std::string &archive, const std::string &day_dir, std::string &why,
                          FileState *left) {
    struct stat st;
    int found = tree.probe(archive, &st);
    if (found < 0 || (found > 0 && !S_ISREG(st.st_mode))) {
        why = str_format("archive '%s' cannot be looked at", archive.c_str());
        return -1;
    }
    if (found == 0)
        return 0;
    if (tree.probe(day_dir, &st) != 1 || !S_ISDIR(st.st_mode))
        return 0; /* nothing to pack: the archive builder reports it */
    Fd fd(tree.open_file(archive));
    struct stat archive_st;
    if (fd.get() < 0 || fstat(fd.get(), &archive_st) != 0) {
        why = str_format("archive '%s' cannot be opened: %s", archive.c_str(), strerror(errno));
        errno = 0;
        return -1;
    }
    /* An archive of holes, or one that would cost more than its bound to read, is left as it
     * is, and the directory with it: nothing of it is restored. */
    std::string hollow = hollow_file_why(archive_st);
    const int within = hollow.empty() ? read_within_bound(fd.get(), hollow) : 0;
    if (within < 0) {
        why = str_format("archive '%s' cannot be read", archive.c_str());
        return -1;
    }
    if (within == 0) {
        if (hollow.empty())
            hollow = str_format("reading it would cost more than %lld bytes", ar_read_bound(archive_st));
        log_warn("Left CDR day archive '%s' alone: %s", archive.c_str(), hollow.c_str());
        why = str_format("archive '%s' is left alone: %s", archive.c_str(), hollow.c_str());
        if (left != nullptr)
            *left = file_state_of(archive_st);
        return -1;
    }
    log_info("CDR day archive '%s' exists already: restoring its minute files into '%s' before packing it anew",
             archive.c_str(), day_dir.c_str());
    return restore_cdr_minutes(tree, fd.get(), archive, day_dir, why);
}

void remove_archived_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, const std::string &day_dir,
                             std::vector<std::string> &kept, std::vector<ArchivedFile> *removed) {
    bool failed = false, foreign = false;
    std::string why;
    const std::string day_name = get_basename(day_dir.c_str());
    ArWalkEnd end;
    int rc = ar_walk_fd(
        archive_fd, AR_READ_ANY,
        [&](ArEntry *entry) {
            std::string rel = archived_minute_path(ar_entry_name(entry), day_name);
            if (rel.empty())
                return 0;
            const std::string path = day_dir + "/" + rel;
            struct stat checked;
            Fd fd(tree.open_file(path, &checked));
            errno = 0;
            int same = fd.get() < 0 ? 0 : ar_entry_same_fd(entry, fd.get());
            if (same < 0) {
                why = str_format("its entry '%s' cannot be read: %s", ar_entry_name(entry), ar_entry_error(entry));
                return -1;
            }
            /* The inode read, in the state it was read in, is the one removed: a version
             * renamed over the name since, or a record appended to it, stays. */
            if (same == 1) {
                int gone = tree.unlink_verified(path, fd.get(), checked);
                if (gone < 0)
                    failed = true;
                else if (gone > 0 && removed != nullptr)
                    removed->push_back({0, path, true, state_of(checked)});
            }
            errno = 0;
            return 0;
        },
        &end);
    if (rc != 0 && end.step == AR_WALK_OPEN)
        why = open_failure(archive, end);
    else if (rc != 0 && (end.step == AR_WALK_HEADER || end.step == AR_WALK_CLOSE))
        why = end.error;
    if (!why.empty())
        log_debug("Couldn't read back CDR day archive '%s': %s", archive.c_str(), why.c_str());
    int walked = tree.walk(
        day_dir,
        [&](const SwitchTree::Entry &ent) {
            struct stat st;
            const bool minute = ent.type == DT_REG && parse_exact(ent.name, CDR_MINUTE_TMPL) > 0;
            /* A minute file the builder left alone stays as it is, reported by it already. */
            if (minute && fstatat(ent.dir_fd, ent.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !minute_file_left_why(st).empty()) {
                errno = 0;
                return 0;
            }
            errno = 0;
            if (minute) {
                log_warn("Kept CDR minute file '%s': the day archive '%s' does not hold it as it is now",
                         ent.path.c_str(), archive.c_str());
                kept.push_back(ent.path);
            } else {
                foreign = true;
            }
            return 0;
        },
        [&](const std::string &, int) { failed = true; },
        [&](const std::string &dir) { tree.rmdir(dir); /* fails, as it should, while something is left inside */ });
    failed = failed || walked != 0;
    errno = 0;
    if (failed)
        log_debug("Couldn't remove compressed CDR directory '%s'!", day_dir.c_str());
    else if (foreign)
        log_warn("Left '%s' in place after compressing it: it holds files that are no CDR minute files",
                 day_dir.c_str());
    errno = 0;
}

namespace {

/* Walks the archive open at fd (a tar, gzip-compressed or not, or a ZIP; `path` names it)
 * with ar_walk_fd: every entry goes to visit(entry), which answers 0 to go on or -1 to stop.
 * 0 at the archive's own end; -1 when it cannot be read to its end (reported at DEBUG), a
 * stop was requested or visit stopped. */
template <class Visit>
int for_each_entry(int fd, const std::string &path, Visit visit) {
    ArWalkEnd end;
    if (ar_walk_fd(fd, AR_READ_ANY, visit, &end) == 0)
        return 0;
    if (end.step == AR_WALK_OPEN)
        log_debug("Couldn't read %s", open_failure(path, end).c_str());
    else if (end.step == AR_WALK_HEADER || end.step == AR_WALK_CLOSE)
        log_debug("Couldn't read archive '%s': %s", path.c_str(), end.error.c_str());
    return -1;
}

} // namespace

void remove_compressed_minute(SwitchTree &tree, const std::string &raw, const std::string &compressed,
                              std::vector<std::string> &kept, std::vector<ArchivedFile> *gone) {
    struct stat checked;
    Fd zipped(tree.open_file(compressed)), in(tree.open_file(raw, &checked));
    errno = 0;
    /* The inode read, in the state it was read in, is the one removed: a version renamed over
     * the name since, or a record appended to it, stays. */
    const bool copy = zipped.get() >= 0 && in.get() >= 0 &&
                      ar_is_copy_of_fd(zipped.get(), in.get(), get_basename(raw.c_str()));
    int removed = copy ? tree.unlink_verified(raw, in.get(), checked) : 0;
    if (removed == 0) {
        errno = 0;
        log_warn("Kept PCAP file '%s': it changed while it was compressed", raw.c_str());
        kept.push_back(raw);
    } else if (removed < 0) {
        log_debug("Couldn't remove compressed PCAP file '%s'!", raw.c_str());
    } else if (gone != nullptr) {
        gone->push_back({0, raw, true, state_of(checked)});
    }
    errno = 0;
}

bool compressed_is_archived(SwitchTree &tree, DataType type, const std::string &path,
                            const std::unordered_map<std::string, const ArchivedFile *> &archived,
                            std::vector<const ArchivedFile *> &raw, FileState *state) {
    struct stat before, after;
    Fd fd(tree.open_file(path, &before));
    errno = 0;
    std::vector<std::pair<std::string, std::string>> entries;
    if (fd.get() < 0 || content_digest_fd(fd.get(), true, type, &state->digest,
                                          &entries) != 0 ||
        entries.empty() || fstat(fd.get(), &after) != 0)
        return false;
    const std::string digest = state->digest;
    *state = state_of(after);
    state->digest = digest;
    if (!same_state(state_of(before), *state))
        return false;
    /* Each entry by the content the remote archive holds for the file of its own name. */
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    for (const auto &[name, sum] : entries) {
        auto match = archived.find(dir + name);
        if (match == archived.end() || !match->second->archived || match->second->state.digest.empty() ||
            match->second->state.digest != sum)
            return false;
        raw.push_back(match->second);
    }
    return true;
}

int restore_pcap_minutes(SwitchTree &tree, int archive_fd, const std::string &archive, Carried *carried) {
    const std::string &dir = tree.root();
    return for_each_entry(archive_fd, archive, [&](ArEntry *entry) {
        const std::string name = ar_entry_name(entry);
        const std::string home_name = home_path(name);
        if (ar_entry_type(entry) == S_IFDIR)
            return 0;
        if (ar_entry_type(entry) == S_IFREG && parse_exact(home_name.c_str(), local_kinds[DATA_PCAP][1].tmpl) <= 0 &&
            carry_foreign_entry(tree, carried, entry, name, dir, DATA_PCAP, ""))
            return 0;
        if (ar_entry_type(entry) != S_IFREG ||
            parse_exact(home_name.c_str(), local_kinds[DATA_PCAP][1].tmpl) <= 0) {
            log_debug("Archive '%s' holds '%s', which is no compressed PCAP minute file", archive.c_str(),
                      name.c_str());
            return -1;
        }
        const std::string target = dir + "/" + name, home = dir + "/" + home_name;
        const std::string raw = home.substr(0, home.size() - 3);
        struct stat st;
        int raw_found = tree.probe(raw, &st), gz_found = tree.probe(home, &st);
        if (raw_found < 0 || gz_found < 0)
            return carry_entry(tree, carried, entry, name, target, target, dir, "") ? 0 : -1;
        RestoredFile tmp(tree);
        const int wrote = ar_entry_size(entry) > minute_size_max() ? -1 : tmp.write(entry, home);
        std::string why;
        if (const int left = carry_left_minute(tree, carried, entry, name, target, wrote == 0 ? tmp.fd.get() : -1, dir,
                                               "", archive, why);
            left != 0) {
            if (left < 0)
                log_debug("%s", why.c_str());
            return left > 0 ? 0 : -1;
        }
        if (wrote != 0)
            return carry_entry(tree, carried, entry, name, target, target, dir, "") ? 0 : -1;
        std::string where;
        int found = 1;
        if (raw_found > 0) {
            Fd raw_fd(tree.open_file(raw));
            errno = 0;
            found = raw_fd.get() >= 0 && ar_content_extends_fd(raw_fd.get(), 0, tmp.fd.get(), 1) ? 0 : 1;
        }
        if (found == 1)
            found = find_restored_version(
                tree, home, [&](int fd) { return ar_content_extends_fd(fd, 1, tmp.fd.get(), 1); }, &where);
        if (found < 0 && carry_entry(tree, carried, entry, name, target, where, dir, ""))
            return 0;
        const bool own_free = found == 1 && tree.probe(target, &st) == 0 && (target != home || raw_found == 0);
        if (settle_version(found, own_free, target, home, archive, "PCAP", where) != 1)
            return found < 0 ? -1 : 0;
        return tmp.install(where, home, (ar_entry_perm(entry) & 0666) | 0600);
    });
}

namespace {

/* MD5 digests of contents, as 16-byte strings, by name. */
using Digests = std::unordered_map<std::string, std::string>;

/* Digests of what the day archive at `path` holds, by entry name: the data of each entry
 * and, for a compressed minute file (`zipped`), also the data of its single entry under
 * the entry name without ".gz"; with `states`, the size and modification time of each
 * entry too. 0, or -1 (reported) when it cannot be read to its end. */
int archive_digests(int fd, const std::string &path, bool zipped, Digests &out,
                    std::unordered_map<std::string, FileState> *states = nullptr) {
    return for_each_entry(fd, path, [&](ArEntry *entry) {
        if (ar_entry_type(entry) != S_IFREG)
            return 0;
        const std::string name = ar_entry_name(entry);
        if (states != nullptr)
            (*states)[name] = {ar_entry_size(entry), (long long)ar_entry_mtime(entry) * 1000000000LL, 0, 0, ""};
        ArEntryDigest digest;
        int rc = ar_entry_digest(entry, zipped, &digest);
        if (zipped && digest.inner && name.size() > 3)
            out[name.substr(0, name.size() - 3)] = digest.first;
        if (zipped && rc != 0) {
            log_debug("Couldn't read archive '%s': %s", path.c_str(), ar_entry_error(entry));
            return -1;
        }
        /* An entry whose data cannot be read has no digest, which no local file matches. */
        if (!zipped || !digest.data.empty())
            out[name] = digest.data;
        return 0;
    });
}

} // namespace

bool archive_holds_day(SwitchTree &tree, int archive_fd, const std::string &archive, DataType type,
                       const std::string &base, const std::string &cdr_archive, const std::vector<ArchivedFile> &files,
                       std::vector<ArchivedFile> &beyond) {
    Digests held;
    std::unordered_map<std::string, FileState> entries;
    if (archive_digests(archive_fd, archive, type == DATA_PCAP, held, &entries) != 0)
        return false;
    std::set<std::string> local; /* entries that local files hold */
    const auto holds = [&](const std::string &name, const std::string &digest) {
        auto it = held.find(name);
        return !digest.empty() && it != held.end() && it->second == digest;
    };
    for (const ArchivedFile &f : files) {
        if (is_killed())
            return false;
        struct stat st;
        Fd fd(tree.open_file(f.path, &st));
        errno = 0;
        if (fd.get() < 0)
            return false;
        /* A minute file left alone is no file of the day: it is never read. */
        if (data_file_left(tree, type, f.path, st))
            continue;
        if (f.path == cdr_archive) {
            Digests local_entries;
            if (archive_digests(fd.get(), f.path, false, local_entries) != 0 || local_entries.empty())
                return false;
            for (const auto &[name, digest] : local_entries) {
                if (!holds(name, digest))
                    return false;
                local.insert(name);
            }
            continue;
        }
        if (f.path.compare(0, base.size() + 1, base + "/") != 0)
            return false;
        const std::string name = f.path.substr(base.size() + 1);
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        local.insert(type == DATA_PCAP && !gz ? name + ".gz" : name);
        unsigned char sum[Md5::SIZE];
        if (ar_content_md5_fd(fd.get(), 0, sum) == 0 && holds(name, std::string((const char *)sum, sizeof(sum))))
            continue;
        /* A compressed PCAP minute file made apart from the archive's copy: its content. */
        if (type != DATA_PCAP || name.size() <= 3)
            return false;
        unsigned char content[Md5::SIZE];
        if (ar_content_md5_fd(fd.get(), 1, content) != 0 ||
            !holds(name.substr(0, name.size() - 3), std::string((const char *)content, sizeof(content))))
            return false;
    }
    for (const auto &[name, state] : entries) {
        /* An entry that would be recorded outside the day is carried under a name of its own. */
        if (!plain_path(name))
            return false;
        if (local.count(name) == 0)
            beyond.push_back({0, base + "/" + name, true, state});
    }
    return true;
}

int build_temp_archive(SwitchTree &tree, const std::string &tempdir, const std::string &beside,
                       const std::string &name, const std::function<int(int, const char *, int)> &build) {
    Fd out(tempdir.empty() ? tree.open_dir(beside)
                           : Fd(open(tempdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (out.get() < 0) {
        if (errno != ELOOP)
            log_debug_error("Couldn't open directory '%s'!", (tempdir.empty() ? beside : tempdir).c_str());
        errno = 0;
        return -1;
    }
    int fd = build(out.get(), name.c_str(), AR_OUT_DESCRIPTOR);
    errno = 0;
    return fd;
}

namespace {

/* Copies the whole file open at `from` (from its start) into the empty file open at `to`,
 * its blocks of zeros as holes, and rewinds the copy. 0, or -1 with errno set. */
int copy_whole(int from, int to) {
    if (lseek(from, 0, SEEK_SET) != 0)
        return -1;
    std::vector<char> buf(AR_CHUNK);
    HoleWriter out(to);
    for (;;) {
        ssize_t n = read_full(from, buf.data(), buf.size());
        if (n < 0)
            return -1;
        if (const int error = n == 0 ? out.finish() : out.write(buf.data(), (size_t)n); error != 0) {
            errno = error;
            return -1;
        }
        if (n == 0)
            return 0;
    }
}

/* The archive sent as it is, open at fd (`path` names it), copied once into a file of the
 * daemon's own, made as `name` in the directory out_dir and removed at once: what is checked,
 * digested and uploaded is that copy, whatever becomes of the file meanwhile. Its manifest is
 * appended to *manifest: the copy's entries, each with the archive as its source and the
 * archive's state before the copy, stated when that state did not change during it. An archive
 * that is mostly holes, would cost more than its bound to read, or holds an entry that would be
 * a minute file left alone (minute_file_left), is left alone: not handed out, *left set
 * (reported at WARNING). The copy's descriptor
 * at offset 0, or -1 (reported at DEBUG). */
int copy_sent_archive(int fd, const std::string &path, int out_dir, const char *name, ArManifest *manifest,
                      bool *left) {
    struct stat before, after;
    if (fstat(fd, &before) != 0) {
        log_debug_error("fstat() failed on CDR day archive '%s'", path.c_str());
        errno = 0;
        return -1;
    }
    /* A file of holes holds nothing: it is neither copied nor sent. */
    if (const std::string hollow = hollow_file_why(before); !hollow.empty()) {
        log_warn("Left CDR day archive '%s' alone: %s", path.c_str(), hollow.c_str());
        *left = true;
        return -1;
    }
    Fd copy(scratch_file_create_at(out_dir, name));
    ArManifest entries;
    std::string why;
    int within = -1;
    if (copy.get() >= 0 && copy_whole(fd, copy.get()) == 0 && fstat(fd, &after) == 0)
        within = read_within_bound(copy.get(), why);
    /* Nor is one that would cost more than its bound to read, or that holds a minute file the
     * daemon would leave alone: what it restored from it could never be packed again. */
    if (within == 0) {
        if (why.empty())
            why = str_format("reading it would cost more than %lld bytes", ar_read_bound(before));
        log_warn("Left CDR day archive '%s' alone: %s", path.c_str(), why.c_str());
        *left = true;
        errno = 0;
        return -1;
    }
    if (within < 0 || (manifest != nullptr && ar_manifest_fd(copy.get(), 0, entries) != 0) ||
        lseek(copy.get(), 0, SEEK_SET) != 0) {
        if (!is_killed())
            log_debug("Couldn't read back CDR day archive '%s'", path.c_str());
        errno = 0;
        return -1;
    }
    const FileState was = state_of(before), now = state_of(after);
    for (ArManifestEntry &e : entries) {
        e.source = path;
        e.stated = was == now;
        e.size = was.size;
        e.mtime = was.mtime;
        e.ino = was.ino;
        e.ctime = was.ctime;
    }
    if (manifest != nullptr)
        manifest->insert(manifest->end(), std::make_move_iterator(entries.begin()),
                         std::make_move_iterator(entries.end()));
    return copy.release();
}

} // namespace

int open_day_archive(SwitchTree &tree, DataType type, time_t day, bool compressed, const std::string &tempdir,
                     const std::string &temp_name, const Carried &carried, int copy, std::string &label,
                     ArManifest *manifest, bool *left) {
    bool left_alone = false;
    if (left == nullptr)
        left = &left_alone;
    *left = false;
    const std::string &dir = tree.root();
    const std::string day_dir = day_dir_path(dir, type, day), month_dir = day_dir.substr(0, day_dir.rfind('/'));
    Fd in(tree.open_dir(day_dir));
    errno = 0;
    /* Entries of the remote archive that lie behind a link locally go into the new one from
     * its copy. */
    ArCarry carry{copy, {}};
    for (const auto &[name, c] : carried)
        carry.names.emplace(name, c.name);
    const ArCarry *carrying = carried.empty() ? nullptr : &carry;
    int archive;
    if (type == DATA_CDR && compressed) {
        /* The local day archive lies where the switch's account writes: it is sent from one
         * copy of the daemon's own, which its size, digest and content are all read from. */
        label = cdr_day_archive_path(dir, day);
        Fd local(tree.open_file(label));
        if (local.get() < 0) {
            log_debug_error("Couldn't open CDR archive '%s'!", label.c_str());
            errno = 0;
            archive = -1;
        } else {
            archive = build_temp_archive(tree, tempdir, month_dir, temp_name,
                                         [&](int out, const char *out_name, int) {
                                             return copy_sent_archive(local.get(), label, out, out_name, manifest,
                                                                      left);
                                         });
        }
    } else if (type == DATA_CDR) {
        label = day_dir;
        log_debug_verbose("Creating a backup archive of CDR directory '%s'", day_dir.c_str());
        archive = build_temp_archive(tree, tempdir, month_dir, temp_name,
                                     [&](int out, const char *out_name, int temp) {
                                         return in.get() < 0 ? -1
                                                             : compress_cdr_dir_at(in.get(), out, out_name, temp,
                                                                                   day_dir.c_str(), carrying, manifest);
                                     });
        if (archive < 0 && !is_killed())
            log_debug("Couldn't compress CDR directory '%s'", day_dir.c_str());
    } else {
        label = day_dir;
        archive = build_temp_archive(tree, tempdir, dir, temp_name, [&](int out, const char *out_name, int temp) {
            if (in.get() < 0)
                return -1;
            return compressed
                       ? compose_tar_at(in.get(), minute_name_tmpl(DATA_PCAP, true), out, out_name, temp,
                                        day_dir.c_str(), carrying, manifest)
                       : compress_pcap_dir_at(in.get(), out, out_name, temp, day_dir.c_str(), carrying, manifest);
        });
        if (archive < 0 && !is_killed() && compressed)
            log_debug("Couldn't generate TAR file from directory '%s'", day_dir.c_str());
        else if (archive < 0 && !is_killed())
            log_debug("Couldn't compress PCAP directory '%s'", day_dir.c_str());
    }
    return archive;
}
