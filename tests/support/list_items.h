/*
 * Lists of heap strings, as the storage listings return them: an owning holder and a copy of
 * the items for comparisons.
 */
#ifndef HALVESTA_TEST_LIST_ITEMS_H
#define HALVESTA_TEST_LIST_ITEMS_H

#include <memory>
#include <string>
#include <vector>

#include "list.h"

namespace harness {

/* The items of a list of C strings, oldest first. */
inline std::vector<std::string> list_strings(List *l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list_len(l); i++)
        out.emplace_back(static_cast<const char *>(list_get(l, static_cast<long>(i))));
    return out;
}

} // namespace harness

#endif
