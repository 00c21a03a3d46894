/*
 * Standard Base64 (RFC 4648 alphabet, "=" padding). The URL-safe variant is obtained with
 * the in-place conversions base64_to_url/url_to_base64 of xstring.h.
 *
 * No shared state: safe from any thread on buffers the caller owns.
 */
#ifndef BASE64_H
#define BASE64_H

#include <stddef.h>

#define BASE64_CHARS "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

/* Writes the Base64 text of sourcelen bytes and a NUL into target. 1 on success; 0, with
 * nothing written, when targetlen is below 4 * ceil(sourcelen / 3) + 1. */
int base64_encode(const unsigned char *source, size_t sourcelen, char *target, size_t targetlen);

/* Decodes the NUL-terminated text source into target and returns the number of bytes
 * written. Characters outside the alphabet (line breaks, blanks, "-", "_") are skipped;
 * decoding stops after the first padded or invalid group of four, and malformed text is
 * not an error: the bytes decoded so far are the result. (size_t)-1 when the bytes do not
 * fit in targetlen (earlier bytes stay written) or memory runs out. */
size_t base64_decode(const char *source, unsigned char *target, size_t targetlen);

/* Three bytes to four alphabet characters (no terminator). */
void _base64_encode_triple(const unsigned char *triple, char *result);
/* 0 to 63 for an alphabet character, -1 for anything else ("=" included). */
int _base64_char_value(char base64char);
/* Four characters to 0-3 bytes: 3 minus the trailing "=" count; 0 for an invalid group
 * (a character outside the alphabet that is not trailing padding). */
int _base64_decode_triple(const char *quadruple, unsigned char *result);

#endif /* BASE64_H */
