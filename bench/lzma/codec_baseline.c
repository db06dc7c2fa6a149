/* The C side of bench/lzma/codec.py: liblzma called directly on data held in memory, output
 * into a buffer grown by doubling.  Usage: lzma_codec_baseline DATA STREAM PRESET; then each
 * line on standard input names one operation (compress, decompress, steps) and is answered
 * with the seconds it took. */
#include "compression_baseline.h"
#include <lzma.h>

/* Runs the stream over `in` with `action`, each call given at most `step` bytes of output
 * space (0: all that is free), into a buffer that doubles from 32 KiB.  Returns its size. */
static size_t drive(lzma_stream *s, const unsigned char *in, size_t len, lzma_action action,
                    size_t step) {
    size_t cap = 32768, used = 0;
    unsigned char *out = malloc(cap);
    s->next_in = in;
    s->avail_in = len;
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
        s->avail_out = room;
        lzma_ret rc = lzma_code(s, action);
        used += room - s->avail_out;
        if (rc == LZMA_STREAM_END)
            break;
        if (rc != LZMA_OK)
            exit(4);
        if (action == LZMA_RUN && s->avail_in == 0)
            break;
    }
    free(out);
    return used;
}

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    size_t dlen, slen;
    unsigned char *data = load(argv[1], &dlen), *stream = load(argv[2], &slen);
    uint32_t preset = (uint32_t)strtoul(argv[3], NULL, 0);
    char op[64];
    while (fgets(op, sizeof op, stdin)) {
        lzma_stream s = LZMA_STREAM_INIT;
        double t0 = now();
        if (!strcmp(op, "compress\n")) {
            if (lzma_easy_encoder(&s, preset, LZMA_CHECK_CRC64) != LZMA_OK)
                return 4;
            drive(&s, data, dlen, LZMA_RUN, 0);
            drive(&s, NULL, 0, LZMA_FINISH, 0);
        } else {
            if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK)
                return 4;
            if (drive(&s, stream, slen, LZMA_RUN, strcmp(op, "steps\n") ? 0 : 65536) != dlen)
                return 5;
        }
        lzma_end(&s);
        printf("%.9f\n", now() - t0);
        fflush(stdout);
    }
    return 0;
}
