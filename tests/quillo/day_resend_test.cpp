// The cover check of a day's re-send: which entries of a remote archive a new archive holds,
// from the two archives' manifests alone.
#include "day_resend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string sum_a(32, 'a'), sum_b(32, 'b'), sum_ab(32, 'c');
/* Records of a file whose content has digest sum_b, and one recorded before digests were kept. */
const FileState packed_state{10, 1000, 7, 2000, sum_b}, later_state{10, 1000, 7, 3000, sum_b};
const FileState undigested_state{10, 1000, 7, 2000, ""};
/* A record that does not identify its file: no inode and change time. */
const FileState weak_state{10, 1000, 0, 0, sum_b};

/* The new archive's content prefixes: "d/g.cdr" holds content `a` (digest sum_a, 5 bytes)
 * followed by more. */
std::string prefix_of(const std::string &name, long long length) {
    return name == "d/g.cdr" && length == 5 ? sum_a : "";
}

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

HeldEntry copied(const std::string &name, const std::string &digest, long long size = 5,
                 const std::string &carried_as = "") {
    return {name, digest, "", {}, size, carried_as};
}

HeldEntry recorded(const std::string &path, const FileState &st) { return {path, "", path, st, -1, ""}; }

void PrintTo(const CoverCase &c, std::ostream *os) { *os << c.name; }

class Cover : public ::testing::TestWithParam<CoverCase> {};

TEST_P(Cover, AnOldEntryIsHeldByTheSameContentOrByTheSameFileReadUnchanged) {
    const CoverCase &c = GetParam();
    const std::vector<HeldEntry> old = {c.old};
    const HeldEntry *missing = first_uncovered(old, c.packed, prefix_of);
    if (c.covered) {
        EXPECT_EQ(missing, nullptr);
        return;
    }
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->name, c.old.name);
}

const CoverCase cover_cases[] = {
    {"SameDigestUnderItsName", copied("d/m.cdr", sum_a), {entry("d/m.cdr", sum_a)}, true},
    {"SameDigestUnderAKeptName", copied("d/m.cdr", sum_a), {entry("d/kept-1/m.cdr", sum_a)}, true},
    {"SameDigestUnderAnotherName", copied("d/m.cdr", sum_a), {entry("d/n.cdr", sum_a)}, false},
    {"SameDigestUnderTheNameItIsCarriedUnder", copied("d/../m", sum_a, 5, "kept-1/m"),
     {entry("kept-1/m", sum_a)}, true},
    {"SameDigestUnderItsNameWhenCarriedElsewhere", copied("d/../m", sum_a, 5, "kept-1/m"),
     {entry("d/m", sum_a)}, false},
    {"OtherDigestUnderItsName", copied("d/m.cdr", sum_a), {entry("d/m.cdr", sum_b)}, false},
    {"GrownUnderItsName", copied("d/g.cdr", sum_a), {entry("d/g.cdr", sum_ab)}, true},
    {"GrownFromAnotherContent", copied("d/g.cdr", sum_b), {entry("d/g.cdr", sum_ab)}, false},
    {"GrownFromAContentOfAnotherLength", copied("d/g.cdr", sum_a, 4), {entry("d/g.cdr", sum_ab)}, false},
    {"GrownUnderAnotherName", copied("d/n.cdr", sum_a), {entry("d/g.cdr", sum_ab)}, false},
    {"NothingPacked", copied("d/m.cdr", sum_a), {}, false},
    {"RecordedFileReadUnchanged", recorded("/x/m.cdr", packed_state), {entry("d/m.cdr", sum_b, "/x/m.cdr")}, true},
    {"RecordedFileReadInAnotherState", recorded("/x/m.cdr", packed_state),
     {entry("d/m.cdr", sum_b, "/x/m.cdr", later_state)}, false},
    {"RecordedFileThatChangedWhileItWasRead", recorded("/x/m.cdr", packed_state),
     {entry("d/m.cdr", sum_b, "/x/m.cdr", packed_state, false)}, false},
    {"RecordedFileNotPacked", recorded("/x/m.cdr", packed_state), {entry("d/n.cdr", sum_b, "/x/n.cdr")}, false},
    // Size and modification time alone, which a rewrite can put back, show no content.
    {"RecordThatDoesNotIdentifyItsFile", recorded("/x/m.cdr", weak_state),
     {entry("d/m.cdr", sum_b, "/x/m.cdr", weak_state)}, false},
    // The file read in its recorded state, with other content (a rewrite that kept size and
    // time, read before its change time moved on): only the digest tells.
    {"RecordedFileReadUnchangedWithOtherContent", recorded("/x/m.cdr", packed_state),
     {entry("d/m.cdr", sum_a, "/x/m.cdr")}, false},
    {"RecordWithoutDigest", recorded("/x/m.cdr", undigested_state),
     {entry("d/m.cdr", sum_b, "/x/m.cdr", undigested_state)}, false},
    // A CDR day archive sent as it is: held by the digest of all its entries.
    {"RecordedDayArchiveReadUnchanged",
     recorded("/x/01.tar.gz", {10, 1000, 7, 2000, entries_digest({{"01/a.cdr", sum_a}, {"01/b.cdr", sum_b}})}),
     {entry("01/b.cdr", sum_b, "/x/01.tar.gz"), entry("01/a.cdr", sum_a, "/x/01.tar.gz")}, true},
    {"RecordedDayArchiveWithAnEntryChanged",
     recorded("/x/01.tar.gz", {10, 1000, 7, 2000, entries_digest({{"01/a.cdr", sum_a}, {"01/b.cdr", sum_b}})}),
     {entry("01/b.cdr", sum_a, "/x/01.tar.gz"), entry("01/a.cdr", sum_a, "/x/01.tar.gz")}, false},
    // A digest from a copy is never matched by a path and a state.
    {"DigestEntryAgainstSourceOnly", copied("d/m.cdr", sum_a), {entry("d/m.cdr", "", "d/m.cdr")}, false},
};

INSTANTIATE_TEST_SUITE_P(Entries, Cover, ::testing::ValuesIn(cover_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CoverOfMany, TheFirstEntryNotHeldIsNamed) {
    const std::vector<HeldEntry> old = {copied("d/a.cdr", sum_a), copied("d/b.cdr", sum_b)};
    const HeldEntry *missing = first_uncovered(old, {entry("d/a.cdr", sum_a)});
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->name, "d/b.cdr");
    EXPECT_EQ(first_uncovered(old, {entry("d/b.cdr", sum_b), entry("d/a.cdr", sum_a)}), nullptr);
    EXPECT_EQ(first_uncovered({}, {}), nullptr);
}

TEST(CoverOfMany, EachOfTwoNamesakesIsComparedWithItsOwnContent) {
    // An old archive holding a name twice: the new entry that extends the first one does not
    // hold the second.
    const std::vector<HeldEntry> old = {copied("d/g.cdr", sum_a), copied("d/g.cdr", sum_b)};
    const HeldEntry *missing = first_uncovered(old, {entry("d/g.cdr", sum_ab)}, prefix_of);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->digest, sum_b);
    EXPECT_EQ(first_uncovered(old, {entry("d/g.cdr", sum_ab), entry("d/kept-1/g.cdr", sum_b)}, prefix_of), nullptr);
    // The grown check asks for the old content's length under the names that may hold it.
    const auto wanted = grown_candidates(old, {entry("d/g.cdr", sum_ab), entry("d/n.cdr", sum_b)});
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted.begin()->first, "d/g.cdr");
    EXPECT_EQ(wanted.begin()->second.count(5), 1u);
}

} // namespace
