/* The C side of bench/dbm/ops.py: stores N prebuilt pairs into a new database, then fetches
 * them all, through libgdbm (built with -DWITH_GDBM) or Berkeley DB's ndbm interface (without:
 * the two headers both define datum); prints "store S" and "fetch S".
 *     dbm_ops_baseline PATH N */
#ifdef WITH_GDBM
#include <gdbm.h>
#else
#define DB_DBM_HSEARCH 1
#include <db.h>
#endif
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const char *path = argv[1];
    int n = atoi(argv[2]);
    char(*keys)[16] = malloc((size_t)n * 16), (*values)[40] = malloc((size_t)n * 40);
    for (int i = 0; i < n; i++) { /* the same pairs as the Python side builds */
        snprintf(keys[i], 16, "key%07d", i % 10000000);
        snprintf(values[i], 40, "value-%07d-%023d", i % 10000000, i % 10000000);
    }
    long found = 0;
    double t0, store, fetch;
#ifdef WITH_GDBM
    {
        GDBM_FILE db = gdbm_open(path, 0, GDBM_NEWDB, 0644, NULL);
        if (!db)
            return 1;
        t0 = now();
        for (int i = 0; i < n; i++) {
            datum k = {keys[i], 10}, v = {values[i], 37};
            if (gdbm_store(db, k, v, GDBM_REPLACE) != 0)
                return 1;
        }
        store = now() - t0;
        t0 = now();
        for (int i = 0; i < n; i++) {
            datum k = {keys[i], 10};
            datum v = gdbm_fetch(db, k);
            found += v.dsize;
            free(v.dptr);
        }
        fetch = now() - t0;
        gdbm_close(db);
    }
#else
    {
        DBM *db = dbm_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (!db)
            return 1;
        t0 = now();
        for (int i = 0; i < n; i++) {
            datum k = {keys[i], 10}, v = {values[i], 37};
            if (dbm_store(db, k, v, DBM_REPLACE) != 0)
                return 1;
        }
        store = now() - t0;
        t0 = now();
        for (int i = 0; i < n; i++) {
            datum k = {keys[i], 10};
            found += dbm_fetch(db, k).dsize;
        }
        fetch = now() - t0;
        dbm_close(db);
    }
#endif
    if (found != 37L * n)
        return 1;
    printf("store %.6f\nfetch %.6f\n", store, fetch);
    return 0;
}
