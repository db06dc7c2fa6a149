/* glibc localtime_r under the TZ of the environment, over instants read from standard input.
   After the instants (a count, then one time_t a line), each line "P" runs P passes over them
   and answers the nanoseconds per call. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(void) {
    size_t n;
    if (scanf("%zu", &n) != 1)
        return 1;
    time_t *instants = malloc(n * sizeof *instants);
    if (!instants)
        return 1;
    for (size_t i = 0; i < n; i++) {
        long long t;
        if (scanf("%lld", &t) != 1)
            return 1;
        instants[i] = (time_t)t;
    }
    tzset();
    long passes;
    volatile long sink = 0;
    while (scanf("%ld", &passes) == 1) {
        struct timespec a, b;
        struct tm tm;
        clock_gettime(CLOCK_MONOTONIC, &a);
        for (long p = 0; p < passes; p++)
            for (size_t i = 0; i < n; i++) {
                localtime_r(&instants[i], &tm);
                sink += tm.tm_gmtoff;
            }
        clock_gettime(CLOCK_MONOTONIC, &b);
        double ns = (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
        printf("%.3f\n", ns / ((double)passes * (double)n));
        fflush(stdout);
    }
    return 0;
}
