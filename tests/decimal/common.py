"""Shared set-up of the decimal tests."""
import unittest

import support


class DecimalTestCase(unittest.TestCase):
    """Imports the built _decimal as self.d and restores the current context after each test.
    With fresh_context (the default) each test starts from a new default Context."""

    fresh_context = True

    def setUp(self):
        self.d = support.import_built(self, "_decimal")
        self.saved = self.d.getcontext()
        if self.fresh_context:
            self.d.setcontext(self.d.Context())

    def tearDown(self):
        self.d.setcontext(self.saved)
