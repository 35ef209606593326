/* Reference for the idle measure: a loop that only sleeps 250 ms at a time,
 * as a supervision loop with fixed pauses between passes does at rest. */
#include <sys/select.h>

int main(void) {
    for (;;) {
        struct timeval pause = {0, 250000};
        select(0, 0, 0, 0, &pause);
    }
}
