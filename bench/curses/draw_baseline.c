/* C baseline of bench/curses/draw.py: the same ncurses calls, on the benchmark's terminal.
   Reads "<op> <n>" lines on stdin, runs n calls of op, answers "done". */
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    FILE *tty = fopen("/dev/tty", "r+");
    if (!tty || !newterm(NULL, tty, tty))
        return 1;
    WINDOW *w = newwin(20, 70, 0, 0);
    volatile int y = 5, x = 10;
    volatile char sink = 0;
    char text[61];
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        char op;
        long n;
        if (sscanf(line, "%c %ld", &op, &n) != 2)
            break;
        for (long i = 0; i < n; i++) {
            if (op == 'a') { /* addstr(y, x, str, attr) */
                attr_t saved;
                short pair;
                wattr_get(w, &saved, &pair, NULL);
                wattrset(w, A_BOLD);
                wmove(w, y, x);
                waddnwstr(w, L"hello", -1);
                wattrset(w, saved);
            } else if (op == 'c') {
                mvwaddch(w, y, x, 'x' | A_BOLD);
            } else {
                mvwinnstr(w, y, 0, text, 60);
                sink ^= text[0];
            }
        }
        printf("done\n");
        fflush(stdout);
    }
    endwin();
    return 0;
}
