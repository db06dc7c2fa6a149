"""Shared utilities of the TLS tests: certificates made with the openssl tool, openssl s_server /
gnutls-serv processes on loopback with bounded waits, our contexts, and pairs of our connections
joined by memory BIOs."""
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


PKI_CONFIG = """
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
extendedKeyUsage = serverAuth
[client_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
extendedKeyUsage = clientAuth
[ca]
default_ca = ca_sect
[ca_sect]
database = {dir}/index.txt
crlnumber = {dir}/crlnumber
default_md = sha256
default_crl_days = 30
"""

PASSWORD_1024 = "p" * 1024


class Pki:
    """A CA, a localhost leaf and a client certificate signed by it, encrypted copies of the
    leaf key, a CRL and DH parameters, all made with the openssl tool in `directory`."""

    def __init__(self, directory):
        d = self.dir = directory
        self.config = os.path.join(d, "pki.cnf")
        with open(self.config, "w") as f:
            f.write(PKI_CONFIG.format(dir=d))
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "crlnumber"), "w") as f:
            f.write("01\n")
        self.ca, self.ca_key = self.path("ca.pem"), self.path("ca.key")
        self._key(self.ca_key)
        support.cli("openssl", "req", "-x509", "-new", "-key", self.ca_key, "-out", self.ca,
                    "-subj", "/O=Test/CN=Test CA", "-days", "30", "-config", self.config,
                    "-extensions", "ca_ext")
        self.leaf, self.leaf_key = self.issue("leaf", "/CN=localhost", "leaf_ext")
        self.client, self.client_key = self.issue("client", "/CN=client", "client_ext")
        self.leaf_key_enc = self.path("leaf-enc.key")
        self.leaf_key_long = self.path("leaf-long.key")
        for out, password in [(self.leaf_key_enc, "secret"), (self.leaf_key_long, PASSWORD_1024)]:
            support.cli("openssl", "pkey", "-in", self.leaf_key, "-out", out, "-aes-128-cbc",
                        "-passout", f"pass:{password}")
        self.crl = self.path("ca.crl")
        support.cli("openssl", "ca", "-gencrl", "-keyfile", self.ca_key, "-cert", self.ca,
                    "-out", self.crl, "-config", self.config)
        self.dh = self.path("dh.pem")
        support.cli("openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                    "dh_param:ffdhe2048", "-out", self.dh)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _key(self, out):
        support.cli("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", out)

    def issue(self, name, subject, extensions):
        cert, key, csr = self.path(f"{name}.pem"), self.path(f"{name}.key"), self.path(f"{name}.csr")
        self._key(key)
        support.cli("openssl", "req", "-new", "-key", key, "-out", csr, "-subj", subject,
                    "-config", self.config)
        support.cli("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", self.config,
                    "-extensions", extensions)
        return cert, key

    def der(self, pem):
        return support.cli("openssl", "x509", "-in", pem, "-outform", "DER")


def client_context(ssl_module):
    """A client context of our module that verifies neither the chain nor the name."""
    ctx = ssl_module._SSLContext(16)
    ctx.check_hostname = False
    ctx.verify_mode = 0
    return ctx


def server_context(ssl_module, cert, key):
    """A server context of our module with the certificate chain and key loaded."""
    ctx = ssl_module._SSLContext(17)
    ctx.load_cert_chain(cert, key)
    return ctx


class BioPair:
    """A client and a server connection of our module joined by memory BIOs."""

    def __init__(self, ssl_module, client_ctx, server_ctx, hostname=None, **client_kwargs):
        bio = ssl_module.MemoryBIO
        self.c_in, self.c_out, self.s_in, self.s_out = bio(), bio(), bio(), bio()
        self.want = ssl_module.SSLWantReadError
        self.client = client_ctx._wrap_bio(self.c_in, self.c_out, False, hostname, **client_kwargs)
        self.server = server_ctx._wrap_bio(self.s_in, self.s_out, True)

    def pump(self):
        self.s_in.write(self.c_out.read())
        self.c_in.write(self.s_out.read())

    def handshake(self, rounds=10):
        done = {"client": False, "server": False}
        for _ in range(rounds):
            for name, conn in [("client", self.client), ("server", self.server)]:
                if not done[name]:
                    try:
                        conn.do_handshake()
                        done[name] = True
                    except self.want:
                        pass
            self.pump()
            if all(done.values()):
                return self
        raise AssertionError("the handshake did not complete")

    def send(self, sender, receiver, data):
        sender.write(data)
        self.pump()
        got = b""
        while len(got) < len(data):
            try:
                got += receiver.read(len(data) - len(got))
            except self.want:
                self.pump()
        return got
