"""Deprecated positional and keyword use: every warned and unwarned case, types included."""
import unittest
import warnings

import support

m = support.import_built(unittest.TestCase(), "_signetprobe")

V314 = "will become a keyword-only parameter in Python 3.14."
P14 = "Parameter 'a' " + V314


def star(head, fn, tail):
    return f"{head} to {fn}() is deprecated. {tail}"


T = {
    'pos0_len1': star("Passing positional arguments", "depr_star_pos0_len1", P14),
    'pos0_len2': star("Passing positional arguments", "depr_star_pos0_len2",
                      "Parameters 'a' and 'b' will become keyword-only parameters in Python 3.14."),
    'pos0_len3': star("Passing positional arguments", "depr_star_pos0_len3_with_kwd",
                      "Parameters 'a', 'b' and 'c' will become keyword-only parameters in Python 3.14."),
    'pos1_len1_opt': star("Passing 2 positional arguments", "depr_star_pos1_len1_opt",
                          "Parameter 'b' " + V314),
    'pos1_len1': star("Passing 2 positional arguments", "depr_star_pos1_len1", "Parameter 'b' " + V314),
    'pos1_len2': star("Passing more than 1 positional argument", "depr_star_pos1_len2_with_kwd",
                      "Parameters 'b' and 'c' will become keyword-only parameters in Python 3.14."),
    'pos2_len1': star("Passing 3 positional arguments", "depr_star_pos2_len1", "Parameter 'c' " + V314),
    'pos2_len2': star("Passing more than 2 positional arguments", "depr_star_pos2_len2",
                      "Parameters 'c' and 'd' will become keyword-only parameters in Python 3.14."),
    'pos2_len2_kwd': star("Passing more than 2 positional arguments", "depr_star_pos2_len2_with_kwd",
                          "Parameters 'c' and 'd' will become keyword-only parameters in Python 3.14."),
    'noinline': star("Passing more than 1 positional argument", "depr_star_noinline",
                     "Parameters 'b' and 'c' will become keyword-only parameters in Python 3.14."),
    'multi': star("Passing more than 1 positional argument", "depr_star_multi",
                  "Parameter 'b' will become a keyword-only parameter in Python 3.16. Parameters 'c' "
                  "and 'd' will become keyword-only parameters in Python 3.15. Parameters 'e', 'f' and "
                  "'g' will become keyword-only parameters in Python 3.14."),
    'new': star("Passing positional arguments", "_signetprobe.DeprStarNew", P14),
    'new_cloned': star("Passing positional arguments", "_signetprobe.DeprStarNew.cloned", P14),
    'init': star("Passing positional arguments", "_signetprobe.DeprStarInit", P14),
    'init_cloned': star("Passing positional arguments", "_signetprobe.DeprStarInit.cloned", P14),
    'init_noinline': star("Passing more than 1 positional argument", "_signetprobe.DeprStarInitNoInline",
                          "Parameters 'b' and 'c' will become keyword-only parameters in Python 3.14."),
    'kwd_req1': "Passing keyword argument 'b' to depr_kwd_required_1() is deprecated. Parameter 'b' "
                "will become positional-only in Python 3.14.",
    'kwd_req2': "Passing keyword arguments 'b' and 'c' to depr_kwd_required_2() is deprecated. "
                "Parameters 'b' and 'c' will become positional-only in Python 3.14.",
    'kwd_opt1': "Passing keyword argument 'b' to depr_kwd_optional_1() is deprecated. Parameter 'b' "
                "will become positional-only in Python 3.14.",
    'kwd_opt2': "Passing keyword arguments 'b' and 'c' to depr_kwd_optional_2() is deprecated. "
                "Parameters 'b' and 'c' will become positional-only in Python 3.14.",
    'kwd_opt3': "Passing keyword arguments 'a', 'b' and 'c' to depr_kwd_optional_3() is deprecated. "
                "Parameters 'a', 'b' and 'c' will become positional-only in Python 3.14.",
    'kwd_reqopt': "Passing keyword arguments 'b' and 'c' to depr_kwd_required_optional() is deprecated. "
                  "Parameters 'b' and 'c' will become positional-only in Python 3.14.",
    'kwd_noinline': "Passing keyword arguments 'b' and 'c' to depr_kwd_noinline() is deprecated. "
                    "Parameters 'b' and 'c' will become positional-only in Python 3.14.",
    'kwd_multi': "Passing keyword arguments 'b', 'c', 'd', 'e', 'f' and 'g' to depr_kwd_multi() is "
                 "deprecated. Parameter 'b' will become positional-only in Python 3.14. Parameters "
                 "'c' and 'd' will become positional-only in Python 3.15. Parameters 'e', 'f' and "
                 "'g' will become positional-only in Python 3.16.",
    'multi_kwd': "Passing keyword arguments 'b' and 'c' to depr_multi() is deprecated. Parameter 'b' "
                 "will become positional-only in Python 3.14. Parameter 'c' will become "
                 "positional-only in Python 3.15.",
    'multi_pos': "Passing more than 4 positional arguments to depr_multi() is deprecated. Parameter 'e' "
                 "will become a keyword-only parameter in Python 3.15. Parameter 'f' will become a "
                 "keyword-only parameter in Python 3.14.",
    'kwd_new': "Passing keyword argument 'a' to _signetprobe.DeprKwdNew() is deprecated. Parameter 'a' "
               "will become positional-only in Python 3.14.",
    'kwd_init': "Passing keyword argument 'a' to _signetprobe.DeprKwdInit() is deprecated. Parameter 'a' "
                "will become positional-only in Python 3.14.",
    'kwd_init_noinline': "Passing keyword arguments 'b' and 'c' to _signetprobe.DeprKwdInitNoInline() is "
                         "deprecated. Parameters 'b' and 'c' will become positional-only in Python 3.14.",
}

# (call, key of the expected warning or None, expected exception or None)
CASES = [
    (lambda: m.depr_star_pos0_len1(a=1), None, None),
    (lambda: m.depr_star_pos0_len1(1), 'pos0_len1', None),
    (lambda: m.depr_star_pos0_len2(1, b=2), 'pos0_len2', None),
    (lambda: m.depr_star_pos0_len2(1, 2), 'pos0_len2', None),
    (lambda: m.depr_star_pos0_len2(a=1, b=2), None, None),
    (lambda: m.depr_star_pos0_len3_with_kwd(1, 2, 3, d=4), 'pos0_len3', None),
    (lambda: m.depr_star_pos0_len3_with_kwd(1, 2, 3), 'pos0_len3', TypeError),
    (lambda: m.depr_star_pos0_len3_with_kwd(a=1, b=2, c=3, d=4), None, None),
    (lambda: m.depr_star_pos1_len1_opt(1), None, None),
    (lambda: m.depr_star_pos1_len1_opt(1, 2), 'pos1_len1_opt', None),
    (lambda: m.depr_star_pos1_len1_opt(1, b=2), None, None),
    (lambda: m.depr_star_pos1_len1(1, 2), 'pos1_len1', None),
    (lambda: m.depr_star_pos1_len1(1, 2, b=3), 'pos1_len1', TypeError),
    (lambda: m.depr_star_pos1_len2_with_kwd(1, 2, 3, d=4), 'pos1_len2', None),
    (lambda: m.depr_star_pos1_len2_with_kwd(1, 2, c=3, d=4), 'pos1_len2', None),
    (lambda: m.depr_star_pos1_len2_with_kwd(1, b=2, c=3, d=4), None, None),
    (lambda: m.depr_star_pos2_len1(1, 2, 3), 'pos2_len1', None),
    (lambda: m.depr_star_pos2_len1(1, 2, c=3), None, None),
    (lambda: m.depr_star_pos2_len1(1, 2, 3, 4), None, TypeError),
    (lambda: m.depr_star_pos2_len2(1, 2, 3, 4), 'pos2_len2', None),
    (lambda: m.depr_star_pos2_len2(1, 2, 3, d=4), 'pos2_len2', None),
    (lambda: m.depr_star_pos2_len2(1, 2, c=3, d=4), None, None),
    (lambda: m.depr_star_pos2_len2_with_kwd(1, 2, 3, 4, e=5), 'pos2_len2_kwd', None),
    (lambda: m.depr_star_pos2_len2_with_kwd(1, 2, c=3, d=4, e=5), None, None),
    (lambda: m.depr_star_noinline(1, 2), 'noinline', None),
    (lambda: m.depr_star_noinline(1, 2, 3, d='x'), 'noinline', None),
    (lambda: m.depr_star_noinline(1, b=2), None, None),
    (lambda: m.depr_star_noinline(1, b=2, d=b'x'), None, None),
    (lambda: m.depr_star_noinline(1, b=2, d=1), None, TypeError),
    (lambda: m.depr_star_multi(1, b=2, c=3, d=4, e=5, f=6, g=7, h=8), None, None),
    (lambda: m.depr_star_multi(1, 2, c=3, d=4, e=5, f=6, g=7, h=8), 'multi', None),
    (lambda: m.depr_star_multi(1, 2, 3, 4, 5, 6, 7, h=8), 'multi', None),
    (lambda: m.DeprStarNew(1), 'new', None),
    (lambda: m.DeprStarNew(a=1), None, None),
    (lambda: m.DeprStarNew(), None, None),
    (lambda: m.DeprStarNew().cloned(1), 'new_cloned', None),
    (lambda: m.DeprStarNew().cloned(a=1), None, None),
    (lambda: m.DeprStarInit(1), 'init', None),
    (lambda: m.DeprStarInit(a=1), None, None),
    (lambda: m.DeprStarInit().cloned(1), 'init_cloned', None),
    (lambda: m.DeprStarInitNoInline(1, 2), 'init_noinline', None),
    (lambda: m.DeprStarInitNoInline(1, 2, 3), 'init_noinline', None),
    (lambda: m.DeprStarInitNoInline(1, b=2), None, None),
    (lambda: m.DeprStarInitNoInline(1, 2, d=b'x'), 'init_noinline', None),
    (lambda: m.DeprStarInitNoInline(1, b=2, d=1), None, TypeError),
    (lambda: m.depr_kwd_required_1(1, 2), None, None),
    (lambda: m.depr_kwd_required_1(1, b=2), 'kwd_req1', None),
    (lambda: m.depr_kwd_required_1(a=1, b=2), None, TypeError),
    (lambda: m.depr_kwd_required_2(1, 2, 3), None, None),
    (lambda: m.depr_kwd_required_2(1, 2, c=3), 'kwd_req2', None),
    (lambda: m.depr_kwd_required_2(1, b=2, c=3), 'kwd_req2', None),
    (lambda: m.depr_kwd_optional_1(1), None, None),
    (lambda: m.depr_kwd_optional_1(1, 2), None, None),
    (lambda: m.depr_kwd_optional_1(1, b=2), 'kwd_opt1', None),
    (lambda: m.depr_kwd_optional_1(1, b=None), 'kwd_opt1', None),
    (lambda: m.depr_kwd_optional_2(1, 2, 3), None, None),
    (lambda: m.depr_kwd_optional_2(1, c=3), 'kwd_opt2', None),
    (lambda: m.depr_kwd_optional_2(1, 2, c=3), 'kwd_opt2', None),
    (lambda: m.depr_kwd_optional_3(a=1), 'kwd_opt3', None),
    (lambda: m.depr_kwd_optional_3(1, 2, 3), None, None),
    (lambda: m.depr_kwd_optional_3(1, c=3), 'kwd_opt3', None),
    (lambda: m.depr_kwd_optional_3(), None, None),
    (lambda: m.depr_kwd_required_optional(1, 2, 3), None, None),
    (lambda: m.depr_kwd_required_optional(1, 2, c=3), 'kwd_reqopt', None),
    (lambda: m.depr_kwd_required_optional(1, b=2), 'kwd_reqopt', None),
    (lambda: m.depr_kwd_required_optional(1, 2), None, None),
    (lambda: m.depr_kwd_noinline(1, 2, c=3), 'kwd_noinline', None),
    (lambda: m.depr_kwd_noinline(1, 2, d='x'), None, None),
    (lambda: m.depr_kwd_noinline(1, b=2), 'kwd_noinline', None),
    (lambda: m.depr_kwd_noinline(1, 2, 3, 'x'), None, None),
    (lambda: m.depr_kwd_multi(1, 2, 3, 4, 5, 6, 7, h=8), None, None),
    (lambda: m.depr_kwd_multi(1, 2, 3, 4, 5, 6, g=7, h=8), 'kwd_multi', None),
    (lambda: m.depr_multi(1, 2, 3, 4, 5, 6, g=7), 'multi_pos', None),
    (lambda: m.depr_multi(1, b=2, c=3, d=4, e=5, f=6, g=7), 'multi_kwd', None),
    (lambda: m.depr_multi(1, 2, 3, d=4, e=5, f=6, g=7), None, None),
    (lambda: m.depr_multi(1, 2, 3, 4, 5, f=6, g=7), 'multi_pos', None),
    (lambda: m.DeprKwdNew(a=1), 'kwd_new', None),
    (lambda: m.DeprKwdNew(1), None, None),
    (lambda: m.DeprKwdInit(a=1), 'kwd_init', None),
    (lambda: m.DeprKwdInit(1), None, None),
    (lambda: m.DeprKwdInitNoInline(1, 2, c=3), 'kwd_init_noinline', None),
    (lambda: m.DeprKwdInitNoInline(1, 2, d=b'x'), None, None),
    (lambda: m.DeprKwdInitNoInline(1, b=2), 'kwd_init_noinline', None),
    (lambda: m.DeprKwdInitNoInline(a=1, b=2), None, TypeError),
]


class Deprecations(unittest.TestCase):
    def test_table(self):
        for i, (call, key, exc) in enumerate(CASES):
            with self.subTest(case=i, key=key):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    if exc:
                        self.assertRaises(exc, call)
                    else:
                        call()
                if key is None:
                    self.assertEqual([str(w.message) for w in caught], [])
                else:
                    self.assertEqual([str(w.message) for w in caught], [T[key]])
                    self.assertIs(caught[0].category, DeprecationWarning)
                    self.assertEqual(caught[0].filename, __file__)
                if key is not None:
                    with warnings.catch_warnings():
                        warnings.simplefilter("error")
                        with self.assertRaises(DeprecationWarning) as cm:
                            call()
                        self.assertEqual(str(cm.exception), T[key])

    def test_results(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertIsInstance(m.DeprStarNew(1), m.DeprStarNew)
            self.assertIsInstance(m.DeprKwdNew(a=1), m.DeprKwdNew)
            self.assertIsInstance(m.DeprKwdInit(a=1), m.DeprKwdInit)
            self.assertIsNone(m.depr_star_multi(1, 2, 3, 4, 5, 6, 7, h=8))
            self.assertIsNone(m.DeprStarNew().cloned(1))

    def test_docstring_notes(self):
        def note(text):
            return "Note: " + text
        self.assertEqual(m.depr_kwd_multi.__doc__,
                         "Note: Passing keyword arguments 'b', 'c', 'd', 'e', 'f' and 'g' to\n"
                         "depr_kwd_multi() is deprecated. Parameter 'b' will become positional-\n"
                         "only in Python 3.14. Parameters 'c' and 'd' will become positional-\n"
                         "only in Python 3.15. Parameters 'e', 'f' and 'g' will become\n"
                         "positional-only in Python 3.16.\n")
        funcs = {'pos0_len1': m.depr_star_pos0_len1, 'multi': m.depr_star_multi,
                 'kwd_req1': m.depr_kwd_required_1, 'noinline': m.depr_star_noinline,
                 'new_cloned': m.DeprStarNew.cloned, 'init_cloned': m.DeprStarInit.cloned}
        for key, f in funcs.items():
            with self.subTest(key):
                doc = f.__doc__
                self.assertTrue(doc.endswith("\n"))
                self.assertTrue(all(len(line) <= 70 for line in doc.split("\n")))
                self.assertEqual(doc.replace("-\n", "-").replace("\n", " ").strip(), note(T[key]))
        kwd, pos = m.depr_multi.__doc__.split("\n\n\n")
        self.assertEqual(kwd.replace("-\n", "-").replace("\n", " "), note(T['multi_kwd']))
        self.assertEqual(pos.replace("-\n", "-").replace("\n", " ").strip(), note(T['multi_pos']))
        self.assertEqual(m.depr_star_noinline.__text_signature__, "($module, /, a, b, c=None, *, d='')")
        self.assertEqual(m.depr_kwd_noinline.__text_signature__, "($module, a, /, b, c=None, d='')")
        self.assertEqual(m.DeprStarNew.cloned.__text_signature__, "($self, /, a=None)")

    def test_error_filter_from_the_command_line(self):
        done = support.run_python("import _signetprobe as m; m.DeprStarNew(1)",
                                  "-W", "error::DeprecationWarning")
        self.assertNotEqual(done.returncode, 0)
        self.assertTrue(done.stderr.rstrip().endswith(
            "DeprecationWarning: " + T['new']), done.stderr)
        done = support.run_python("import _signetprobe as m; m.DeprStarNew(a=1)",
                                  "-W", "error::DeprecationWarning")
        self.assertEqual((done.returncode, done.stderr), (0, ''))


if __name__ == '__main__':
    unittest.main()
