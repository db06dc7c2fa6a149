"""Test peers for the TLS tests: certificates made with the openssl tool, and openssl s_server /
gnutls-serv processes on loopback with bounded waits."""
import os
import queue
import signal
import socket
import subprocess
import threading
import time

import support


def peer_env():
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)     # the peers are not sanitized programs
    return env


def make_ec_cert(directory, cn="localhost", name="leaf"):
    """A self-signed EC P-256 pair; returns (certfile, keyfile)."""
    cert, key = os.path.join(directory, f"{name}.pem"), os.path.join(directory, f"{name}.key")
    support.cli("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                "-subj", f"/CN={cn}", "-days", "30")
    return cert, key


class Peer:
    """A peer process whose output is collected line by line by a reader thread."""

    def __init__(self, argv, ready, timeout=10.0):
        self.lines = []
        self._queue = queue.Queue()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=peer_env())
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ready_line = self.wait_for(ready, timeout)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, text, timeout=10.0):
        """Returns the first line (seen since the last call) that contains `text`."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"peer never printed {text!r}: {self.lines!r}")
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"peer ended before {text!r}: {self.lines!r}")
            if text in line:
                return line

    def output(self):
        return "\n".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kill()
        self._reader.join(timeout=5)


class SServer(Peer):
    """openssl s_server on 127.0.0.1 with a free port; its stdin stays open."""

    def __init__(self, cert, key, *extra, naccept=1, rev=True):
        argv = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                "-naccept", str(naccept)]
        if rev:
            argv.append("-rev")
        super().__init__(argv + list(extra), "ACCEPT 127.0.0.1:")
        self.port = int(self.ready_line.rsplit(":", 1)[1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GnutlsServer(Peer):
    def __init__(self, cert, key):
        self.port = free_port()
        super().__init__(["gnutls-serv", "--echo", "-p", str(self.port),
                          f"--x509certfile={cert}", f"--x509keyfile={key}"],
                         "Echo Server listening on IPv4")


class SClient(Peer):
    """openssl s_client against our server; `ready` is the line to wait for."""

    def __init__(self, port, *extra, ready="CONNECTED"):
        super().__init__(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *extra], ready)


def connect(port, timeout=None):
    """A TCP connection to the peer (connected within 10 s), then with `timeout`."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10.0)
    sock.settimeout(timeout)
    return sock
