"""A private X server for tests that need a display: Xvfb on a display number it picks itself,
reachable only through its local socket, ended by PID."""
import contextlib
import os
import select
import shutil
import signal
import subprocess
import time


def available():
    return shutil.which("Xvfb") is not None


@contextlib.contextmanager
def server(timeout=20):
    """Starts Xvfb and yields its display name (":N"); the server is stopped on exit."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                             "-screen", "0", "1024x768x24"], pass_fds=(write_end,),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    try:
        number = b""
        deadline = time.monotonic() + timeout
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise RuntimeError("Xvfb did not report its display")
            chunk = os.read(read_end, 64)
            if not chunk:
                raise RuntimeError("Xvfb ended before reporting its display")
            number += chunk
        yield ":" + number.decode().strip()
    finally:
        os.close(read_end)
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()


def window_tree(display):
    """The output of `xwininfo -root -tree` on `display`."""
    env = dict(os.environ, DISPLAY=display)
    env.pop("LD_PRELOAD", None)
    return subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                          env=env, timeout=30, check=True).stdout
