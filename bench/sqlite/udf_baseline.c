/* C baseline of bench/sqlite/udf.py: the same queries with an identity function in C. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Compares the cost of calling a C function registered with SQLite against the built-in abs, each
   summed over the same in-memory table. Filling the table is not timed; query times prepare, steps
   and finalize together. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static void identity(sqlite3_context *c, int argc, sqlite3_value **argv) {
    (void)argc;
    /* Copies the argument into the result, keeping its type. */
    sqlite3_result_value(c, argv[0]);
}

static double query(sqlite3 *db, const char *sql) {
    sqlite3_stmt *st;
    double t0 = now();
    sqlite3_prepare_v2(db, sql, -1, &st, NULL);
    /* Rows are stepped over unread, as only the time matters. */
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    return now() - t0;
}

int main(int argc, char **argv) {
    int rows = atoi(argv[1]);
    sqlite3 *db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "create table t(a integer)", 0, 0, 0);
    sqlite3_exec(db, "begin", 0, 0, 0);
    sqlite3_stmt *st;
    sqlite3_prepare_v2(db, "insert into t values (?)", -1, &st, NULL);
    for (int i = 0; i < rows; i++) {
        /* Centres the values on zero: 10 rows give -5 to 4, so abs meets negative numbers too. */
        sqlite3_bind_int64(st, 1, i - rows / 2);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", 0, 0, 0);
    sqlite3_create_function(db, "f", 1, SQLITE_UTF8, NULL, identity, NULL, NULL);
    printf("udf %f\n", query(db, "select sum(f(a)) from t"));
    printf("builtin %f\n", query(db, "select sum(abs(a)) from t"));
    sqlite3_close(db);
    return 0;
}
