"""Daemon threads inside our calls when the program ends: the interpreter ends such a thread
when it takes the GIL back during finalization, and the process must still exit with the
program's own status, printing nothing of the runtime's.  Each program starts daemon threads
that loop in one module's long or blocking call, sleeps 0.3 s and returns; it runs 20 times."""
import concurrent.futures
import os
import textwrap
import unittest

import support

RUNS = 20

# Four workers each, but one where threads may not share the state (a curses screen, the
# process's one profiling tool).  Each body runs forever in the worker thread.
CASES = {
    "queue get with a timeout": ("import _queue; q = _queue.SimpleQueue()", """
        while True:
            try: q.get(timeout=0.001)
            except Exception: pass"""),
    "lzma compress": ("import lzma, os; data = os.urandom(1 << 16)", """
        while True: lzma.compress(data)"""),
    "bz2 compress": ("import bz2, os; data = os.urandom(1 << 16)", """
        while True: bz2.compress(data, 9)"""),
    "sqlite long query": ("import sqlite3", """
        con = sqlite3.connect(':memory:', check_same_thread=False)
        con.execute('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) '
                    'SELECT max(x) FROM c').fetchall()"""),
    "sqlite function sleeping in Python": ("import sqlite3, time", """
        con = sqlite3.connect(':memory:')
        con.create_function('nap', 1, lambda x: time.sleep(0.001) or x)
        con.execute('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) '
                    'SELECT max(nap(x)) FROM c').fetchall()"""),
    "ssl read on a socket pair": ("import socket, ssl", """
        a, b = socket.socketpair()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(a, do_handshake_on_connect=False)
        keep.append(b)
        s.recv(1)"""),
    "digest of 1 MiB": ("import _digestkit, os; data = os.urandom(1 << 20)", """
        while True: _digestkit.new('sha256', data).digest()"""),
    "foreign call": ("import nativelink; libc = nativelink.CDLL(None)", """
        while True: libc.usleep(1000)"""),
    "foreign callback sleeping in Python": ("import nativelink, time", """
        libc = nativelink.CDLL(None)
        CMP = nativelink.CFUNCTYPE(nativelink.c_int, nativelink.c_void_p, nativelink.c_void_p)
        nap = CMP(lambda a, b: time.sleep(0.001) or 0)
        keep.append(nap)
        items = (nativelink.c_int * 64)()
        while True: libc.qsort(items, 64, 4, nap)"""),
    "curses getch with a timeout": ("""
        import os, sys
        master, slave = os.openpty()
        sys.stdout = os.fdopen(os.dup(1), 'w')
        os.dup2(slave, 0); os.dup2(slave, 1)
        os.environ['TERM'] = 'xterm'
        import curses
        screen = curses.initscr()
        screen.timeout(1)""", """
        while True: screen.getch()""", 1),
    "readline history": ("import readline, os, tempfile; d = tempfile.mkdtemp()", """
        path = os.path.join(d, str(os.getpid()) + str(id(keep)))
        while True:
            readline.clear_history()
            readline.add_history('x' * 100)
            readline.write_history_file(path)
            readline.read_history_file(path)"""),
    "tcl after": ("import _tclbridge", """
        app = _tclbridge.create(None, '', 'Tk', False, 1, False)
        while True: app.call('after', 1)"""),
    "tcl mainloop": ("import _tclbridge", """
        app = _tclbridge.create(None, '', 'Tk', False, 1, False)
        app.createcommand('tick', lambda: app.call('after', 1, 'tick'))
        app.call('after', 1, 'tick')
        app.mainloop(0)"""),
    "semaphore wait": ("import _multiprocessing, os", """
        name = '/daemon-exit-%d-%d' % (os.getpid(), threading.get_ident())
        s = _multiprocessing.SemLock(0, 0, 1, name, True)
        while True: s.acquire(True, 0.001)"""),
    "channel blocking send": ("import interpreters.channels as C", """
        _, send = C.create()
        while True:
            try: send.send(1, timeout=0.01)
            except TimeoutError: pass"""),
    "queue between interpreters, idle get": ("import interpreters.queues as Q", """
        Q.create().get()"""),
    "interpreter running a loop": ("import _interpreters", """
        i = _interpreters.create()
        _interpreters.exec(i, 'while True: pass')"""),
    "interpreter sleeping in a loop": ("import _interpreters", """
        i = _interpreters.create()
        _interpreters.exec(i, 'import time\\nwhile True: time.sleep(0.001)')"""),
    "interpreter blocked in a queue get": ("import _interpreters", """
        i = _interpreters.create()
        _interpreters.exec(i, 'import _queue; _queue.SimpleQueue().get()')"""),
    "tasks sleeping in Python": ("import taskloom, time", """
        async def work():
            while True:
                time.sleep(0.001)
                await taskloom.sleep(0)
        loop = taskloom.StepLoop()
        loop.run_until_complete(loop.create_task(work()))"""),
    "profiling a sleeping thread": ("import _calltimer, time", """
        p = _calltimer.Profiler()
        p.enable()
        def nap(): time.sleep(0.001)
        while True: nap()""", 1),
}


def program(setup, body, workers=4):
    return "\n".join([
        "import threading, time",
        "keep = []",
        textwrap.dedent(setup).strip(),
        "def worker():",
        textwrap.indent(textwrap.dedent(body).strip(), "    "),
        f"for _ in range({workers}): threading.Thread(target=worker, daemon=True).start()",
        "time.sleep(0.3)",
        "print('exiting', flush=True)",
    ])


class DaemonExitTest(unittest.TestCase):
    def test_every_module_exits_cleanly(self):
        jobs = [(name, program(*case)) for name, case in CASES.items() for _ in range(RUNS)]
        env = {"PYTHONWARNINGS": "ignore"}
        with concurrent.futures.ThreadPoolExecutor(max(2, (os.cpu_count() or 2) // 2)) as pool:
            runs = list(pool.map(lambda job: (job[0], support.run_python(job[1], env=env,
                                                                         timeout=300)), jobs))
        for name in CASES:
            with self.subTest(case=name):
                failed = [(r.returncode, r.stderr[-600:]) for n, r in runs
                          if n == name and (r.returncode != 0 or "exiting" not in r.stdout
                                            or "terminate" in r.stderr
                                            or "Traceback" in r.stderr)]
                self.assertEqual(failed, [], f"{len(failed)} of {RUNS} runs failed")


if __name__ == "__main__":
    unittest.main()
