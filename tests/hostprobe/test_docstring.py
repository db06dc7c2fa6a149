"""Functions and methods that exist for their docstrings: __doc__ and __text_signature__ as the
interpreter derives them from each C docstring."""
import unittest

from common import hostprobe as h
import inventory

SEPARATOR = "\n--\n\n"


def owners():
    """(label, callable, C docstring) for all 25 docstrings."""
    rows = [(name, getattr(h, name), doc) for name, doc in inventory.DOCSTRING_FUNCTIONS.items()]
    for cls, table in [(h.DocStringNoSignatureTest, inventory.DOCSTRING_NO_SIGNATURE_METHODS),
                       (h.DocStringUnrepresentableSignatureTest,
                        inventory.DOCSTRING_UNREPRESENTABLE_METHODS)]:
        rows += [(f"{cls.__name__}.{name}", getattr(cls, name), doc) for name, doc in table.items()]
    return rows


def has_signature(name, doc):
    """Whether the docstring opens with a signature: "name(" up to ")\\n--\\n\\n"."""
    return bool(doc) and doc.startswith(name + "(") and ")" + SEPARATOR in doc


class DocstringTest(unittest.TestCase):
    def test_every_docstring_rebuilds_exactly(self):
        rows = owners()
        self.assertEqual(len(rows), 25)
        for label, f, doc in rows:
            name = label.rsplit(".", 1)[-1]
            with self.subTest(label=label):
                if has_signature(name, doc):
                    self.assertEqual(name + f.__text_signature__ + SEPARATOR + (f.__doc__ or ""),
                                     doc)
                else:
                    self.assertEqual(f.__doc__, doc or None)

    def test_edge_cases(self):
        # An empty C docstring reads as None, like a missing one.
        self.assertIsNone(h.docstring_empty.__doc__)
        self.assertIsNone(h.no_docstring.__doc__)
        f = h.docstring_with_signature_but_no_doc
        self.assertEqual((f.__doc__, f.__text_signature__), (None, "($module, /, sig)"))
        f = h.docstring_with_invalid_signature
        self.assertIsNone(f.__text_signature__)
        self.assertTrue(f.__doc__.startswith("docstring_with_invalid_signature($module, /, boo)\n"))
        self.assertIsNone(h.docstring_with_invalid_signature2.__text_signature__)
        self.assertEqual(h.DocStringUnrepresentableSignatureTest.with_default.__text_signature__,
                         "($self, /, x=ONE)")
        self.assertEqual(h.ONE, 1)

    def test_every_function_returns_none(self):
        calls = [h.docstring_empty(1, 2), h.docstring_no_signature_noargs(),
                 h.docstring_no_signature_o(1), h.no_docstring(), h.test_with_docstring("x")]
        t = h.DocStringNoSignatureTest()
        calls += [t.meth_noargs(), t.meth_o(1), t.meth_noargs_class(), t.meth_o_class(1),
                  t.meth_noargs_static(), t.meth_o_static(1), t.meth_noargs_coexist(),
                  t.meth_o_coexist(1)]
        u = h.DocStringUnrepresentableSignatureTest()
        calls += [u.meth(1, 2), u.classmeth(), u.staticmeth(1), u.with_default()]
        self.assertEqual(calls, [None] * len(calls))
        with self.assertRaises(TypeError):
            h.docstring_no_signature_noargs(1)


if __name__ == "__main__":
    unittest.main()
