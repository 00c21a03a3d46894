// Stands in for a running softswitch: tests copy this program to a file named zorv_softswitch
// and run it; it only waits until it is killed.
#include <unistd.h>

int main() {
    for (;;)
        pause();
}
