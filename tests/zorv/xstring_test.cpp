#include "xstring.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "harness.h"
#include "utils.h"

namespace {

TEST(StrBuf, EmptyInputsGiveEmptyBuffers) {
    for (const char *s : {static_cast<const char *>(nullptr), ""}) {
        StrBufPtr b(strbuf_init(s));
        EXPECT_EQ(b->str, nullptr);
        EXPECT_EQ(b->len, 0u);
        EXPECT_STREQ(strbuf_cstr(b.get()), "");
    }
    EXPECT_STREQ(strbuf_cstr(nullptr), "");
    EXPECT_EQ(strbuf_len(nullptr), 0u);
}

TEST(StrBuf, AppendPrintfAndEmptyResultKeepsText) {
    StrBufPtr b(strbuf_init("abc"));
    strbuf_sprintf(b.get(), "%s", "");
    EXPECT_STREQ(b->str, "abc");
    strbuf_sprintf_append(b.get(), "-%d", 42);
    strbuf_cat(b.get(), "!");
    strbuf_ncat(b.get(), "xyz", 2);
    strbuf_ncat(b.get(), nullptr, 3);
    EXPECT_STREQ(b->str, "abc-42!xy");
    EXPECT_EQ(b->len, 9u);
    strbuf_sprintf(b.get(), "%05d", 7);
    EXPECT_STREQ(b->str, "00007");
    strbuf_ncat(b.get(), "a\0b", 3);
    EXPECT_EQ(b->len, 8u);
}

TEST(StrBuf, CompareCopyDupMove) {
    StrBufPtr b(strbuf_init("b")), aa(strbuf_init("aa")), ab(strbuf_init("ab")), empty(strbuf_create());
    EXPECT_EQ(strbuf_compare(b.get(), aa.get()), -1);
    EXPECT_GT(strbuf_compare(ab.get(), aa.get()), 0);
    EXPECT_EQ(strbuf_compare(nullptr, empty.get()), 0);

    StrBufPtr dest(strbuf_init("xyz"));
    strbuf_copy(dest.get(), empty.get());
    EXPECT_EQ(dest->str, nullptr);
    strbuf_copy(dest.get(), ab.get());
    EXPECT_STREQ(dest->str, "ab");
    StrBufPtr dup(strbuf_dup(dest.get()));
    EXPECT_STREQ(dup->str, "ab");
    EXPECT_EQ(strbuf_dup(nullptr), nullptr);
    strbuf_move(dest.get(), b.get());
    EXPECT_STREQ(dest->str, "b");
    EXPECT_EQ(b->str, nullptr);
    EXPECT_EQ(b->len, 0u);
}

TEST(StrBuf, Strip) {
    struct Case { const char *in, *out; } cases[] = {
        {"  a  ", "a"}, {"   ", nullptr}, {"a", "a"}, {"\t x y\n", "x y"}};
    for (auto &c : cases) {
        StrBufPtr b(strbuf_init(c.in));
        strbuf_strip(b.get());
        if (c.out == nullptr) {
            EXPECT_EQ(b->str, nullptr);
            EXPECT_EQ(b->len, 0u);
        } else {
            EXPECT_STREQ(b->str, c.out) << c.in;
            EXPECT_EQ(b->len, strlen(c.out));
        }
    }
}

TEST(StrBuf, GetlineSkipsEmptyLinesAndKeepsCarriageReturn) {
    StrBufPtr b(strbuf_init("\n\nx\r\n"));
    size_t len = 0, pos = 0;
    char *line = strbuf_getline(b.get(), &len, &pos);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "x\r");
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(strbuf_getline(b.get(), &len, &pos), nullptr);

    StrBufPtr c(strbuf_init("abc\n\n\n"));
    pos = 0;
    EXPECT_STREQ(strbuf_getline(c.get(), &len, &pos), "abc");
    line = strbuf_getline(c.get(), &len, &pos);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(strbuf_getline(c.get(), &len, &pos), nullptr);
}

TEST(StrBuf, Fread) {
    harness::TempDir dir;
    harness::write_file(dir / "empty", "");
    harness::write_file(dir / "full", "line1\nline2");
    StrBufPtr b(strbuf_init("old"));
    EXPECT_EQ(strbuf_fread(b.get(), (dir / "empty").c_str()), 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(strbuf_fread(b.get(), (dir / "missing").c_str()), ENOENT);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(strbuf_fread(b.get(), (dir / "full").c_str()), 0);
    EXPECT_STREQ(b->str, "line1\nline2");
}

TEST(StrBufDeath, NullArgumentsAreFatal) {
    EXPECT_EXIT(strbuf_cat(nullptr, "x"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            StrBuf b{};
            strbuf_fread(&b, "");
        },
        testing::ExitedWithCode(1), "");
}

TEST(StringHelpers, DupCopyAndPrintf) {
    EXPECT_EQ(xstrdup(""), nullptr);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    char *s = xstrdup("hello");
    xstrcpy(s, "worldwide", 5);
    EXPECT_STREQ(s, "world");
    xstrcpy(s, nullptr, 0);
    EXPECT_STREQ(s, "world");
    xsprintf(s, "%s", "");
    EXPECT_STREQ(s, "world");
    xsprintf(s, "%d-%s", 3, "x");
    EXPECT_STREQ(s, "3-x");
    free(s);
    EXPECT_EQ(str_format("%s", ""), "");
    EXPECT_EQ(str_format("%d-%s", 3, "x"), "3-x");
    const std::string long_text(5000, 'y');
    EXPECT_EQ(str_format("<%s>", long_text.c_str()), "<" + long_text + ">");
    EXPECT_TRUE(str_is_number("0123"));
    for (const char *bad : {"", "-1", " 1", "1a"})
        EXPECT_FALSE(str_is_number(bad)) << bad;
    EXPECT_FALSE(str_is_number(nullptr));
    EXPECT_TRUE(zstr(nullptr));
    EXPECT_STREQ(cstr(nullptr), "");
}

TEST(StringHelpers, StripPathsAndBasename) {
    char a[] = "  a b  ";
    str_strip(a);
    EXPECT_STREQ(a, "a b");
    char blank[] = "   ";
    str_strip(blank);
    EXPECT_STREQ(blank, "");
    EXPECT_EQ(path_len("/var/lib//"), 8u);
    EXPECT_EQ(path_len("/"), 0u);
    EXPECT_EQ(path_len(nullptr), 0u);
    struct Case { const char *in, *out; } cases[] = {
        {"dir/file", "file"}, {"/a/b/", "b/"}, {"abc", "abc"}, {"/", "/"}};
    for (auto &c : cases)
        EXPECT_STREQ(get_basename(c.in), c.out) << c.in;
    EXPECT_EQ(get_basename(static_cast<const char *>(nullptr)), nullptr);
}

TEST(StringHelpers, Base64UrlForms) {
    char s[16] = "a+b/c==";
    base64_to_url(s);
    EXPECT_STREQ(s, "a-b_c");
    std::string u = "YQ";
    url_to_base64(u);
    EXPECT_EQ(u, "YQ==");
    char small[4] = "YQ";  // needs 5 bytes for "YQ==" and the terminator
    EXPECT_EQ(url_to_base64(small, sizeof(small)), -1);
    EXPECT_STREQ(small, "YQ");
    char big[8] = "a-b";
    EXPECT_EQ(url_to_base64(big, sizeof(big)), 0);
    EXPECT_STREQ(big, "a+b=");
}

TEST(StringHelpers, JsonUnescape) {
    struct Case {
        const char *in;
        bool ok;
        const char *out;
    };
    const Case cases[] = {
        {"plain", true, "plain"},
        {"a\\\"b\\/c", true, "a\"b/c"},
        {"\\b\\f\\n\\r\\t", true, "\b\f\n\r\t"},
        {"\\u00e9\\u20AC", true, "\xc3\xa9\xe2\x82\xac"},
        {"\\ud83d\\ude00", true, "\xf0\x9f\x98\x80"},
        {"\\u0000", false, nullptr},
        {"\\ud83d", false, nullptr},
        {"\\ud83dx", false, nullptr},
        {"\\ude00", false, nullptr},
        {"\\u12", false, nullptr},
        {"\\u12g4", false, nullptr},
        {"\\x", false, nullptr},
        {"end\\", false, nullptr},
    };
    for (const Case &c : cases) {
        std::string out = "stale";
        EXPECT_EQ(json_unescape(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(Utils, MinMaxReplaceMonthLength) {
    int calls = 0;
    auto next = [&] { return ++calls; };
    EXPECT_EQ(min(next(), 10), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(max(3L, 2), 3L);
    int x = 1, y = 2;
    replace(x, y);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 1);
    struct tm feb = {};
    feb.tm_year = 124;
    feb.tm_mon = 1;
    EXPECT_EQ(tm_get_mday_max(&feb), 29);
    struct tm dec = {};
    dec.tm_year = 123;
    dec.tm_mon = 11;
    EXPECT_EQ(tm_get_mday_max(&dec), 31);
}

}  // namespace
