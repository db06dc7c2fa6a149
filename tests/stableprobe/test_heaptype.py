"""Heap types with sizes relative to their base: where the interpreter places the type data,
the methods that fill and read it, and the byte member, absolute or relative."""
import unittest

from common import stableprobe as m

HEADER = 16   # the bare object header on this host
ALIGN = m.ALIGNOF_MAX_ALIGN_T


def round_up(n):
    return -(-n // ALIGN) * ALIGN


class SizedTest(unittest.TestCase):
    def test_alignment_constant(self):
        self.assertEqual(ALIGN, 16)
        self.assertIsNone(m.test_alignof_max_align_t())

    def test_type_data_placement(self):
        # (extra_base_size, basicsize): relative requests (negative) and absolute sizes.
        for extra, basicsize in [(8, -1), (0, -17), (0, -1), (16, -16), (1, -31), (0, -32),
                                 (24, -8), (0, -100)]:
            with self.subTest(extra=extra, basicsize=basicsize):
                base, sub, inst, addr, off, size = m.make_sized_heaptypes(extra, basicsize)
                self.assertEqual(base.__basicsize__, HEADER + extra)
                self.assertEqual(addr - id(inst), off)
                self.assertEqual(off, HEADER + round_up(extra))
                self.assertEqual(size, round_up(-basicsize))
                self.assertEqual(sub.__basicsize__, off + size)
                self.assertIs(type(inst), sub)
                self.assertEqual((base.__module__, base.__qualname__), ("_hostprobe", "Base"))
                self.assertEqual((sub.__module__, sub.__qualname__), ("_hostprobe", "Sub"))
                self.assertTrue(issubclass(sub, base))

    def test_sizes_the_interpreter_refuses(self):
        for extra, basicsize in [(-8, -1), (0, 8)]:
            with self.subTest(extra=extra, basicsize=basicsize):
                with self.assertRaisesRegex(TypeError, "is too small for base"):
                    m.make_sized_heaptypes(extra, basicsize)


class DataMethodsTest(unittest.TestCase):
    def test_fill_and_read(self):
        base = m.make_sized_heaptypes(8, -1)[0]
        for make in (lambda: m.subclass_heaptype(base, -24, 0),
                     lambda: m.subclass_var_heaptype(base, -24, 0, 12345)):
            t = make()
            o = t()
            self.assertEqual(o.get_data(), bytes(round_up(24)))
            self.assertIsNone(o.set_data_to_3s(1, 2, key=3))   # arguments are ignored
            self.assertEqual(o.get_data("ignored"), b"\3" * round_up(24))

    def test_var_subtype_needs_four_arguments(self):
        with self.assertRaises(TypeError):
            m.subclass_var_heaptype(object, -8, 0)


class MemberTest(unittest.TestCase):
    def test_member_offsets_are_absolute(self):
        # (extra, basicsize, offset, relative) -> the member's absolute offset
        for args, absolute in [((0, -1, 0, True), 16), ((8, -8, 0, True), 32),
                               ((0, -16, 15, True), 31), ((0, 32, 16, False), 16),
                               ((0, 32, 31, False), 31)]:
            with self.subTest(args=args):
                o = m.make_heaptype_with_member(*args)()
                self.assertEqual(o.get_memb(), 0)
                o.set_memb(7)
                self.assertEqual((o.get_memb(), o.get_memb_offset()), (7, absolute))
                o.set_memb(-5)
                self.assertEqual(o.get_memb(), -5)

    def test_relative_member_records_are_refused(self):
        o = m.make_heaptype_with_member(0, -1, 0, True)()
        with self.assertRaisesRegex(SystemError, "PyMember_GetOne used with Py_RELATIVE_OFFSET"):
            o.get_memb_relative()
        with self.assertRaisesRegex(SystemError, "PyMember_SetOne used with Py_RELATIVE_OFFSET"):
            o.set_memb_relative(1)

    def test_relative_offset_out_of_range(self):
        with self.assertRaisesRegex(SystemError, "Member offset out of range"):
            m.make_heaptype_with_member(0, -1, 1, True)

    def test_member_outside_the_instance_data_is_refused(self):
        # Absolute offsets in the header or past the end would write outside the type's data.
        for offset in (0, 8, 15, 32, 1000, -4):
            with self.subTest(offset=offset):
                o = m.make_heaptype_with_member(0, 32, offset, False)()
                for call in (o.get_memb, lambda: o.set_memb(1), o.get_memb_offset):
                    with self.assertRaisesRegex(ValueError, "memb lies outside the instance data"):
                        call()


if __name__ == "__main__":
    unittest.main()
