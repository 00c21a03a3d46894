// Prints get_workdir(argv[1]) (or of NULL without an argument), or "NULL"; exit status 0 when
// a directory came back, 1 otherwise. Run from odd places to see how the lookup behaves.
#include <stdio.h>
#include <stdlib.h>

#include "fs.h"
#include "log.h"

int main(int argc, char **argv) {
    log_init(INFO);
    char *dir = get_workdir(argc > 1 ? argv[1] : nullptr);
    printf("%s\n", dir != nullptr ? dir : "NULL");
    int rc = dir != nullptr ? 0 : 1;
    free(dir);
    return rc;
}
