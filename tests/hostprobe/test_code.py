"""_hostprobe's code extra-data self-test: the slot index is requested once per interpreter and
the slot is left empty again; the module it reads comes from the fixture directory only."""
import os
import unittest

import support
from common import hostprobe as h  # noqa: F401  (built here)

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture")

CHILD = """
import sys
sys.path.insert(0, {fixture!r})
import _hostprobe as h
print(h.test_code_extra(), h.test_code_extra())
import test.host_probe.test_misc as m
print(m.__file__.startswith({fixture!r}), m.testfunction())
"""


class CodeExtraTest(unittest.TestCase):
    def test_twice_in_one_interpreter(self):
        done = support.run_python(CHILD.format(fixture=FIXTURE))
        self.assertEqual(done.stdout.split(), ["None", "None", "True", "1"], done.stderr)

    def test_each_interpreter_asks_for_its_own_index(self):
        done = support.run_python(
            "import sys\n"
            f"sys.path.insert(0, {FIXTURE!r})\n"
            "import _hostprobe as h\n"
            "print(h.test_code_extra())\n"
            f"code = 'import sys; sys.path.insert(0, ' + repr({FIXTURE!r}) + '); "
            "import _hostprobe as h; h.test_code_extra(); h.test_code_extra()'\n"
            "print(h.run_in_subinterp(code), h.test_code_extra())\n")
        self.assertEqual(done.stdout.split(), ["None", "0", "None"], done.stderr)

    def test_without_the_module(self):
        done = support.run_python(
            "import sys\n"
            "sys.modules['test'] = None\n"
            "import _hostprobe as h\n"
            "try: h.test_code_extra()\n"
            "except ModuleNotFoundError as e: print('ModuleNotFoundError')\n")
        self.assertEqual(done.stdout.split(), ["ModuleNotFoundError"], done.stderr)


if __name__ == "__main__":
    unittest.main()
