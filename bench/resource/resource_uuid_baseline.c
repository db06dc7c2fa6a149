/* C baseline of bench/resource/resource_uuid.py: the same calls straight into the C library and
 * libuuid.
 * Usage: resource_uuid_baseline N; prints "<name> <seconds per call>" for each loop. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <uuid/uuid.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    long n = argc > 1 ? atol(argv[1]) : 100000;
    volatile long sink = 0;
    struct rlimit rl;
    struct rusage ru;
    uuid_t out;

    double t0 = now();
    for (long i = 0; i < n; i++) {
        getrlimit(RLIMIT_NOFILE, &rl);
        sink += (long)rl.rlim_cur;
    }
    printf("getrlimit %.9g\n", (now() - t0) / n);

    t0 = now();
    for (long i = 0; i < n; i++) {
        getrusage(RUSAGE_SELF, &ru);
        sink += ru.ru_minflt;
    }
    printf("getrusage %.9g\n", (now() - t0) / n);

    t0 = now();
    for (long i = 0; i < n; i++)
        sink += uuid_generate_time_safe(out) + out[0];
    printf("generate_time_safe %.9g\n", (now() - t0) / n);
    return 0;
}
