/* The control API's argument collection: the first byte picks switch add or delete and a
 * JSON or form body. A JSON body is the rest of the input; a form body is a series of fields
 * (name, then one to four value chunks at growing offsets, as the form parser hands them
 * over). The frame's argument-refusing collectors read the same input. */
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http.h"
#include "server.h"

namespace {

/* A Connection as the frame makes it, with a switch request when one is wanted. */
struct RequestCon {
    Connection con = {};
    Request *req = nullptr;

    explicit RequestCon(request_type type) {
        con.json_args = strbuf_create();
        if (type != REQ_INVALID) {
            req = req_create();
            req->type = type;
            con.req = req;
        }
    }
    ~RequestCon() {
        strbuf_destroy(con.json_args);
        free(con.error);
        req_destroy(req);
    }
    RequestCon(const RequestCon &) = delete;
    RequestCon &operator=(const RequestCon &) = delete;
};

void check_answer(Connection &con) {
    // Every refusal is a 400 with its text, never a half-set error.
    if (con.status != 0 && (con.status != EBAD_REQUEST || con.error == nullptr))
        abort();
}

void post_fields(FuzzedDataProvider &in, Connection &own, Connection &plain) {
    while (in.remaining_bytes() > 0) {
        std::string key = in.ConsumeRandomLengthString(16);
        int chunks = in.ConsumeIntegralInRange(1, 4);
        uint64_t off = 0;
        for (int i = 0; i < chunks; i++) {
            std::string value = in.ConsumeRandomLengthString(64);
            const char *bytes = value.empty() && in.ConsumeBool() ? nullptr : value.data();
            iterate_post_switch(&own, MHD_POSTDATA_KIND, key.c_str(), nullptr, nullptr, nullptr, bytes, off,
                                value.size());
            iterate_post_no_args(&plain, MHD_POSTDATA_KIND, key.c_str(), nullptr, nullptr, nullptr, bytes, off,
                                 value.size());
            off += value.size();
        }
        if (plain.status == 0)
            iterate_get_no_args(&plain, MHD_GET_ARGUMENT_KIND, key.c_str(), key.empty() ? nullptr : key.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    uint8_t mode = data[0];
    RequestCon own((mode & 1) != 0 ? REQ_SWITCH_ADD : REQ_SWITCH_DELETE);
    RequestCon plain(REQ_INVALID);
    if ((mode & 2) != 0) {
        // The body arrives in chunks of at least one byte; an empty body is never collected.
        if (size == 1)
            return 0;
        strbuf_ncat(own.con.json_args, reinterpret_cast<const char *>(data + 1), size - 1);
        strbuf_ncat(plain.con.json_args, reinterpret_cast<const char *>(data + 1), size - 1);
        iterate_json_switch(&own.con);
        iterate_json_no_args(&plain.con);
    } else {
        FuzzedDataProvider in(data + 1, size - 1);
        post_fields(in, own.con, plain.con);
    }
    check_answer(own.con);
    check_answer(plain.con);
    if (own.con.status == 0 && validate_args(&own.con) == 1 && strbuf_len(own.req->switch_name) == 0)
        abort();
    return 0;
}
