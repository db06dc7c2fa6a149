"""Shared by the curses benchmarks: the run in a pseudo-terminal of its own, and the C baseline
that works on the same terminal and answers batches of calls over a pipe."""
import fcntl
import os
import select
import struct
import subprocess
import sys
import tempfile

import support

ROWS, COLS = 30, 100
TIOCSWINSZ = 0x5414


def in_pty(script):
    """Re-runs `script` with --child on a new rows x cols pty; prints what the child reported."""
    with tempfile.NamedTemporaryFile("r", prefix="curses-bench-") as out:
        env = dict(os.environ, TERM="xterm-256color", LC_ALL="C.UTF-8", BENCH_OUT=out.name)
        pid, master = os.forkpty()
        if pid == 0:
            try:
                fcntl.ioctl(0, TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
                argv = support.script_argv(script, "--child")
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        try:
            while True:  # the screen output goes nowhere, as fast as it comes
                select.select([master], [], [])
                try:
                    if not os.read(master, 1 << 16):
                        break
                except OSError:
                    break
        finally:
            os.close(master)
            _, status = os.waitpid(pid, 0)
        sys.stdout.write(out.read())
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"benchmark child failed with status {status}")


def report_to_parent():
    """In the child: the report lines go to the parent's file, not to the screen."""
    sys.stdout = open(os.environ["BENCH_OUT"], "w", buffering=1)


class Baseline:
    """The C program: on the same terminal (/dev/tty), one batch per request line `<op> <n>`."""

    def __init__(self, name, libs=("-lncursesw", "-ltinfo")):
        path = support.build_file(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                               name + ".c"), libs=list(libs))
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=support.tool_env(), text=True, bufsize=1)
        if self.proc.stdout.readline().strip() != "ready":
            sys.exit("baseline did not start")

    def batch(self, op, n):
        def run():
            self.proc.stdin.write(f"{op} {n}\n")
            self.proc.stdin.flush()
            self.proc.stdout.readline()
        return run

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
