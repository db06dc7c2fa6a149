"""None in every nullable position of every wrapper, each call in a forked child: the child ends
normally with a value or an exception; where the call would dereference NULL the wrapper refuses
it with the interpreter's text; elsewhere the call's own handling of NULL shows."""
import unittest

from common import ALL, NULL_REFUSED, REFUSED, in_child, stableprobe as m

# Positions the call survives, with what it makes of NULL.
PASSED_THROUGH = {
    ("object_repr", 0): ("value", "'<NULL>'"),
    ("object_bytes", 0): ("value", "b'<NULL>'"),
    ("number_check", 0): ("value", "False"),
    ("mapping_check", 0): ("value", "0"),
    ("mapping_haskey", 0): ("value", "0"),
    ("object_setattr", 2): ("value", "0"),          # NULL value: deletes
    ("dict_size", 0): ("raise", "SystemError"),
    ("list_sort", 0): ("raise", "SystemError"),
    ("bytes_fromstringandsize", 0): ("value", "b''"),
    ("float_asdouble", 0): ("raise", "TypeError"),
    ("PyImport_Import", 0): ("raise", "SystemError"),
    ("PyImport_ImportModuleLevelObject", 0): ("raise", "ValueError"),   # empty name
    ("PyImport_ImportFrozenModuleObject", 0): ("value", "0"),
    ("pylong_fromvoidptr", 0): ("value", "0"),
    ("PyLong_AsInt", 0): ("raise", "SystemError"),
    ("pyfile_writeobject", 0): ("value", "0"),
    ("pyfile_writeobject", 1): ("raise", "TypeError"),
    ("sys_setobject", 1): ("value", "0"),           # NULL value: removes
}


class NullTest(unittest.TestCase):
    def test_none_in_each_nullable_position(self):
        self.assertLessEqual(set(REFUSED), set(ALL))
        for name, (make, positions) in ALL.items():
            self.assertLessEqual(set(REFUSED.get(name, ())), set(positions), name)
            for pos in positions:
                def call():
                    args = list(make())
                    args[pos] = None
                    return getattr(m, name)(*args)
                with self.subTest(call=f"{name}[{pos}]"):
                    kind, text = in_child(call)
                    self.assertIn(kind, ("value", "raise"), f"the child died: {text}")
                    if pos in REFUSED.get(name, ()):
                        self.assertEqual((kind, text), ("raise", "SystemError: " + NULL_REFUSED))
                    expected = PASSED_THROUGH.get((name, pos))
                    if expected:
                        self.assertEqual((kind, text.split(":")[0] if kind == "raise" else text),
                                         expected)

    def test_acceptance_refusals_in_process(self):
        for call in (lambda: m.dict_getitem(None, "k"), lambda: m.list_size(None),
                     lambda: m.bytes_check(None), lambda: m.object_getattr(1, None),
                     lambda: m.sequence_check(None), lambda: m.bytes_fromstring(None),
                     lambda: m.tuple_pack(1, None)):
            with self.assertRaisesRegex(SystemError, f"^{NULL_REFUSED}$"):
                call()
        with self.assertRaisesRegex(SystemError, "bad argument to internal function$"):
            m.dict_size(None)
        self.assertEqual(m.object_repr(None), "<NULL>")
        self.assertIsNone(m.dict_clear(None))


if __name__ == "__main__":
    unittest.main()
