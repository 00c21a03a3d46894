/* The cloud token endpoint's answer: any JSON text. */
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"
#include "storage_gcs.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *line = gcs_read_token(reinterpret_cast<const char *>(data), size);
    if (line != nullptr && strncmp(line, "Authorization: Bearer ", 22) != 0)
        abort();
    free(line);
    return 0;
}
