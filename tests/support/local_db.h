/*
 * Local index database for tests: a configuration whose sqlite_db names a file in a
 * temporary directory of this process, loaded as the process-wide configuration.
 */
#ifndef HALVESTA_TEST_LOCAL_DB_H
#define HALVESTA_TEST_LOCAL_DB_H

#include <string>

namespace harness {

/* Loads (once per process) a configuration whose sqlite_db is a file in a fresh directory
 * that lives until the process ends, and gives that file's path. The file itself is not
 * created. */
const std::string &local_db_path();
/* The directory that holds the database file: scratch space for the whole process, removed
 * at its exit (also by exit() in a death test's child, unlike a TempDir on the stack). */
const std::string &local_db_dir();
/* Removes the database file and its journal, so that the next sqlite_init starts afresh. */
void local_db_remove();

} // namespace harness

#endif
