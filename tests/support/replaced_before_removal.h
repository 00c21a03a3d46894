/*
 * A minute file replaced just before the program removes it: the switch's writer puts a new
 * version in place (a temporary file renamed over the minute) between the program's check of
 * the minute and its removal. The removal is caught where it reaches the system, so the same
 * race meets whatever way the program removes a file.
 */
#ifndef HALVESTA_TEST_REPLACED_BEFORE_REMOVAL_H
#define HALVESTA_TEST_REPLACED_BEFORE_REMOVAL_H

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

} // namespace harness

#endif
