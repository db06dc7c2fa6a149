"""Channel states against a model of the ends: random runs of sends, receives, releases and
closes by the main interpreter and a subinterpreter (replaced now and then), each result and
the status (get_info, list_interpreters) compared after every step."""
import random
import unittest

import support
from common import run

support.import_built(unittest.TestCase(), "_conduits")

SEND, RECV = "send", "recv"


class Model:
    """One channel as its users see it."""

    def __init__(self):
        self.open, self.closing, self.freed = True, False, False
        self.count = 0
        self.ends = {SEND: {}, RECV: {}}  # side -> {interpreter: open}

    def closed(self):
        return self.freed or not self.open

    def _end(self, who, side):
        return self.ends[side].setdefault(who, True)

    def _is_open(self):
        opened = any(o for side in self.ends.values() for o in side.values())
        return opened or not (self.ends[SEND] or self.ends[RECV])

    def send(self, who):
        if self.closed() or self.closing:
            return "ChannelClosedError: channel {} is closed"
        if not self._end(who, SEND):
            return "ChannelClosedError: channel {} is already closed"
        self.count += 1
        return None

    def recv(self, who):
        if self.closed():
            return "ChannelClosedError: channel {} is closed"
        if not self._end(who, RECV):
            return "ChannelClosedError: channel {} is already closed"
        if self.count:
            self.count -= 1
        if self.closing and self.count == 0:
            self.freed = True
        return None

    def release(self, who, sides):
        if self.closed():
            return "ChannelClosedError: channel {} is closed"
        for side in sides:
            self._end(who, side)
            self.ends[side][who] = False
        self.open = self._is_open()
        return None

    def close(self, end, force):  # end: 1 the send end, -1 the receive end, 0 both
        if self.freed or (not force and end == 1 and self.closing) or not self.open:
            return "ChannelClosedError: channel {} is closed"
        if not force and self.count:
            if end != 1:
                return "ChannelNotEmptyError: channel {} may not be closed if not empty (try force=True)"
            self.closing = True
            return None
        self.freed = True
        return None

    def exit(self, who):
        for side in self.ends.values():
            if who in side:
                side[who] = False
        if not self.freed:
            self.open = self._is_open()

    def info(self, me):
        """The 16 fields of get_info seen from `me`."""
        if self.closed():
            return (False, False, True) + (0,) * 9 + (False,) * 4
        counts = dict(so=0, sor=0, ro=0, ror=0, b=0, br=0, bsr=0, brr=0)
        for o in self.ends[SEND].values():
            counts["so" if o else "sor"] += 1
        for who, o in self.ends[RECV].items():
            s = self.ends[SEND].get(who)
            if s is None:
                counts["ro" if o else "ror"] += 1
            elif o and s:
                counts["b"] += 1; counts["so"] -= 1
            elif o:
                counts["brr"] += 1; counts["sor"] -= 1
            elif s:
                counts["bsr"] += 1; counts["so"] -= 1
            else:
                counts["br"] += 1; counts["sor"] -= 1
        cur = {side: self.ends[side].get(me) for side in (SEND, RECV)}
        return ((not self.closing, self.closing, False, self.count) +
                tuple(counts[k] for k in ("so", "sor", "ro", "ror", "b", "br", "bsr", "brr")) +
                (cur[SEND] is True, cur[SEND] is False, cur[RECV] is True, cur[RECV] is False))

    def associated(self, side):
        if self.closed() or (side == SEND and self.closing):
            return "ChannelClosedError: channel {} is closed"
        return sorted(who.rstrip("0123456789") for who, o in self.ends[side].items() if o)


OPS = [("send",), ("recv",), ("release", (SEND,)), ("release", (RECV,)),
       ("release", (SEND, RECV)), ("close", 0, False), ("close", 1, False), ("close", -1, False),
       ("close", 0, True), ("close", 1, True), ("exit",)]
WEIGHTS = [8, 6, 2, 2, 1, 1, 1, 1, 0.5, 0.5, 1.5]


def script(seed, steps):
    """The program for one run (as Python source) and what it must print."""
    rnd = random.Random(seed)
    model = Model()
    code, expected = [], []
    generation = 0  # each replacement of the subinterpreter is a new one to the channel
    for step in range(steps):
        who = rnd.choice(("main", f"sub{generation}"))
        op = rnd.choices(OPS, WEIGHTS)[0]
        if op[0] == "exit":
            model.exit(f"sub{generation}")
            generation += 1
            code.append("respawn()")
            continue
        if op[0] == "send":
            result, call = model.send(who), "C.send(c, 1, blocking=False)"
        elif op[0] == "recv":
            result, call = model.recv(who), "C.recv(c, None)"
        elif op[0] == "release":
            result = model.release(who, op[1])
            call = "C.release(c, {})".format(", ".join(f"{s}=True" for s in op[1]))
        else:
            end, force = op[1], op[2]
            result = model.close(end, force)
            call = f"C.close(c, send={end >= 0}, recv={end <= 0}, force={force})"
        code.append(f"do({step}, {who.rstrip('0123456789')!r}, {call!r})")
        expected.append(f"{step} {result}")
        expected.append(f"{step} {model.info('main')} {model.associated(SEND)} "
                        f"{model.associated(RECV)}")
    return code, expected


PRELUDE = """
import _conduits as C, _interpreters as I
c = C.create(3); cid = int(c); sub = I.create()
FIELDS = ['open', 'closing', 'closed', 'count', 'num_interp_send', 'num_interp_send_released',
          'num_interp_recv', 'num_interp_recv_released', 'num_interp_both',
          'num_interp_both_released', 'num_interp_both_send_released',
          'num_interp_both_recv_released', 'send_associated', 'send_released',
          'recv_associated', 'recv_released']
def text(e):
    return e.replace('_conduits.', '').replace(str(cid), '{}')
def respawn():
    global sub
    I.destroy(sub); sub = I.create()
def assoc(send):
    names = {I.get_main()[0]: 'main', sub: 'sub'}
    try:
        return sorted(names.get(i, 'gone') for i in C.list_interpreters(c, send=send))
    except C.ChannelError as e:
        return text(f'{type(e).__name__}: {e}')
def do(step, who, call):
    if who == 'main':
        try:
            eval(call); r = None
        except C.ChannelError as e:
            r = text(f'{type(e).__name__}: {e}')
    else:
        x = I.exec(sub, f'import _conduits as C\\nc = {cid}\\n{call}')
        r = None if x is None else text(x.formatted)
    print(step, r)
    info = C.get_info(c)
    print(step, tuple(getattr(info, f) for f in FIELDS), assoc(True), assoc(False))
"""


class StatesTest(unittest.TestCase):
    def test_random_runs_against_the_model(self):
        for seed in range(40):
            code, expected = script(seed, 14)
            with self.subTest(seed=seed):
                out = run(self, PRELUDE + "\n".join(code) + "\n", timeout=60)
                self.assertEqual(out.splitlines(), expected, "\n".join(code))


if __name__ == "__main__":
    unittest.main()
