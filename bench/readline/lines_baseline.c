/* C baseline of bench/readline/lines.py: lines read from the terminal through GNU Readline's
   callback interface and select, the handler installed for every line and each new line added
   to the history, as the module's reader does.  After every <n> lines (argv[1]) it clears the
   history and prints DONE; it ends at end of input. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include <readline/history.h>
#include <readline/readline.h>

static char *line;
static int got;

static void handler(char *text) {
    line = text;
    got = 1;
    rl_callback_handler_remove();
}

int main(int argc, char **argv) {
    int per_round = argc > 1 ? atoi(argv[1]) : 2000;
    rl_readline_name = "bench";
    rl_initialize();
    rl_catch_signals = 0;
    printf("READY\n");
    fflush(stdout);
    for (;;) {
        for (int i = 0; i < per_round; ++i) {
            got = 0;
            rl_callback_handler_install("", handler);
            fd_set set;
            FD_ZERO(&set);
            while (!got) {
                FD_SET(fileno(rl_instream), &set);
                if (select(fileno(rl_instream) + 1, &set, NULL, NULL, NULL) > 0)
                    rl_callback_read_char();
            }
            if (!line)
                return 0;
            if (*line) {
                HIST_ENTRY *last = history_get(history_length);
                if (!last || strcmp(last->line, line) != 0)
                    add_history(line);
            }
            free(line);
        }
        clear_history();
        printf("DONE\n");
        fflush(stdout);
    }
}
