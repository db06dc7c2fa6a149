/* The C side of bench/bz2/codec.py: libbz2 called directly on data held in memory, output
 * into a buffer grown by doubling.  Usage: bz2_codec_baseline DATA STREAM LEVEL; then each
 * line on standard input names one operation (compress, decompress, steps) and is answered
 * with the seconds it took. */
#include "compression_baseline.h"
#include <bzlib.h>

/* Compresses (action BZ_RUN then BZ_FINISH) or decompresses (action -1) `in`, each call given
 * at most `step` bytes of output space (0: all that is free), into a buffer that doubles from
 * 32 KiB.  Returns its size. */
static size_t drive(bz_stream *s, char *in, size_t len, int action, size_t step) {
    size_t cap = 32768, used = 0;
    char *out = malloc(cap);
    s->next_in = in;
    s->avail_in = (unsigned)len;
    for (;;) {
        if (used == cap) {
            cap *= 2;
            out = realloc(out, cap);
            if (!out)
                exit(3);
        }
        size_t room = cap - used;
        if (step && room > step)
            room = step;
        s->next_out = out + used;
        s->avail_out = (unsigned)room;
        int rc = action < 0 ? BZ2_bzDecompress(s) : BZ2_bzCompress(s, action);
        used += room - s->avail_out;
        if (rc == BZ_STREAM_END)
            break;
        if (rc < 0)
            exit(4);
        if (action == BZ_RUN && s->avail_in == 0)
            break;
    }
    free(out);
    return used;
}

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    size_t dlen, slen;
    char *data = load(argv[1], &dlen), *stream = load(argv[2], &slen);
    int level = atoi(argv[3]);
    char op[64];
    while (fgets(op, sizeof op, stdin)) {
        bz_stream s;
        memset(&s, 0, sizeof s);
        double t0 = now();
        if (!strcmp(op, "compress\n")) {
            if (BZ2_bzCompressInit(&s, level, 0, 0) != BZ_OK)
                return 4;
            drive(&s, data, dlen, BZ_RUN, 0);
            drive(&s, NULL, 0, BZ_FINISH, 0);
            BZ2_bzCompressEnd(&s);
        } else {
            if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
                return 4;
            if (drive(&s, stream, slen, -1, strcmp(op, "steps\n") ? 0 : 65536) != dlen)
                return 5;
            BZ2_bzDecompressEnd(&s);
        }
        printf("%.9f\n", now() - t0);
        fflush(stdout);
    }
    return 0;
}
