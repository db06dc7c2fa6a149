"""Hostile-argument sweep of the working _stageprobe module, its state-access type and the
_legacyprobe modules, in a child interpreter.  SystemError is the interpreter's answer for some
registry calls and for the circular variant's empty variable, so it is accepted."""
import unittest

import support.sweep
from initprobe.common import module_path

CODE = r"""
import importlib.machinery as im, importlib.util as iu
def load(name, path):
    spec = iu.spec_from_file_location(name, path, loader=im.ExtensionFileLoader(name, path))
    mod = iu.module_from_spec(spec); spec.loader.exec_module(mod); return mod
import _stageprobe, _legacyprobe
state = load("_stageprobe_meth_state_access", STAGE)
other = load("_stageprobe_nonmodule_with_methods", STAGE)
sweep.hint("_stageprobe.foo", 1, 2)
sweep.module(_stageprobe)
sweep.instances("Example", _stageprobe.Example)
sweep.instances("StateAccessType", state.StateAccessType)
sweep.callable("bar", other.bar)
for name in ("_legacyprobe_with_reinit", "_legacyprobe_with_state"):
    sweep.module(load(name, LEGACY), label=name)
sweep.module(_legacyprobe)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        code = (f"STAGE = {module_path('_stageprobe')!r}\n"
                f"LEGACY = {module_path('_legacyprobe')!r}\n") + CODE
        support.sweep.check(self, code, system_error=True)


if __name__ == "__main__":
    unittest.main()
