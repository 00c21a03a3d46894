// The local index's statements take every value bound: a switch uuid that holds quotes and SQL
// reads and writes its own rows only, as any other uuid does.
#include "index_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_db.h"
#include "sqlite.h"

namespace {

TEST(IndexDb, AUuidWithQuotesAndSqlIsAValueNeverPartOfAStatement) {
    harness::LocalDb db;
    const std::string odd = "x' OR '1'='1", plain = "x";
    const time_t day = 20 * 86400;
    for (const std::string *uuid : {&odd, &plain}) {
        db.add_switch("sw" + std::to_string(uuid->size()), "/c" + *uuid, "/p" + *uuid, *uuid);
        sqlite3 *h = sqlite_open();
        ASSERT_EQ(IndexLocalWriter(h, INDEX_ADD).insert(uuid->c_str(), DATA_CDR, day + 60, ("/c/" + *uuid).c_str(),
                                                        false),
                  0);
        sqlite_close(h);
    }
    std::vector<IndexFile> rows;
    ASSERT_EQ(index_db_day_files(odd.c_str(), DATA_CDR, day, -1, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "/c/" + odd);
    // The mark and the sweep of the odd switch leave the other's row alone.
    ASSERT_EQ(index_db_set_flags(1, odd.c_str(), DATA_CDR, 0), 0);
    ASSERT_EQ(index_db_sweep(1, odd.c_str(), DATA_CDR), 0);
    EXPECT_EQ(db.text("SELECT path FROM local_files"), "/c/" + plain);
    EXPECT_EQ(index_db_switch_gone(odd.c_str()), 0);
    EXPECT_EQ(index_db_switch_gone("x' OR 'a'='b"), 1);
}

} // namespace
