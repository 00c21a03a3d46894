#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xstring.h"

#ifndef BASE64_H
#error "base64.h is guarded by BASE64_H"
#endif

namespace {

std::string encode(const std::string &in, size_t room) {
    std::string out(room, '#');
    if (base64_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out.data(), room) != 1)
        return "<refused>";
    EXPECT_NE(out.find('\0'), std::string::npos);
    return out.substr(0, out.find('\0'));
}

/* Decoded bytes as text, or "<full>" for (size_t)-1. */
std::string decode(const char *text, size_t room = 64) {
    std::vector<unsigned char> out(room + 1, 0xAA);
    size_t n = base64_decode(text, out.data(), room);
    if (n == static_cast<size_t>(-1))
        return "<full>";
    EXPECT_LE(n, room);
    EXPECT_EQ(out[n], room > n ? 0xAA : out[n]);  // nothing written past the result
    return std::string(out.begin(), out.begin() + n);
}

TEST(Base64, EncodesWithPaddingAndChecksRoom) {
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},       {"a", "YQ=="},         {"ab", "YWI="},
                 {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode(c.in, c.out.size() + 1), c.out);
        EXPECT_EQ(encode(c.in, c.out.size()), "<refused>");  // the terminator needs room too
    }
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>("abc"), 3, untouched, 4), 0);
    EXPECT_EQ(std::string(untouched, 4), "xxxx");
}

TEST(Base64, DecodesLenientlyAndStopsAtFirstShortGroup) {
    const struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"YQ", "a"},                 // the appended padding completes the group
        {"YWJ", "ab"},
        {"YW\nJj", "abc"},           // line breaks and blanks are skipped
        {" Y W J j \r\n", "abc"},
        {"YQ==YWJj", "a"},           // nothing after a padded group is read
        {"YWJjYWJj", "abcabc"},
        {"", ""},
        {"!!!", ""},                 // all invalid
        {"Y=Q=", ""},                // padding inside a group is invalid
        {"YWJjY=Jj", "abc"},         // invalid second group ends the decode
        {"-_3Q", "\xdd"},             // URL-safe characters are skipped, not converted
        {"//4A", std::string("\xff\xfe\x00", 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decode(c.in), c.out);
    }
}

TEST(Base64, DecodeIntoTooSmallTargetFails) {
    EXPECT_EQ(decode("YWJj", 3), "abc");
    EXPECT_EQ(decode("YWJj", 2), "<full>");
    EXPECT_EQ(decode("YWJjYQ==", 3), "<full>");
    EXPECT_EQ(decode("YQ==", 0), "<full>");
    EXPECT_EQ(decode("", 0), "");
}

TEST(Base64, RoundTripsEveryByteValueAndUrlForm) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(100), all.size()}) {
        SCOPED_TRACE(len);
        std::string in = all.substr(0, len);
        std::string text = encode(in, (len + 2) / 3 * 4 + 1);
        EXPECT_EQ(decode(text.c_str(), 512), in);
        std::string url = text;
        base64_to_url(url);
        url_to_base64(url);
        EXPECT_EQ(decode(url.c_str(), 512), in);
    }
}

TEST(Base64, HelperFunctions) {
    EXPECT_EQ(_base64_char_value('A'), 0);
    EXPECT_EQ(_base64_char_value('a'), 26);
    EXPECT_EQ(_base64_char_value('0'), 52);
    EXPECT_EQ(_base64_char_value('+'), 62);
    EXPECT_EQ(_base64_char_value('/'), 63);
    for (char c : {'=', '-', '_', ' ', '\0', static_cast<char>(0xC3)})
        EXPECT_EQ(_base64_char_value(c), -1) << int(c);
    unsigned char out[3];
    EXPECT_EQ(_base64_decode_triple("Y===", out), 0);
    EXPECT_EQ(_base64_decode_triple("====", out), 0);
    EXPECT_EQ(_base64_decode_triple("YQ=A", out), 0);
    EXPECT_EQ(_base64_decode_triple("YWI=", out), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "ab");
}

}  // namespace
