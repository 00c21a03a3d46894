/* The cloud service-account key reader: any JSON key text. */
#include "fuzz_support.h"
#include "storage_gcs.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    GCSconf *store = gcs_conf_create(GCS_SERVICE, "uuid", "bucket", "work", nullptr, nullptr, nullptr, 0);
    int rc = gcs_read_key(reinterpret_cast<const char *>(data), size, store);
    if (rc == 0 && (gcs_conf_email(store) == nullptr || gcs_conf_secret(store) == nullptr))
        abort();
    gcs_conf_destroy(store);
    return 0;
}
