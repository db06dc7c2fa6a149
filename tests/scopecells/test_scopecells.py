import unittest

import support

cells = support.import_built(unittest.TestCase(), "_scopecells")


class ScopeCellsTest(unittest.TestCase):
    def test_types_are_the_interpreters(self):
        var = cells.ContextVar("v")
        token = var.set(1)
        ctx = cells.copy_context()
        self.assertIs(type(var), cells.ContextVar)
        self.assertIs(type(token), cells.Token)
        self.assertIs(type(ctx), cells.Context)
        self.assertEqual([k for k in vars(cells) if k[0].isupper()], ["Context", "ContextVar", "Token"])

    def test_copy_context_copies(self):
        var = cells.ContextVar("v", default=0)
        var.set(5)
        a, b = cells.copy_context(), cells.copy_context()
        self.assertIsNot(a, b)
        self.assertEqual(dict(a), dict(b))
        self.assertEqual(a[var], 5)
        a.run(var.set, 7)
        self.assertEqual((a[var], b[var], var.get()), (7, 5, 5))

    def test_signature_and_errors(self):
        self.assertIsNone(cells.copy_context.__doc__)   # the signature line is all it holds
        self.assertEqual(cells.copy_context.__text_signature__, "($module, /)")
        self.assertEqual(cells.__doc__, "Context Variables")
        with self.assertRaises(TypeError):
            cells.copy_context(1)

    def test_contextvars_stand_in(self):
        import contextvars
        self.assertIs(contextvars.ContextVar, cells.ContextVar)
        self.assertIs(contextvars.copy_context, cells.copy_context)


if __name__ == "__main__":
    unittest.main()
