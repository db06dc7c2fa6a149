/* C baseline of bench/curses/panel.py: the same panel and input-queue calls, on the
   benchmark's terminal.  Reads "<op> <n>" lines on stdin, runs n rounds of op, answers "done". */
#include <curses.h>
#include <panel.h>
#include <stdio.h>

int main(void) {
    FILE *tty = fopen("/dev/tty", "r+");
    if (!tty || !newterm(NULL, tty, tty))
        return 1;
    PANEL *panels[10];
    for (int i = 0; i < 10; i++) {
        WINDOW *w = newwin(10, 40, i * 2, i * 5);
        wbkgd(w, 'a' + i);
        panels[i] = new_panel(w);
    }
    volatile int sink = 0;
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        char op;
        long n;
        if (sscanf(line, "%c %ld", &op, &n) != 2)
            break;
        for (long i = 0; i < n; i++) {
            if (op == 'p') {
                top_panel(panels[i % 10]);
                update_panels();
            } else {
                ungetch(97);
                sink ^= getch();
            }
        }
        printf("done\n");
        fflush(stdout);
    }
    endwin();
    return 0;
}
