/* C baseline of bench/curses/calls.py: the same ncurses calls, on the benchmark's terminal.
   Reads "<op> <n>" lines on stdin, runs n calls of op, answers "done". */
#include <curses.h>
#include <stdio.h>
#include <stdlib.h>
#include <term.h>

int main(void) {
    FILE *tty = fopen("/dev/tty", "r+");
    if (!tty || !newterm(NULL, tty, tty))
        return 1;
    WINDOW *w = newwin(30, 100, 0, 0);
    char *cup = tigetstr("cup");
    volatile int y = 5, x = 10;
    volatile char sink = 0;
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        char op;
        long n;
        if (sscanf(line, "%c %ld", &op, &n) != 2)
            break;
        for (long i = 0; i < n; i++) {
            if (op == 't') {
                wtouchln(w, 0, getmaxy(w), 1);
                wnoutrefresh(w);
            } else {
                sink ^= tiparm(cup, y, x, 0, 0, 0, 0, 0, 0,
                               0)[0]; /* all nine, as the module passes them */
            }
        }
        printf("done\n");
        fflush(stdout);
    }
    endwin();
    return 0;
}
