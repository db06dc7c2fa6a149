"""Shared tools of the Tcl/Tk bridge tests: the module, interpreters without Tk, tclsh as the
oracle, a private X server and a thread runner with an outer time-out."""
import os
import re
import subprocess
import threading
import unittest

import support
import support.xvfb

tcl = support.import_built(unittest.TestCase(), "_tclbridge")


def app(wantobjects=1):
    """An interpreter without Tk."""
    return tcl.create(None, "", "Tk", False, wantobjects, False)


def tclsh(script):
    """What tclsh prints for `script`, run from a file as a program (standard output)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    with support.temp_dir() as d:
        path = os.path.join(d, "oracle.tcl")
        with open(path, "wb") as f:
            f.write(script.encode())
        done = subprocess.run(["tclsh", path], capture_output=True, env=env, timeout=60)
    return done.stdout.decode("utf-8", "surrogateescape")


def tclsh_error(script):
    """The message of the error `script` raises in tclsh."""
    return tclsh(f"if {{[catch {{{script}}} msg]}} {{puts -nonewline $msg}}")


def in_thread(fn, timeout=10):
    """Runs fn() in a new thread; returns ("ok", result) or ("raised", exception).  The test
    fails when the thread does not end within `timeout` seconds."""
    out = []

    def run():
        try:
            out.append(("ok", fn()))
        except BaseException as e:
            out.append(("raised", e))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        raise AssertionError(f"thread still running after {timeout} s")
    return out[0]


requires_xvfb = unittest.skipUnless(support.xvfb.available() and support.have_tool("xwininfo"),
                                    "Xvfb or xwininfo not installed")


class DisplayCase(unittest.TestCase):
    """Starts one private X server for the class; DISPLAY names it while the tests run."""

    @classmethod
    def setUpClass(cls):
        cls._server = support.xvfb.server()
        cls.display = cls._server.__enter__()
        cls._saved_display = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = cls.display

    def setUp(self):
        # A screen name given to create() reaches the process environment through Tcl's env.
        os.environ["DISPLAY"] = self.display

    @classmethod
    def tearDownClass(cls):
        if cls._saved_display is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = cls._saved_display
        cls._server.__exit__(None, None, None)


def run_in_pty(code, steps, timeout=30, env=None):
    """Runs `code` in a child interpreter on a new pseudo-terminal.  `steps` is a list of
    (delay_seconds, bytes_to_type or a callable run at that moment); returns (status, output
    without colour codes) once the child has ended (killed after `timeout` seconds)."""
    import select
    import signal
    import sys
    import time
    full_env = dict(os.environ, **(env or {}))
    pid, fd = os.forkpty()   # (the pty module needs termios, a module of ours)
    if pid == 0:
        try:
            os.execve(sys.executable, [sys.executable, "-c", code], full_env)
        finally:
            os._exit(127)
    out = b""
    start = time.monotonic()
    pending = list(steps)
    status = None
    try:
        while time.monotonic() - start < timeout:
            if pending and time.monotonic() - start >= pending[0][0]:
                _, action = pending.pop(0)
                if callable(action):
                    action()
                else:
                    os.write(fd, action)
            if select.select([fd], [], [], 0.05)[0]:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                out += chunk
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
                pid = 0
                break
    finally:
        if pid:
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        try:
            while select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                out += chunk
        except OSError:
            pass
        os.close(fd)
    text = re.sub(r"\x1b\[[0-9;]*m", "", out.decode(errors="replace"))   # traceback colours
    return os.waitstatus_to_exitcode(status), text
