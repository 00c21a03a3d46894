/*
 * FTP and SFTP harness: the throwaway vsftpd and sshd started by scripts/services
 * (scripts/services.d/15-storeuser.sh, 20-vsftpd.sh, 30-sshd.sh), read from the same
 * environment variables (HALVESTA_RUN_DIR, HALVESTA_FTP_PORT, HALVESTA_SFTP_PORT,
 * HALVESTA_STORE_USER, HALVESTA_STORE_PASS, HALVESTA_STORE_KEY_PASS), a fresh area of the
 * served directory per test that the test can inspect and corrupt directly, known_hosts files
 * for the test sshd, and the settings rows that describe a storage.
 *
 * Everything here throws std::runtime_error with a readable message on failure, so a test
 * whose servers are not running fails (it never passes or skips silently).
 */
#ifndef HALVESTA_FTP_HARNESS_H
#define HALVESTA_FTP_HARNESS_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pg_harness.h"
#include "storage_ftp.h"

namespace harness {

struct StoreServers {
    static std::string run_dir();
    static int ftp_port();
    static int sftp_port();
    static std::string user();
    static std::string password();
    static std::string key_passphrase();
    /* Local path of the directory both servers serve (the FTP login directory). */
    static std::string served_dir();
    /* The store account's private key files (the public key beside it with ".pub"). */
    static std::string client_key();
    static std::string client_key_with_passphrase();
    /* The test sshd's host key as "<type> <base64>". */
    static std::string host_key();
    /* Throws unless both servers accept connections. */
    static void require_running();
};

/* Writes a known_hosts file holding the test sshd's host key for 127.0.0.1:port. */
void write_known_hosts(const std::string &path, int port);
/* The same, with a freshly generated key in place of the server's (a changed host key). */
void write_wrong_known_hosts(const std::string &path, int port);

/* A fresh directory inside the served directory, owned by the store account, removed with
 * its contents when the object goes away. */
class StoreArea {
public:
    StoreArea();
    ~StoreArea();
    StoreArea(const StoreArea &) = delete;
    StoreArea &operator=(const StoreArea &) = delete;

    /* Path relative to the served directory: the work directory of an FTP storage. */
    const std::string &name() const { return name_; }
    /* Absolute path on the server host: the work directory of an SFTP storage. */
    std::string absolute() const;
    /* Local path of rel inside the area. */
    std::string local(const std::string &rel = "") const;
    /* Every regular file below the area, relative to it, sorted. */
    std::vector<std::string> files() const;
    /* Every directory below the area, relative to it, sorted. */
    std::vector<std::string> dirs() const;
    /* Creates a directory (with parents) owned by the store account. */
    void make_dir(const std::string &rel) const;

private:
    std::string name_;
};

using Columns = std::vector<std::pair<std::string, PgValue>>;

/* Inserts a storage: its zorv_cloud_storages row ("ftp" or "sftp") and its settings row with
 * the given columns (uuid added). */
void insert_storage(const PgDatabase &db, bool sftp, const std::string &uuid, const Columns &columns);
/* Settings columns of a working storage on the test servers with the given work directory,
 * logging in with the password. */
Columns ftp_columns(const std::string &workdir);
Columns sftp_columns(const std::string &workdir, const std::string &known_hosts);
/* cols with each change applied: a column of the same name takes the changed value (a NULL
 * value stores SQL NULL), any other change is added. */
Columns with_changes(Columns cols, const Columns &changes);

struct FtpStoreCloser {
    void operator()(FTPconf *s) const { ftp_store_shutdown(s); }
};
/* An opened FTP or SFTP storage, shut down with the holder. */
using FtpStore = std::unique_ptr<FTPconf, FtpStoreCloser>;

} // namespace harness

#endif
