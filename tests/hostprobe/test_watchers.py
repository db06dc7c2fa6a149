"""The watcher part: dictionary and type watchers log events, code watchers count them, function
watchers forward them to a Python callable.  Watchers are process-wide, so every row runs in a
child interpreter; the rows of one child run in order."""
import unittest

from common import hostprobe as h, run_rows

DICT_ROWS = [
    ("before", "h.get_dict_watcher_events()"),
    ("events", "[w := h.add_dict_watcher(0), d := {}, h.watch_dict(w, d), d.__setitem__('a', 1),"
               " d.__setitem__('a', 2), d.__setitem__('b', 3), d.__delitem__('a'), d.clear(),"
               " d.update(x=1), h.unwatch_dict(w, d), d.__setitem__('z', 0),"
               " h.watch_dict(w, d), globals().__setitem__('d', None),"
               " h.get_dict_watcher_events()][-1]"),
    ("two", "[w2 := h.add_dict_watcher(2), e := {}, h.watch_dict(w, e), h.watch_dict(w2, e),"
            " e.__setitem__(1, 1), h.get_dict_watcher_events()[-2:]][-1]"),
    ("same_list", "h.get_dict_watcher_events() is h.get_dict_watcher_events()"),
    ("boom", "[w3 := h.add_dict_watcher(1), f := {}, h.watch_dict(w3, f), f.__setitem__(1, 1),"
             " h.clear_dict_watcher(w3)][-1]"),
    ("clear_one", "[h.clear_dict_watcher(w2), len(h.get_dict_watcher_events()) > 0][-1]"),
    ("clear_last", "[h.clear_dict_watcher(w), h.get_dict_watcher_events()][-1]"),
    ("kind_str", "h.add_dict_watcher('0')"),
    ("clear_str", "h.clear_dict_watcher('0')"),
    ("clear_bad", "h.clear_dict_watcher(99)"),
    ("watch_bad", "h.watch_dict(99, {})"),
    ("watch_nondict", "[w4 := h.add_dict_watcher(0), h.watch_dict(w4, [])][-1]"),
    ("watch_count", "h.watch_dict(0)"),
]

TYPE_ROWS = [
    ("before", "h.get_type_modified_events()"),
    ("wrap", "[w := h.add_type_watcher(2), C := type('C', (), {}), h.watch_type(w, C),"
             " setattr(C, 'x', 1), h.get_type_modified_events() == [[C]]][-1]"),
    ("plain", "[w0 := h.add_type_watcher(0), h.watch_type(w0, C), setattr(C, 'y', 2),"
              " h.get_type_modified_events()[-2:] == [[C], C]][-1]"),
    ("unwatched", "[h.unwatch_type(w, C), h.unwatch_type(w0, C), setattr(C, 'z', 3),"
                  " len(h.get_type_modified_events())][-1]"),
    ("cleared", "[h.clear_type_watcher(w), h.clear_type_watcher(w0),"
                " h.get_type_modified_events()][-1]"),
    ("nontype", "[w1 := h.add_type_watcher(0), h.watch_type(w1, 5)][-1]"),
]

CODE_ROWS = [
    ("add", "[w := h.add_code_watcher(0), compile('x = 1', 's', 'exec') and None,"
            " h.get_code_watcher_num_created_events(0) >= 1][-1]"),
    ("destroyed", "[compile('y = 2', 's', 'exec') and None,"
                  " h.get_code_watcher_num_destroyed_events(0) >= 1][-1]"),
    ("other_slot", "h.get_code_watcher_num_created_events(1)"),
    ("clear", "[h.clear_code_watcher(w), h.get_code_watcher_num_created_events(0),"
              " h.get_code_watcher_num_destroyed_events(0)]"),
    ("bad_which", "h.add_code_watcher(3)"),
    ("bad_slot", "h.get_code_watcher_num_created_events(5)"),
    ("neg_slot", "h.get_code_watcher_num_destroyed_events(-1)"),
    ("str_slot", "h.get_code_watcher_num_created_events('0')"),
    ("str_clear", "h.clear_code_watcher('0')"),
    ("bad_clear", "h.clear_code_watcher(99)"),
    ("too_many", "h.allocate_too_many_code_watchers()"),
    ("after", "[w := h.add_code_watcher(1), h.clear_code_watcher(w)][-1]"),
]

# The watcher sees every function of the process: the rows keep the events of one function,
# told by its id (the destroy event passes the id in place of the dying function).
FUNC_PRELUDE = """
import _hostprobe as h
seen = []
def record(kind, func, value):
    seen.append((kind, func if isinstance(func, int) else id(func), value))
def of(f_id):
    return [(k, v) for k, i, v in seen if i == f_id]
"""
FUNC_ROWS = [
    ("events", "[w := h.add_func_watcher(record), exec('def f(): pass', globals()),"
               " h.set_func_defaults_via_capi(f, (1,)), i := id(f), globals().pop('f') and None,"
               " of(i)][-1] == [(h.PYFUNC_EVENT_CREATE, None),"
               " (h.PYFUNC_EVENT_MODIFY_DEFAULTS, (1,)), (h.PYFUNC_EVENT_DESTROY, None)]"),
    ("kwdefaults", "[exec('def g(*, a=1): pass', globals()),"
                   " h.set_func_kwdefaults_via_capi(g, {'a': 2}), of(id(g))[-1]][-1]"),
    ("builtin", "h.add_func_watcher(len)"),
    ("bound", "h.add_func_watcher(ValueError().with_traceback)"),
    ("second", "[w2 := h.add_func_watcher(lambda *a: None), w2 != w][-1]"),
    ("third", "h.add_func_watcher(lambda *a: None)"),
    ("clear_unknown", "h.clear_func_watcher(7)"),
    ("clear_str", "h.clear_func_watcher('0')"),
    ("clear", "[h.clear_func_watcher(w2), h.clear_func_watcher(w)]"),
    ("clear_again", "h.clear_func_watcher(w)"),
    ("too_many", "h.allocate_too_many_func_watchers()"),
    ("after", "[w := h.add_func_watcher(lambda *a: None), h.clear_func_watcher(w)][-1]"),
    ("raising", "[w := h.add_func_watcher(lambda *a: 1 / 0), exec('def k(): pass'),"
                " h.clear_func_watcher(w)][-1]"),
]


class WatcherTest(unittest.TestCase):
    def check(self, rows, expected, **kwargs):
        out = run_rows(self, rows, **kwargs)
        for label, want in expected.items():
            with self.subTest(label=label):
                self.assertEqual(out[label], want)

    def test_dict_watchers(self):
        self.check(DICT_ROWS, {
            "before": ("RAISE", "RuntimeError no watchers active"),
            # Merging into an empty dict clones the other one.
            "events": ("VALUE", repr(["new:a:1", "mod:a:2", "new:b:3", "del:a", "clear",
                                      "clone", "dealloc"])),
            "two": ("VALUE", repr(["new:1:1", "second"])),
            "same_list": ("VALUE", "True"),
            "boom": ("VALUE", "None"),
            "clear_one": ("VALUE", "True"),
            "clear_last": ("RAISE", "RuntimeError no watchers active"),
            "kind_str": ("RAISE", "TypeError 'str' object cannot be interpreted as an integer"),
            "clear_str": ("RAISE", "TypeError 'str' object cannot be interpreted as an integer"),
            "clear_bad": ("RAISE", "ValueError Invalid dict watcher ID 99"),
            "watch_bad": ("RAISE", "ValueError Invalid dict watcher ID 99"),
            "watch_nondict": ("RAISE", "ValueError Cannot watch non-dictionary"),
            "watch_count": ("RAISE", "TypeError watch_dict expected 2 arguments, got 1"),
        })

    def test_type_watchers(self):
        out = run_rows(self, TYPE_ROWS)
        self.assertEqual(out["before"], ("RAISE", "RuntimeError no watchers active"))
        self.assertEqual(out["wrap"], ("VALUE", "True"))
        self.assertEqual(out["plain"], ("VALUE", "True"))
        self.assertEqual(out["unwatched"], ("VALUE", "3"))
        self.assertEqual(out["cleared"], ("RAISE", "RuntimeError no watchers active"))
        self.assertEqual(out["nontype"], ("RAISE", "ValueError Cannot watch non-type"))

    def test_code_watchers(self):
        self.check(CODE_ROWS, {
            "add": ("VALUE", "True"),
            "destroyed": ("VALUE", "True"),
            "other_slot": ("VALUE", "0"),
            "clear": ("VALUE", "[None, 0, 0]"),
            "bad_which": ("RAISE", "ValueError invalid watcher 3"),
            "bad_slot": ("RAISE", "ValueError invalid watcher 5"),
            "neg_slot": ("RAISE", "ValueError invalid watcher -1"),
            "str_slot": ("RAISE", "TypeError 'str' object cannot be interpreted as an integer"),
            "str_clear": ("RAISE", "TypeError 'str' object cannot be interpreted as an integer"),
            "bad_clear": ("RAISE", "ValueError Invalid code watcher ID 99"),
            "too_many": ("RAISE", "RuntimeError no more code watcher IDs available"),
            "after": ("VALUE", "None"),
        })

    def test_function_watchers(self):
        self.check(FUNC_ROWS, {
            "events": ("VALUE", "True"),
            "kwdefaults": ("VALUE", "(4, {'a': 2})"),
            "builtin": ("RAISE", "TypeError 'func' must be a function"),
            "bound": ("RAISE", "TypeError 'func' must be a function"),
            "second": ("VALUE", "True"),
            "third": ("RAISE", "RuntimeError no free test watchers"),
            "clear_unknown": ("RAISE", "ValueError invalid watcher 7"),
            "clear_str": ("RAISE", "TypeError 'str' object cannot be interpreted as an integer"),
            "clear": ("VALUE", "[None, None]"),
            "clear_again": ("RAISE", "ValueError invalid watcher 0"),
            "too_many": ("RAISE", "RuntimeError no more func watcher IDs available"),
            "after": ("VALUE", "None"),
            "raising": ("VALUE", "None"),
        }, prelude=FUNC_PRELUDE)

    def test_constants_and_docstrings(self):
        self.assertEqual([h.PYFUNC_EVENT_CREATE, h.PYFUNC_EVENT_DESTROY,
                          h.PYFUNC_EVENT_MODIFY_CODE, h.PYFUNC_EVENT_MODIFY_DEFAULTS,
                          h.PYFUNC_EVENT_MODIFY_KWDEFAULTS], [0, 1, 2, 3, 4])
        signatures = {"watch_dict": "watcher_id, dict", "unwatch_dict": "watcher_id, dict",
                      "watch_type": "watcher_id, type", "unwatch_type": "watcher_id, type",
                      "set_func_defaults_via_capi": "func, defaults",
                      "set_func_kwdefaults_via_capi": "func, defaults"}
        for name, params in signatures.items():
            f = getattr(h, name)
            with self.subTest(name=name):
                self.assertEqual((f.__text_signature__, f.__doc__),
                                 (f"($module, {params}, /)", None))
        self.assertIsNone(h.add_dict_watcher.__doc__)

    def test_clearing_a_foreign_id_keeps_the_log(self):
        # Id 0 is the interpreter's own dict watcher, added at start-up.  Clearing it through
        # the module must not end the log that the module's own watcher still appends to.
        rows = [
            ("ours", "[w := h.add_dict_watcher(0), d := {}, h.watch_dict(w, d)][0] != 0"),
            ("foreign", "h.clear_dict_watcher(0)"),
            ("log", "[d.__setitem__('k', 'v'), h.get_dict_watcher_events()][-1]"),
            ("last", "[h.clear_dict_watcher(w), h.get_dict_watcher_events()][-1]"),
        ]
        out = run_rows(self, rows)
        self.assertEqual(out, {"ours": ("VALUE", "True"), "foreign": ("VALUE", "None"),
                               "log": ("VALUE", repr(["new:k:v"])),
                               "last": ("RAISE", "RuntimeError no watchers active")})


if __name__ == "__main__":
    unittest.main()
