/*
 * The statements the service runs on its own local-database connections (the read-write and
 * the read-only one) while a StatementTrace lives: the unexpanded text of each one, a
 * trigger's statements as a comment naming it, is handed to `seen` when it starts, on the
 * thread that runs it. Construct it after the local database is set up.
 */
#ifndef HALVESTA_TEST_STATEMENT_TRACE_H
#define HALVESTA_TEST_STATEMENT_TRACE_H

#include <functional>

namespace harness {

class StatementTrace {
public:
    explicit StatementTrace(std::function<void(const char *sql)> seen);
    ~StatementTrace();
    StatementTrace(const StatementTrace &) = delete;
    StatementTrace &operator=(const StatementTrace &) = delete;

private:
    static int traced(unsigned, void *self, void *stmt, void *);

    std::function<void(const char *sql)> seen_;
};

} // namespace harness

#endif
