/* iconvprobe: glibc iconv(3) as the oracle of the codec tests and benchmarks.
 *
 *   iconvprobe FROM TO                  each stdin line is hex; converts it alone (fresh state,
 *                                       final flush) and prints the output as hex, or ERR
 *   iconvprobe --rate FROM TO FILE [PIECE]
 *                                       prints the seconds one conversion of FILE takes, fed in
 *                                       PIECE-byte calls (default: the whole file at once)
 */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int hexval(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Converts in[0..len) alone; returns the output length or -1. */
static long convert_one(iconv_t cd, const unsigned char *in, size_t len, unsigned char *out,
                        size_t room) {
    char *ip = (char *)in, *op = (char *)out;
    size_t il = len, ol = room;
    iconv(cd, NULL, NULL, NULL, NULL);
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1)
        return -1;
    if (iconv(cd, NULL, NULL, &op, &ol) == (size_t)-1)
        return -1;
    return (long)(room - ol);
}

static int probe_lines(const char *from, const char *to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        perror("iconv_open");
        return 2;
    }
    size_t cap = 1 << 16;
    char *line = malloc(cap);
    unsigned char *in = malloc(cap), *out = malloc(cap * 8);
    if (!line || !in || !out)
        return 2;
    while (fgets(line, (int)cap, stdin)) {
        size_t n = 0;
        for (char *p = line; hexval(p[0]) >= 0 && hexval(p[1]) >= 0; p += 2)
            in[n++] = (unsigned char)(hexval(p[0]) << 4 | hexval(p[1]));
        long got = convert_one(cd, in, n, out, cap * 8);
        if (got < 0) {
            fputs("ERR\n", stdout);
            continue;
        }
        for (long i = 0; i < got; i++)
            printf("%02x", out[i]);
        putchar('\n');
    }
    iconv_close(cd);
    return 0;
}

static int rate(const char *from, const char *to, const char *path, size_t piece) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return 2;
    }
    fseek(f, 0, SEEK_END);
    size_t len = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    char *in = malloc(len ? len : 1);
    size_t room = len * 4 + 64;
    char *out = malloc(room);
    if (!in || !out || fread(in, 1, len, f) != len)
        return 2;
    fclose(f);
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        perror("iconv_open");
        return 2;
    }
    if (!piece)
        piece = len;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    char *ip = in, *op = out;
    size_t left = len, ol = room;
    while (left) {
        /* A piece may end inside a character: its tail stays for the next call. */
        size_t take = left < piece ? left : piece;
        size_t il = take;
        char *start = ip;
        if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 && errno != EINVAL) {
            perror("iconv");
            return 2;
        }
        size_t used = (size_t)(ip - start);
        if (used == 0 && take == left) {
            fputs("iconv: incomplete input at the end\n", stderr);
            return 2;
        }
        left -= used;
        if (used == 0)
            piece *= 2;
    }
    iconv(cd, NULL, NULL, &op, &ol);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.9f %zu\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, room - ol);
    iconv_close(cd);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "--rate") == 0)
        return rate(argv[2], argv[3], argv[4], argc > 5 ? (size_t)atol(argv[5]) : 0);
    if (argc == 3)
        return probe_lines(argv[1], argv[2]);
    fputs("usage: iconvprobe FROM TO < hexlines | iconvprobe --rate FROM TO FILE [PIECE]\n",
          stderr);
    return 2;
}
