"""Hostile-argument sweep of _conduits: every module function and the ChannelID type, with
live channels (empty, holding items, pending close) among the ids the sweep tries."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_conduits")

CODE = r"""
import _conduits as m, interpreters.channels as ch
empty = m.create(3)
holding = m.create(1)
m.send(holding, 1, blocking=False)
closing = m.create(2)
m.send(closing, b'x', blocking=False)
m.close(closing, send=True)
sweep.module(m)
sweep.instances("ChannelID", lambda: m.create(3).send)
for name in ("destroy", "list_interpreters", "recv", "close", "release", "get_count",
             "get_info", "get_channel_defaults", "_channel_id"):
    sweep.hint("_conduits." + name, holding)
sweep.hint("_conduits.send", empty, 1)
sweep.hint("_conduits.send_buffer", empty, b"abc")
sweep.hint("_conduits.create", 3)
sweep.hint("_conduits._register_end_types", ch.SendChannel)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
