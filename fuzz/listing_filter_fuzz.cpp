/* The archive-name filters of the storage listings: any level, switch name and entry. */
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "switch_tree.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    long lvl = in.ConsumeIntegralInRange<long>(-2, 5);
    std::string name = in.ConsumeRandomLengthString(64);
    std::string path = in.ConsumeRemainingBytesAsString();
    for (auto filter : {check_cdr, check_hourly_cdr, check_pcap}) {
        int answer = filter(lvl, path.c_str(), name.c_str());
        // Only the directory walks descend, and an empty entry is never taken.
        if ((lvl < 0 && answer == 0) || (path.c_str()[0] == '\0' && (answer == 0 || answer == 1)))
            abort();
    }
    return 0;
}
