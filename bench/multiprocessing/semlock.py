"""Uncontended SemLock acquire()/release() pairs against threading.Lock pairs, with a C loop of
sem_trywait()/sem_post() printed as the floor."""
import os
import subprocess
import threading

import _multiprocessing
import support

FLOOR = r"""
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>
int main(void) {
    sem_t *s = sem_open("/ext-bench-floor", O_CREAT | O_EXCL, 0600, 1);
    if (s == SEM_FAILED) return 1;
    sem_unlink("/ext-bench-floor");
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < 1000000; i++) { sem_trywait(s); sem_post(s); }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.1f\n", ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e6);
    return 0;
}
"""


def pairs(lock, n=1000):
    acquire, release = lock.acquire, lock.release

    def run():
        for _ in range(n):
            acquire()
            release()
    return run


def main():
    sem = _multiprocessing.SemLock(1, 1, 1, f"/ext-bench-{os.getpid()}", True)
    ratio = support.alternate(pairs(sem), pairs(threading.Lock()), rounds=21, min_time=0.05)
    floor = subprocess.run([support.build_c("semlock_floor", FLOOR, ["-pthread"])],
                           capture_output=True, text=True, check=True, env=support.tool_env())
    support.report("SemLock acquire/release vs threading.Lock", ratio, 1.3,
                   detail=f"C sem_trywait/sem_post floor {floor.stdout.strip()} ns per pair")


if __name__ == "__main__":
    main()
