// The cover check of a day's re-send: which entries of a remote archive a new archive holds,
// from the two archives' manifests alone.
#include "day_resend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string sum_a(32, 'a'), sum_b(32, 'b');
const FileState packed_state{10, 1000, 7, 2000}, later_state{10, 1000, 7, 3000};

ArManifestEntry entry(const std::string &name, const std::string &digest, const std::string &source = "",
                      const FileState &st = packed_state, bool stated = true) {
    ArManifestEntry e;
    e.name = name;
    e.digest = digest;
    e.source = source;
    e.stated = stated;
    e.size = st.size;
    e.mtime = st.mtime;
    e.ino = st.ino;
    e.ctime = st.ctime;
    return e;
}

struct CoverCase {
    const char *name;
    HeldEntry old;
    ArManifest packed;
    bool covered;
};

void PrintTo(const CoverCase &c, std::ostream *os) { *os << c.name; }

class Cover : public ::testing::TestWithParam<CoverCase> {};

TEST_P(Cover, AnOldEntryIsHeldByTheSameContentOrByTheSameFileReadUnchanged) {
    const CoverCase &c = GetParam();
    const std::vector<HeldEntry> old = {c.old};
    const HeldEntry *missing = first_uncovered(old, c.packed);
    if (c.covered) {
        EXPECT_EQ(missing, nullptr);
        return;
    }
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->name, c.old.name);
}

const CoverCase cover_cases[] = {
    {"SameDigestUnderItsName", {"d/m.cdr", sum_a, "", {}}, {entry("d/m.cdr", sum_a)}, true},
    {"SameDigestUnderAKeptName", {"d/m.cdr", sum_a, "", {}}, {entry("d/kept-1/m.cdr", sum_a)}, true},
    {"OtherDigestUnderItsName", {"d/m.cdr", sum_a, "", {}}, {entry("d/m.cdr", sum_b)}, false},
    {"NothingPacked", {"d/m.cdr", sum_a, "", {}}, {}, false},
    {"RecordedFileReadUnchanged", {"/x/m.cdr", "", "/x/m.cdr", packed_state},
     {entry("d/m.cdr", sum_b, "/x/m.cdr")}, true},
    {"RecordedFileReadInAnotherState", {"/x/m.cdr", "", "/x/m.cdr", packed_state},
     {entry("d/m.cdr", sum_b, "/x/m.cdr", later_state)}, false},
    {"RecordedFileThatChangedWhileItWasRead", {"/x/m.cdr", "", "/x/m.cdr", packed_state},
     {entry("d/m.cdr", sum_b, "/x/m.cdr", packed_state, false)}, false},
    {"RecordedFileNotPacked", {"/x/m.cdr", "", "/x/m.cdr", packed_state},
     {entry("d/n.cdr", sum_b, "/x/n.cdr")}, false},
    // A digest from a copy is never matched by a path and a state.
    {"DigestEntryAgainstSourceOnly", {"d/m.cdr", sum_a, "", {}}, {entry("d/m.cdr", "", "d/m.cdr")}, false},
};

INSTANTIATE_TEST_SUITE_P(Entries, Cover, ::testing::ValuesIn(cover_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CoverOfMany, TheFirstEntryNotHeldIsNamed) {
    const std::vector<HeldEntry> old = {{"d/a.cdr", sum_a, "", {}}, {"d/b.cdr", sum_b, "", {}}};
    const HeldEntry *missing = first_uncovered(old, {entry("d/a.cdr", sum_a)});
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->name, "d/b.cdr");
    EXPECT_EQ(first_uncovered(old, {entry("d/b.cdr", sum_b), entry("d/a.cdr", sum_a)}), nullptr);
    EXPECT_EQ(first_uncovered({}, {}), nullptr);
}

} // namespace
