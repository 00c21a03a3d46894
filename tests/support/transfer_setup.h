/*
 * What the transfer tests (the libcurl callbacks and the FTP/SFTP driver) set up alike:
 * libcurl's global state and the termination flags the callbacks poll, and the raw MD5
 * digests they compare uploads and companions against (and the SHA-256 digests that archive
 * manifests hold); and a driver's piped download read to its end.
 */
#ifndef HALVESTA_TEST_TRANSFER_SETUP_H
#define HALVESTA_TEST_TRANSFER_SETUP_H

#include <string>

namespace harness {

/* For a suite's SetUpTestSuite: curl_global_init on every call, daemon_init on the first
 * call in the process only. */
void transfer_suite_setup();

/* The 16 raw MD5 bytes of data (the content of a ".md5.txt" companion). */
std::string md5_of(const std::string &data);

/* The 32 raw SHA-256 bytes of data (an entry digest of an archive's manifest). */
std::string sha256_of(const std::string &data);

/* Runs a driver's pipe body (`body`, its settings record `cfg`) for `path` on a thread of its
 * own and reads the pipe to its end: the bytes streamed, with the record's error flag in
 * *error. */
std::string piped_download(void *(*body)(void *), void *cfg, const char *path, int *error);

} // namespace harness

#endif
