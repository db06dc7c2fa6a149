"""_decimal: the n format type under locales built with localedef."""
import os
import unittest

import support


@support.requires_tool("localedef")
class LocaleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.temp_dir()
        cls.dir = cls.tmp.__enter__()
        for name, charmap in (("ps_AF", "UTF-8"), ("de_DE", "UTF-8")):
            support.cli("localedef", "-i", name, "-f", charmap,
                        os.path.join(cls.dir, f"{name}.UTF-8"), check=False)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def run_child(self, code):
        support.import_built(self, "_decimal")
        env = {"LOCPATH": self.dir, "LC_ALL": ""}
        return support.run_python(code, env=env)

    def test_n_type(self):
        if not os.path.exists(os.path.join(self.dir, "ps_AF.UTF-8")):
            self.skipTest("localedef could not build ps_AF.UTF-8")
        code = """
import locale, _decimal as d
locale.setlocale(locale.LC_ALL, 'ps_AF.UTF-8')
print(ascii(format(d.Decimal('1234.5'), 'n')))
locale.setlocale(locale.LC_ALL, 'de_DE.UTF-8')
print(ascii(format(d.Decimal('1234567.25'), 'n')), ascii(format(d.Decimal('-0.5'), '.3n')))
"""
        done = self.run_child(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout.splitlines(),
                         ["'1\\u066c234\\u066b5'", "'1.234.567,25' '-0,5'"])

    def test_ctype_numeric_mismatch(self):
        if not os.path.exists(os.path.join(self.dir, "ps_AF.UTF-8")):
            self.skipTest("localedef could not build ps_AF.UTF-8")
        code = """
import locale, _decimal as d
locale.setlocale(locale.LC_CTYPE, 'C')
locale.setlocale(locale.LC_NUMERIC, 'ps_AF.UTF-8')
try:
    format(d.Decimal('1234.5'), 'n')
except ValueError as e:
    print(e)
"""
        done = self.run_child(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout, "invalid decimal point or unsupported combination of "
                                      "LC_CTYPE and LC_NUMERIC\n")


if __name__ == "__main__":
    unittest.main()
