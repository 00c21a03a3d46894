/*
 * A minute file replaced just before the program removes it: the switch's writer puts a new
 * version in place (a temporary file renamed over the minute) between the program's check of
 * the minute and its removal. The removal is caught where it reaches the system, so the same
 * race meets whatever way the program removes a file.
 */
#ifndef HALVESTA_TEST_REPLACED_BEFORE_REMOVAL_H
#define HALVESTA_TEST_REPLACED_BEFORE_REMOVAL_H

#include <functional>
#include <string>

namespace harness {

/* While the object lives, the first unlinkat or renameat2 of this process whose (source) name
 * is the base name `name` is preceded by the rename of a new file holding `content` over that
 * name in the same directory. One object at a time. */
class ReplacedBeforeRemoval {
public:
    ReplacedBeforeRemoval(const std::string &name, const std::string &content);
    ~ReplacedBeforeRemoval();
    ReplacedBeforeRemoval(const ReplacedBeforeRemoval &) = delete;
    ReplacedBeforeRemoval &operator=(const ReplacedBeforeRemoval &) = delete;
    /* Whether the new version was renamed into place. */
    bool replaced() const;
};

/* While the object lives, the first renameat2 of this process that moves the base name `name`
 * aside to a private name of the program's removal (".halvesta-removing.<n>") is followed by
 * `record` appended to the file under that private name: the switch's writer appends a late
 * record to the minute it holds open, just before the program checks what it moved aside.
 * Shares its interposition with ReplacedBeforeRemoval: one of the two objects at a time. */
class AppendedBeforeRemoval {
public:
    AppendedBeforeRemoval(const std::string &name, const std::string &record);
    ~AppendedBeforeRemoval();
    AppendedBeforeRemoval(const AppendedBeforeRemoval &) = delete;
    AppendedBeforeRemoval &operator=(const AppendedBeforeRemoval &) = delete;
    /* Whether the record was appended. */
    bool appended() const;
};

/* While the object lives, each unlinkat of this process that removes a file under a private
 * name of the program's removal (".halvesta-removing.<n>") is followed by `step`, on the
 * thread that removed it: the point just after a removal, where the program has not yet
 * recorded anything of it. Independent of the two objects above; one object at a time. */
class AfterRemoval {
public:
    explicit AfterRemoval(std::function<void()> step);
    ~AfterRemoval();
    AfterRemoval(const AfterRemoval &) = delete;
    AfterRemoval &operator=(const AfterRemoval &) = delete;
};

} // namespace harness

#endif
