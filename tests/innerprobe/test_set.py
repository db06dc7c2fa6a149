"""The set internals against Python's own iteration and hashing, and NULL refused before it
reaches the interpreter."""
import unittest

from common import innerprobe as m


def walk(s):
    """Every (item, hash) set_next_entry hands out, feeding back the position."""
    seen, pos = [], 0
    while (entry := m.set_next_entry(s, pos)) is not None:
        rc, pos, h, item = entry
        assert rc == 1
        seen.append((item, h))
    return seen


class SetTest(unittest.TestCase):
    def test_walk_visits_each_element_once_with_its_hash(self):
        for s in (set(), {5}, set(range(100)), {"a", b"b", (1, 2), None, 2.5},
                  frozenset("hello"), {-1, -2}):
            with self.subTest(s=s):
                seen = walk(s)
                self.assertEqual(sorted(map(repr, (i for i, _ in seen))), sorted(map(repr, s)))
                self.assertEqual([h for _, h in seen], [hash(i) for i, _ in seen])
                self.assertEqual([i for i, _ in seen], list(s))   # the set's own order

    def test_walk_past_the_end_and_before_the_start(self):
        self.assertIsNone(m.set_next_entry({1}, 10**6))
        for pos in (-1, -2**63):
            with self.subTest(pos=pos):
                with self.assertRaisesRegex(ValueError, "^position must not be negative$"):
                    m.set_next_entry({1}, pos)

    def test_update(self):
        s = {1}
        self.assertEqual(m.set_update(s, [2, 3, 2]), 0)
        self.assertEqual(s, {1, 2, 3})
        self.assertEqual(m.set_update(s, {4: None}), 0)
        self.assertEqual(m.set_update(s, frozenset({5})), 0)
        self.assertEqual(s, {1, 2, 3, 4, 5})

    def test_update_errors_pass_through(self):
        def gen():
            yield 9
            raise KeyError("boom")
        s = set()
        with self.assertRaisesRegex(KeyError, "boom"):
            m.set_update(s, gen())
        self.assertEqual(s, {9})
        with self.assertRaises(TypeError):
            m.set_update(s, [[1]])
        with self.assertRaises(TypeError):
            m.set_update(s, 3)

    def test_non_set_keeps_the_interpreters_error(self):
        with self.assertRaisesRegex(SystemError, "bad argument to internal function"):
            m.set_update([], [])
        with self.assertRaisesRegex(SystemError, "bad argument to internal function"):
            m.set_next_entry([1], 0)

    def test_null_refused(self):
        for call in (lambda: m.set_update(None, []), lambda: m.set_update(set(), None),
                     lambda: m.set_next_entry(None, 0)):
            with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
                call()

    def test_argument_formats(self):
        with self.assertRaises(TypeError):
            m.set_next_entry(set(), "0")
        with self.assertRaises(TypeError):
            m.set_update(set())


if __name__ == "__main__":
    unittest.main()
