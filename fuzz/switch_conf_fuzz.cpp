/* The softswitch configuration parser: any content of a trusted configuration file. */
#include "fuzz_support.h"
#include "quillo.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::ScratchFile file;
    struct switch_conf *swi = parse_switch_conf(file.write(data, size), "/opt/softswitch");
    if (swi != nullptr && (swi->name == nullptr || swi->cdr_dir == nullptr || swi->pcap_dir == nullptr))
        abort();
    switch_conf_destroy(swi);
    return 0;
}
