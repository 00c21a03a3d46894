/*
 * Points of the service's work at which a test may step in: each point, when the work reaches
 * it, tells what it works on (a point's context: the data type and day, a path, a directory and
 * name, a flag) to the one callback set for it, with the callback's own context.
 * With nothing set (as in the service), a point reached costs one atomic load.
 *
 * Tests set a point for a scope through the harness (tests/support/test_points.h), never by
 * hand. Thread-safety: a point may be reached from any thread; test_point_set is made while no
 * work that reaches that point runs.
 */
#ifndef __ZORV_TEST_POINT_H__
#define __ZORV_TEST_POINT_H__

#include <time.h>

#include "data_layout.h"

enum test_point_id {
    /* The local copy of a remote day archive was downloaded, before it is compared with the
     * day's files (path: the copy's, or without a temporary directory the path it stands for
     * beside the data; the copy is read only through the descriptor it was downloaded into). */
    TEST_POINT_REMOTE_COPY,
    /* A day the backup sends (type, day) is about to be packed, once compared with its
     * remote archive (when it has one). */
    TEST_POINT_BEFORE_PACK,
    /* The day was compared with the copy of its remote archive, before anything is recorded
     * or restored from that comparison. */
    TEST_POINT_AFTER_COMPARE,
    /* The day was found held by its remote archive, before what that holds is recorded. */
    TEST_POINT_HELD,
    /* The day's new archive was built and checked, before it is uploaded. */
    TEST_POINT_BEFORE_UPLOAD,
    /* The storage took the new archive, before what it holds is recorded. */
    TEST_POINT_AFTER_UPLOAD,
    /* The clean-up's remote purge is about to delete a remote archive (type, path), before it
     * looks up whether the switch is still registered. */
    TEST_POINT_BEFORE_REMOTE_DELETE,
    /* A local compression of a day (type, day) is about to flag the archived records of its
     * files that it cannot prove: before it removes the raw files it packed (removed 0) and
     * once it has removed them (flag 1). */
    TEST_POINT_COMPRESSION,
    /* A switch tree is about to rename onto path (as if another process acted between a
     * check and the rename). */
    TEST_POINT_BEFORE_RENAME,
    /* A switch tree renamed onto path. */
    TEST_POINT_AFTER_RENAME,
    /* A switch tree made a directory under the temporary base name path, before it becomes
     * the switch's (as another process could act in its parent then). */
    TEST_POINT_AFTER_MKDIR,
    /* An archive builder chose the file name of the directory dir, before it opens it. */
    TEST_POINT_BUILDER_OPEN,
    /* A directory builder that records a manifest has read all it reads of the file name of
     * the directory dir, before it looks at the file's state again. */
    TEST_POINT_AFTER_READ,
    /* An index statement (name: its fixed name) is prepared (flag 1), or run for a set of
     * bound values (flag 0). */
    TEST_POINT_INDEX_STATEMENT,
    TEST_POINT_COUNT
};

/* What the work tells at a point: the fields the point names; the others as here. */
struct test_point_at {
    enum test_point_id point = TEST_POINT_COUNT;
    DataType type = DATA_CDR;
    time_t day = 0;
    const char *path = nullptr;
    int dir = -1;
    const char *name = nullptr;
    int flag = 0;
};

typedef void test_point_cb(void *context, const struct test_point_at *at);

/* Sets the callback of a point with its context; NULL cb for none (the default). */
void test_point_set(enum test_point_id point, test_point_cb *cb, void *context);
/* Calls the callback set for at->point, if any. */
void test_point_reach(const struct test_point_at *at);

/* test_point_reach for a point of a day's work (type, day; path and flag where the point
 * names them). */
inline void test_point(enum test_point_id point, DataType type, time_t day, const char *path = nullptr,
                       int flag = 0) {
    struct test_point_at at;
    at.point = point;
    at.type = type;
    at.day = day;
    at.path = path;
    at.flag = flag;
    test_point_reach(&at);
}
/* test_point_reach for a point of a path. */
inline void test_point_path(enum test_point_id point, const char *path) {
    struct test_point_at at;
    at.point = point;
    at.path = path;
    test_point_reach(&at);
}
/* test_point_reach for a point of a file of a directory, or of a named thing with a flag. */
inline void test_point_name(enum test_point_id point, int dir, const char *name, int flag = 0) {
    struct test_point_at at;
    at.point = point;
    at.dir = dir;
    at.name = name;
    at.flag = flag;
    test_point_reach(&at);
}

#endif /* __ZORV_TEST_POINT_H__ */
