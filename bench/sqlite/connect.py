"""connect()+close() and preparing through con(sql), against the C library calls."""
import _sqlite3
from common import Baseline, build, compare

BASELINE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <sqlite3.h>
static double now(void) {
    struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec * 1e-9;
}
int main(int argc, char **argv) {
    int n_open = atoi(argv[1]), n_prep = atoi(argv[2]);
    double t0 = now();
    for (int i = 0; i < n_open; i++) {
        sqlite3 *db;
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_close_v2(db);
    }
    printf("open %f\n", now() - t0);
    sqlite3 *db;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL);
    sqlite3_exec(db, "create table t(a, b, c)", 0, 0, 0);
    t0 = now();
    for (int i = 0; i < n_prep; i++) {
        sqlite3_stmt *st;
        sqlite3_prepare_v2(db, "select a, b, c from t where a = ?", -1, &st, NULL);
        sqlite3_finalize(st);
    }
    printf("prepare %f\n", now() - t0);
    return 0;
}
"""

N_OPEN, N_PREP = 10_000, 100_000


def main():
    base = Baseline(build("connect_baseline", BASELINE), N_OPEN, N_PREP)

    def opens():
        for _ in range(N_OPEN):
            _sqlite3.connect(":memory:").close()
    compare("connect+close x10^4", opens, base, "open", 1.5)
    con = _sqlite3.connect(":memory:")
    con.execute("create table t(a, b, c)")
    sql = "select a, b, c from t where a = ?"

    def prepares():
        for _ in range(N_PREP):
            con(sql)
    compare("con(sql) x10^5", prepares, base, "prepare", 1.3)


if __name__ == "__main__":
    main()
