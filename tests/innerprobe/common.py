"""What the _innerprobe tests share: the module, and a call made in a forked child so that a
call which would take the process down fails only its test."""
import os
import pickle
import unittest

import support

innerprobe = support.import_built(unittest.TestCase(), "_innerprobe")


def in_child(fn):
    """Runs fn() in a forked child.  Returns ("value", repr) or ("raise", type name, message);
    ("died", status) when the child ended without reporting."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            try:
                out = ("value", repr(fn()))
            except BaseException as e:
                out = ("raise", type(e).__name__, str(e))
            os.write(write_end, pickle.dumps(out))
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if not data:
        return ("died", status)
    return pickle.loads(data)
