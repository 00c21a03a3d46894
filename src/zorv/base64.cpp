/*
 * Standard Base64. Decoding is lenient in the way the cloud storage's answers need: it
 * skips characters outside the alphabet and stops at the first padded or invalid group.
 */
#define MODULE "Base64"

#include "base64.h"

#include "log.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char alphabet[] = BASE64_CHARS;

bool wanted(char c) { return c == '=' || _base64_char_value(c) >= 0; }

} // namespace

void _base64_encode_triple(const unsigned char *triple, char *result) {
    uint32_t value = (uint32_t(triple[0]) << 16) | (uint32_t(triple[1]) << 8) | triple[2];
    for (int i = 3; i >= 0; i--) {
        result[i] = alphabet[value & 0x3f];
        value >>= 6;
    }
}

int _base64_char_value(char base64char) {
    if (base64char >= 'A' && base64char <= 'Z')
        return base64char - 'A';
    if (base64char >= 'a' && base64char <= 'z')
        return base64char - 'a' + 26;
    if (base64char >= '0' && base64char <= '9')
        return base64char - '0' + 52;
    if (base64char == '+')
        return 62;
    if (base64char == '/')
        return 63;
    return -1;
}

int _base64_decode_triple(const char *quadruple, unsigned char *result) {
    int values[4];
    int padding = 0;
    bool only_padding_after = true;
    for (int i = 3; i >= 0; i--) {
        values[i] = _base64_char_value(quadruple[i]);
        if (values[i] >= 0) {
            only_padding_after = false;
            continue;
        }
        if (quadruple[i] != '=' || !only_padding_after)
            return 0;
        values[i] = 0;
        padding++;
    }
    int bytes = padding >= 3 ? 0 : 3 - padding;
    uint32_t value = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) | (uint32_t(values[2]) << 6) |
                     uint32_t(values[3]);
    for (int i = 0; i < bytes; i++)
        result[i] = static_cast<unsigned char>(value >> (16 - 8 * i));
    return bytes;
}

int base64_encode(const unsigned char *source, size_t sourcelen, char *target, size_t targetlen) {
    if (sourcelen > (SIZE_MAX - 1) / 4 * 3)
        return 0;
    size_t needed = (sourcelen + 2) / 3 * 4 + 1;
    if (targetlen < needed)
        return 0;
    while (sourcelen >= 3) {
        _base64_encode_triple(source, target);
        source += 3;
        sourcelen -= 3;
        target += 4;
    }
    if (sourcelen > 0) {
        unsigned char rest[3] = {0, 0, 0};
        memcpy(rest, source, sourcelen);
        _base64_encode_triple(rest, target);
        target[3] = '=';
        if (sourcelen == 1)
            target[2] = '=';
        target += 4;
    }
    *target = '\0';
    return 1;
}

size_t base64_decode(const char *source, unsigned char *target, size_t targetlen) {
    size_t srclen = strlen(source);
    // The appended padding completes a short last group and ends every decode.
    char *copy = static_cast<char *>(malloc(srclen + 5));
    if (copy == nullptr)
        return static_cast<size_t>(-1);
    memcpy(copy, source, srclen);
    memcpy(copy + srclen, "====", 5);

    size_t written = 0;
    const char *p = copy;
    for (;;) {
        char quad[4];
        int got = 0;
        while (got < 4 && *p != '\0') {
            if (wanted(*p))
                quad[got++] = *p;
            p++;
        }
        if (got < 4)
            break;
        unsigned char bytes[3];
        int n = _base64_decode_triple(quad, bytes);
        if (static_cast<size_t>(n) > targetlen) {
            free(copy);
            return static_cast<size_t>(-1);
        }
        memcpy(target, bytes, n);
        target += n;
        targetlen -= n;
        written += n;
        if (n < 3)
            break;
    }
    free(copy);
    return written;
}
