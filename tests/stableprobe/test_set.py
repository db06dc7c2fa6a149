"""The set wrappers against Python's own sets."""
import unittest

from common import stableprobe as m

NULL_REFUSED = "^null argument to internal routine$"


class SetSub(set):
    pass


class FrozenSub(frozenset):
    pass


class CheckTest(unittest.TestCase):
    def test_checks_against_isinstance(self):
        checks = {
            "set_check": lambda o: isinstance(o, set),
            "set_checkexact": lambda o: type(o) is set,
            "frozenset_check": lambda o: isinstance(o, frozenset),
            "frozenset_checkexact": lambda o: type(o) is frozenset,
            "anyset_check": lambda o: isinstance(o, (set, frozenset)),
            "anyset_checkexact": lambda o: type(o) in (set, frozenset),
        }
        for obj in (set(), frozenset(), SetSub(), FrozenSub(), [], {}, 1, "s"):
            for name, oracle in checks.items():
                with self.subTest(obj=obj, check=name):
                    self.assertEqual(getattr(m, name)(obj), int(oracle(obj)))
                    with self.assertRaisesRegex(SystemError, NULL_REFUSED):
                        getattr(m, name)(None)


class OperationTest(unittest.TestCase):
    def test_constructors(self):
        self.assertEqual((m.set_new(), type(m.set_new())), (set(), set))
        self.assertEqual((m.frozenset_new(), type(m.frozenset_new())), (frozenset(), frozenset))
        self.assertEqual(m.set_new("abca"), set("abca"))
        self.assertEqual(m.frozenset_new(range(3)), frozenset(range(3)))
        for make in (m.set_new, m.frozenset_new):
            with self.assertRaises(TypeError):
                make(None)   # None itself, not NULL
            with self.assertRaises(TypeError):
                make([[]])

    def test_operations_match_python(self):
        s, oracle = m.set_new([1, 2, 3]), {1, 2, 3}
        for item in (1, 4, "a", (1, 2)):
            self.assertEqual(m.set_contains(s, item), int(item in oracle))
        self.assertEqual(m.set_add(s, 4), 0)
        oracle.add(4)
        self.assertEqual((s, m.set_size(s)), (oracle, len(oracle)))
        self.assertEqual(m.set_discard(s, 2), 1)
        self.assertEqual(m.set_discard(s, 2), 0)
        oracle.discard(2)
        self.assertEqual(s, oracle)
        popped = m.set_pop(s)
        self.assertIn(popped, oracle)
        oracle.remove(popped)
        self.assertEqual(s, oracle)
        self.assertEqual(m.set_clear(s), 0)
        self.assertEqual(s, set())
        with self.assertRaisesRegex(KeyError, "pop from an empty set"):
            m.set_pop(s)
        self.assertEqual(m.set_size(frozenset("ab")), 2)
        self.assertEqual(m.set_contains(frozenset("ab"), "a"), 1)

    def test_calls_errors(self):
        with self.assertRaises(TypeError):
            m.set_add(set(), [])
        with self.assertRaises(TypeError):
            m.set_contains(set(), [])
        for call in (lambda: m.set_size([]), lambda: m.set_add(frozenset(), 1),
                     lambda: m.set_pop(frozenset({1})), lambda: m.set_clear([])):
            with self.assertRaisesRegex(SystemError, "bad argument to internal function"):
                call()

    def test_null_is_refused(self):
        for call in (lambda: m.set_size(None), lambda: m.set_pop(None), lambda: m.set_clear(None),
                     lambda: m.set_contains(None, 1), lambda: m.set_contains({1}, None),
                     lambda: m.set_add({1}, None), lambda: m.set_discard(None, 1)):
            with self.assertRaisesRegex(SystemError, NULL_REFUSED):
                call()

    def test_self_test(self):
        self.assertIsNone(m.test_frozenset_add_in_capi())


if __name__ == "__main__":
    unittest.main()
