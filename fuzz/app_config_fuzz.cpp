/* The configuration file reader: any file content is read without harm, twice over (the
 * second pass meets keys that are already set), with and without the PostgreSQL keys. */
#include "application.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::ScratchFile file;
    const char *path = file.write(data, size);
    app_cfg_read(path, size % 2);
    app_cfg_read(path, 0);
    app_cfg_get_remote_cleanup();
    app_cfg_destroy();
    return 0;
}
