/* The firewall: the first line is a pattern list, compiled as a black list and as a white
 * list; every further line is a client address matched against both. */
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t eol = input.find('\n');
    // The lists are C strings: what follows a NUL is not part of them.
    std::string patterns(std::string(input.substr(0, eol)).c_str());
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

    ip_list *black = ip_list_create();
    ip_list *white = ip_list_create();
    int black_ok = ip_list_init_blacklist(black, patterns.c_str());
    int white_ok = ip_list_init_whitelist(white, patterns.c_str());
    if (black_ok != white_ok)
        abort();
    while (!input.empty()) {
        eol = input.find('\n');
        std::string addr(input.substr(0, eol));
        input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
        int in_black = ip_allowed(black, addr.c_str());
        int in_white = ip_allowed(white, addr.c_str());
        // A compiled list refuses exactly what it admits as the other kind.
        if (black_ok == 0 && in_black == in_white)
            abort();
    }
    ip_list_destroy(black);
    ip_list_destroy(white);
    return 0;
}
