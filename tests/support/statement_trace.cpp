#include "statement_trace.h"

#include <utility>

#include "sqlite.h"

namespace harness {

StatementTrace::StatementTrace(std::function<void(const char *sql)> seen) : seen_(std::move(seen)) {
    for (sqlite3 *db : {sqlite_open(), sqlite_open_readonly()}) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementTrace::traced, this);
        sqlite_close(db);
    }
}

StatementTrace::~StatementTrace() {
    for (sqlite3 *db : {sqlite_open(), sqlite_open_readonly()}) {
        sqlite3_trace_v2(db, 0, nullptr, nullptr);
        sqlite_close(db);
    }
}

int StatementTrace::traced(unsigned, void *self, void *stmt, void *) {
    const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(stmt));
    if (sql != nullptr)
        static_cast<StatementTrace *>(self)->seen_(sql);
    return 0;
}

} // namespace harness
