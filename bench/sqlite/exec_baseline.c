/* C baseline of bench/sqlite/exec.py: the same work through libsqlite3 directly. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Times a bulk insert, a full scan and indexed look-ups on one in-memory table, and prints the
   seconds of each to stdout. One statement variable serves all three phases, finalized before the
   next prepare. What the reads return is added to sum, which goes to stderr so that the reads have
   a use and stdout holds timings only. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    int rows = atoi(argv[1]), lookups = atoi(argv[2]);
    sqlite3 *db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "create table t(a integer, b text, c real)", 0, 0, 0);
    sqlite3_stmt *st;
    /* 20 digits and the terminating null. */
    char text[21];
    double t0 = now();
    /* One transaction spans all inserts; otherwise each would commit by itself. */
    sqlite3_exec(db, "begin", 0, 0, 0);
    sqlite3_prepare_v2(db, "insert into t values (?, ?, ?)", -1, &st, NULL);
    for (int i = 0; i < rows; i++) {
        snprintf(text, sizeof text, "%020d", i);
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_text(st, 2, text, 20, SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 3, i * 0.5);
        sqlite3_step(st);
        /* A stepped statement must be reset before it can be bound again. */
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", 0, 0, 0);
    printf("insert %f\n", now() - t0);

    t0 = now();
    sqlite3_prepare_v2(db, "select a, b, c from t", -1, &st, NULL);
    long long sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        sum += sqlite3_column_int64(st, 0);
        sum += sqlite3_column_bytes(st, 1) + (sqlite3_column_text(st, 1) != NULL);
        sum += (long long)sqlite3_column_double(st, 2);
    }
    sqlite3_finalize(st);
    printf("fetch %f\n", now() - t0);

    /* Built before the clock restarts, so no phase includes its cost. */
    sqlite3_exec(db, "create index ta on t(a)", 0, 0, 0);
    t0 = now();
    sqlite3_prepare_v2(db, "select b from t where a = ?", -1, &st, NULL);
    for (int i = 0; i < lookups; i++) {
        /* Wraps the key into the table: with 1000 rows, look-up 1500 asks for 500. */
        sqlite3_bind_int64(st, 1, i % rows);
        if (sqlite3_step(st) == SQLITE_ROW)
            sum += sqlite3_column_bytes(st, 0);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    printf("lookup %f\n", now() - t0);
    fprintf(stderr, "%lld\n", sum);
    sqlite3_close(db);
    return 0;
}
