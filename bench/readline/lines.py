"""Lines typed into a pseudo-terminal: 2,000 lines read by input() through readline in a child
of ours, against a C program reading the same bytes through the library's callback interface
and select; and 10^5 termios tcgetattr + tcsetattr pairs on a pty against the same C calls, the
fair floor reading the mode again before each set as tcsetattr must."""
import os
import select
import subprocess
import sys

import support

LINES = 2000
PAIRS = 100_000
HERE = os.path.dirname(os.path.abspath(__file__))
CHILD_ENV = {"TERM": "xterm-256color", "LC_ALL": "C.UTF-8", "INPUTRC": "/dev/null"}

READER = r"""
import sys
import readline
n = int(sys.argv[1])
print("READY", flush=True)
while True:
    try:
        for _ in range(n):
            input("")
    except EOFError:
        break
    readline.clear_history()
    print("DONE", flush=True)
"""

TERMIOS_C = r"""
#include <pty.h>
#include <stdio.h>
#include <termios.h>
/* Answers each request line "<n> <reads>" with "done" after n pairs of <reads> tcgetattr calls
 * and one tcsetattr. */
int main(void) {
    int master, slave;
    if (openpty(&master, &slave, NULL, NULL, NULL) < 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    long n;
    int reads;
    while (scanf("%ld %d", &n, &reads) == 2) {
        struct termios mode;
        for (long i = 0; i < n; i++) {
            for (int r = 0; r < reads; r++)
                if (tcgetattr(slave, &mode) < 0)
                    return 1;
            if (tcsetattr(slave, TCSANOW, &mode) < 0)
                return 1;
        }
        printf("done\n");
        fflush(stdout);
    }
    return 0;
}
"""


class TypedLines:
    """A reader on a pty of its own; each call types LINES lines and waits for its DONE, reading
    the echo as it comes so that neither side's terminal buffer fills."""

    def __init__(self, argv, env):
        self.pid, self.master = os.forkpty()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = bytearray()
        self._wait_for(b"READY", 0)
        self.data = b"".join(b"line %05d\n" % i for i in range(LINES))

    def _wait_for(self, marker, start, pending=b""):
        while True:
            if not pending and marker in self.output[start:]:
                return
            readable, writable, _ = select.select([self.master], [self.master] if pending else [],
                                                  [], 30)
            if not readable and not writable:
                sys.exit(f"benchmark reader stalled; output {bytes(self.output[-200:])!r}")
            if readable:
                chunk = os.read(self.master, 1 << 16)
                if not chunk:
                    sys.exit("benchmark reader ended")
                self.output += chunk
            if writable:
                pending = pending[os.write(self.master, pending[:1024]):]

    def __call__(self):
        start = len(self.output)
        self._wait_for(b"DONE", start, self.data)
        del self.output[:]

    def close(self):
        os.write(self.master, b"\x04")  # end of input on an empty line: the reader ends
        while os.waitpid(self.pid, os.WNOHANG) == (0, 0):
            try:
                os.read(self.master, 1 << 16)
            except OSError:
                pass
        os.close(self.master)


def lines_half():
    env = dict(os.environ, **CHILD_ENV)
    baseline = support.build_file(os.path.join(HERE, "lines_baseline.c"), libs=["-lreadline"])
    ours = TypedLines([sys.executable, "-c", READER, str(LINES)], env)
    base = TypedLines([baseline, str(LINES)], support.tool_env() | CHILD_ENV)
    try:
        support.report(f"input() lines from a pty, {LINES}", support.alternate(
            ours, base, rounds=21, min_time=0), 1.3)
    finally:
        ours.close()
        base.close()


def termios_half():
    import termios
    master, slave = os.openpty()
    path = support.build_c("termios_pairs_baseline", TERMIOS_C, libs=["-lutil"])
    proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=support.tool_env(), text=True, bufsize=1)
    if proc.stdout.readline().strip() != "ready":
        sys.exit("termios baseline did not start")

    def ours():
        get, set_, now = termios.tcgetattr, termios.tcsetattr, termios.TCSANOW
        for _ in range(PAIRS):
            set_(slave, now, get(slave))

    def base(reads):
        def run():
            proc.stdin.write(f"{PAIRS} {reads}\n")
            proc.stdin.flush()
            proc.stdout.readline()
        return run

    # tcsetattr must read the current mode before it sets one, so that the fields the list
    # leaves out keep their values: the fair floor reads it too.  The floor without that read
    # stays as a row for information.
    try:
        support.report("termios tcgetattr+tcsetattr 10^5 (pty)",
                       support.alternate(ours, base(1), rounds=11, min_time=0), None)
        support.report("termios tcgetattr+tcsetattr 10^5 (pty), floor reads twice",
                       support.alternate(ours, base(2), rounds=11, min_time=0), 2.0)
    finally:
        proc.stdin.close()
        proc.wait()
        os.close(master)
        os.close(slave)


if __name__ == "__main__":
    lines_half()
    termios_half()
