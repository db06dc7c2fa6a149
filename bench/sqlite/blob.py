"""Blob reads and writes in 64 KiB chunks over a 64 MiB blob, and serialize(), against C."""
import _sqlite3
from common import Baseline, build, compare

SIZE, CHUNK = 64 << 20, 64 << 10

BASELINE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sqlite3.h>
static double now(void) {
    struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec * 1e-9;
}
int main(int argc, char **argv) {
    int size = atoi(argv[1]), chunk = atoi(argv[2]);
    sqlite3 *db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "create table t(x)", 0, 0, 0);
    char sql[64];
    snprintf(sql, sizeof sql, "insert into t values (zeroblob(%d))", size);
    sqlite3_exec(db, sql, 0, 0, 0);
    sqlite3_blob *b;
    sqlite3_blob_open(db, "main", "t", "x", 1, 1, &b);
    char *buf = malloc(chunk);
    memset(buf, 'x', chunk);
    double t0 = now();
    for (int off = 0; off < size; off += chunk) {
        char *copy = malloc(chunk);   /* the bytes object a read returns */
        sqlite3_blob_read(b, copy, chunk, off);
        free(copy);
    }
    printf("read %f\n", now() - t0);
    t0 = now();
    for (int off = 0; off < size; off += chunk) sqlite3_blob_write(b, buf, chunk, off);
    printf("write %f\n", now() - t0);
    sqlite3_blob_close(b);
    t0 = now();
    sqlite3_int64 n;
    unsigned char *data = sqlite3_serialize(db, "main", &n, 0);
    char *copy = malloc(n);   /* the bytes object serialize() returns */
    memcpy(copy, data, n);
    sqlite3_free(data);
    double elapsed = now() - t0;
    fprintf(stderr, "%d\n", copy[n - 1]);   /* keeps the copy from being optimised away */
    free(copy);
    printf("serialize %f\n", elapsed);
    free(buf);
    sqlite3_close(db);
    return 0;
}
"""


def main():
    base = Baseline(build("blob_baseline", BASELINE), SIZE, CHUNK)
    con = _sqlite3.connect(":memory:")
    con.execute("create table t(x)")
    con.execute(f"insert into t values (zeroblob({SIZE}))")
    con.commit()
    blob = con.blobopen("t", "x", 1)

    def reads():
        while blob.read(CHUNK):
            pass
    compare("read(65536) over 64 MiB", reads, base, "read", 2, setup=lambda: blob.seek(0))
    blob.close()
    chunk = b"x" * CHUNK
    state = {}

    def fresh_blob():   # the baseline writes once over fresh zeros: so does every run here
        if "blob" in state:
            state["blob"].close()
        con.execute(f"update t set x = zeroblob({SIZE})")
        con.commit()
        state["blob"] = con.blobopen("t", "x", 1)

    def writes():
        blob = state["blob"]
        for _ in range(SIZE // CHUNK):
            blob.write(chunk)
    compare("write 64 KiB chunks", writes, base, "write", 1.3, setup=fresh_blob)
    state["blob"].close()
    compare("serialize()", con.serialize, base, "serialize", 1.5)


if __name__ == "__main__":
    main()
