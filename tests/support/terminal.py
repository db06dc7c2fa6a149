"""Running a script of the isolated interpreter in a real terminal: a tmux server on a private
socket (screen captures, typed keys, cursor and mode queries) or a pseudo-terminal of our own
(`run_in_pty`, through os.forkpty; `pty` and `tty` would import termios).

The script runs with `report(name, value)`, `attempt(name, f)` and `checkpoint(name)` in
scope.  Reports go to a results file as JSON lines (values that JSON cannot hold are sent as
their repr).  A checkpoint reports itself and waits until the parent calls `resume(name)`, so
the parent can look at the screen or type keys at a known moment.  An exception in the script is reported under "error"
with its traceback, and the script then exits."""
import fcntl
import json
import os
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

CHILD_ENV = {"TERM": "xterm-256color", "LC_ALL": "C.UTF-8"}

# The start of a child script that runs curses without a terminal that answers: the screen is an
# xterm written to /dev/null, and sys.stdout stays the parent's pipe (allocation-failure walks).
NULL_SCREEN = """
import os
sys.stdout = open(os.dup(1), "w", buffering=1)   # the walk's report; the screen goes nowhere
_null = os.open(os.devnull, os.O_RDWR)
os.dup2(_null, 0)
os.dup2(_null, 1)
os.environ["TERM"] = "xterm-256color"
"""
TIOCSWINSZ = 0x5414

_PRELUDE = r'''
import json as _json, os as _os, sys as _sys, time as _time, traceback as _traceback
_RESULTS = _os.environ["TERMINAL_RESULTS"]

def report(name, value=None):
    try:
        line = _json.dumps({"name": name, "value": value})
    except (TypeError, ValueError):
        line = _json.dumps({"name": name, "value": repr(value)})
    with open(_RESULTS, "a") as f:
        f.write(line + "\n")

def attempt(label, f):
    """Reports ["ok", f()] (bytes as their repr), or [exception type name, message]."""
    try:
        value = f()
    except Exception as e:
        report(label, [type(e).__name__, str(e)])
    else:
        report(label, ["ok", repr(value) if isinstance(value, bytes) else value])

def checkpoint(name, timeout=60):
    report("checkpoint", name)
    flag = _RESULTS + ".go." + name
    deadline = _time.monotonic() + timeout
    while not _os.path.exists(flag):
        if _time.monotonic() > deadline:
            raise TimeoutError("checkpoint %s never resumed" % name)
        _time.sleep(0.01)

def _run(_source):
    try:
        exec(compile(_source, "<terminal script>", "exec"), {"report": report,
             "checkpoint": checkpoint, "attempt": attempt, "__name__": "__main__"})
    except BaseException:
        report("error", _traceback.format_exc())
    finally:
        report("done", True)

_run(SCRIPT)
'''


def _write_script(directory, script):
    path = os.path.join(directory, "script.py")
    with open(path, "w") as f:
        f.write(_PRELUDE.replace("SCRIPT", repr(script)))
    return path


class Results:
    """The reports of one run, read from its results file."""

    def __init__(self, path):
        self.path = path

    def entries(self):
        try:
            with open(self.path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def values(self):
        """name -> value of the last report of each name."""
        return {e["name"]: e["value"] for e in self.entries()}

    def has(self, name, value=None):
        return any(e["name"] == name and (value is None or e["value"] == value)
                   for e in self.entries())

    def wait(self, name, value=None, timeout=60):
        deadline = time.monotonic() + timeout
        while not self.has(name, value):
            if self.has("error"):
                raise AssertionError("terminal script failed:\n" + self.values()["error"])
            if self.has("done") and name != "done":
                raise AssertionError(f"terminal script ended before {name} {value or ''}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {name} {value or ''}: "
                                     f"{self.entries()}")
            time.sleep(0.02)


class Tmux:
    """One tmux server on a private socket running `script` in a width x height pane.  With
    `shell`, the pane runs that shell command, in which `{python}` stands for the script's
    command line and `{dir}` for a private directory."""

    _serial = 0

    def __init__(self, script, width=100, height=30, env=None, shell=None):
        Tmux._serial += 1
        self.socket = f"ext-test-{os.getpid()}-{Tmux._serial}"
        self._tmp = tempfile.TemporaryDirectory(prefix="ext-tmux-")
        self.dir = self._tmp.name
        self.results = Results(os.path.join(self.dir, "results"))
        child_env = dict(CHILD_ENV)
        if os.environ.get("LD_PRELOAD"):
            child_env["LD_PRELOAD"] = os.environ["LD_PRELOAD"]
        child_env.update(env or {})
        child_env["TERMINAL_RESULTS"] = self.results.path
        assigns = " ".join(f"{k}={shlex.quote(v)}" for k, v in child_env.items())
        python = f"env {assigns} {shlex.quote(sys.executable)} " + shlex.quote(
            _write_script(self.dir, script))
        command = shell.format(python=python, dir=self.dir) if shell else python
        # tmux itself runs without the sanitizer runtime; only the child gets it back.
        self._env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self._tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y",
                   str(height), command)

    def _tmux(self, *args, check=True):
        done = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True,
                              env=self._env, timeout=30)
        if check and done.returncode != 0:
            raise AssertionError(f"tmux {args[0]} failed: {done.stderr.strip()}")
        return done.stdout

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._tmux("kill-server", check=False)
        self._tmp.cleanup()

    # ---- the child's side of the conversation ----

    def wait(self, name, value=None, timeout=60):
        self.results.wait(name, value, timeout)

    def at_checkpoint(self, name, timeout=60):
        self.results.wait("checkpoint", name, timeout)

    def resume(self, name):
        open(self.results.path + ".go." + name, "w").close()

    def finish(self, timeout=60):
        """Waits for the script's end; returns its reports (name -> value)."""
        self.results.wait("done", timeout=timeout)
        values = self.results.values()
        if "error" in values:
            raise AssertionError("terminal script failed:\n" + values["error"])
        return values

    # ---- the terminal's side ----

    def send_keys(self, *keys, literal=False):
        """Types `keys`: tmux key names (Enter, F1, Up, C-c) or, with `literal`, text."""
        self._tmux("send-keys", "-t", "0", *(["-l"] if literal else []), *keys)

    def capture(self, escapes=False):
        """The visible screen, one string per line (with SGR escapes when asked)."""
        out = self._tmux("capture-pane", "-p", "-t", "0", *(["-e"] if escapes else []))
        return out.split("\n")

    def display(self, fmt):
        return self._tmux("display-message", "-p", "-t", "0", fmt).strip()

    def wait_display(self, fmt, expected, timeout=10):
        """Polls `display(fmt)` until it gives `expected` (tmux parses the output in its own
        time); returns the last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.display(fmt)
            if value == expected or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def cursor(self):
        y, x = self.display("#{cursor_y} #{cursor_x}").split()
        return int(y), int(x)

    def wait_screen(self, predicate, timeout=10):
        """Waits until `predicate(lines)` holds for a capture; returns the capture."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.capture()
            if predicate(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)


# Sweep code that starts curses without a terminal: the library writes to descriptor 1, so the
# screen goes to /dev/null and the sweep's own report to a copy of the original descriptor.
SCREEN_TO_NULL = r"""
import os
sweep.out = open(os.dup(1), "w", buffering=1)
_null = os.open(os.devnull, os.O_RDWR)
os.dup2(_null, 0)
os.dup2(_null, 1)
os.environ["TERM"] = "xterm-256color"
"""


def have_tmux():
    return shutil.which("tmux") is not None


def run_in_pty(script, rows=30, cols=100, env=None, timeout=120, input=b""):
    """Runs `script` on the slave side of a new pseudo-terminal of rows x cols, typing `input`
    into it.  Returns (reports, everything the script wrote to the terminal, exit status)."""
    with tempfile.TemporaryDirectory(prefix="ext-pty-") as directory:
        results = Results(os.path.join(directory, "results"))
        path = _write_script(directory, script)
        child_env = dict(os.environ)
        child_env.update(CHILD_ENV)
        child_env.update(env or {})
        child_env["TERMINAL_RESULTS"] = results.path
        pid, master = os.forkpty()
        if pid == 0:
            try:
                fcntl.ioctl(0, TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                os.execve(sys.executable, [sys.executable, path], child_env)
            finally:
                os._exit(127)
        output = bytearray()
        deadline = time.monotonic() + timeout
        try:
            if input:
                os.write(master, input)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    os.kill(pid, signal.SIGKILL)
                    raise AssertionError(f"pty script timed out; output so far {bytes(output)!r}")
                ready, _, _ = select.select([master], [], [], min(left, 1.0))
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the slave side is closed
                    break
                if not chunk:
                    break
                output += chunk
        finally:
            os.close(master)
            _, status = os.waitpid(pid, 0)
        values = results.values()
        if "error" in values:
            raise AssertionError("pty script failed:\n" + values["error"])
        return values, bytes(output), os.waitstatus_to_exitcode(status)
