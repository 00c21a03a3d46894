/* The cloud listing page reader: any JSON page, read below a work directory and without one,
 * through a filter that takes every name. */
#include <stdlib.h>

#include <string>

#include "fuzz_support.h"
#include "list.h"
#include "storage_gcs.h"

namespace {

int take_all(long lvl, const char *path, const char *) {
    if (lvl != -1 || path == nullptr)
        abort();
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const char *workdir : {static_cast<const char *>(nullptr), "archive/"}) {
        List *out = list_create(0, free);
        std::string next;
        gcs_read_page(reinterpret_cast<const char *>(data), size, workdir, take_all, nullptr, out, next);
        list_destroy(out);
    }
    return 0;
}
