"""TzCore(key) with its strong and weak caches, clear_cache, pickling, subclasses, and the
constructor's file handling; each cache case in a fresh child, so that earlier keys do not
fill the strong cache."""
import textwrap
import unittest

import support
from common import TzCore  # noqa: F401  (the module is built here)

PRELUDE = """\
import gc, io, pickle, weakref
import tzcore, tzcore._common, tzcore._tzpath
from tzcore import TzCore, TzCoreNotFoundError
"""


def child(code):
    """Runs `code` in a fresh interpreter and returns its standard output (it must succeed)."""
    r = support.run_python(PRELUDE + textwrap.dedent(code))
    if r.returncode != 0:
        raise AssertionError(f"child failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


# (name, code, expected output): each prints what it checks.
CACHE_CASES = [
    ("identity", """
        a = TzCore('America/New_York')
        print(a is TzCore('America/New_York'), TzCore.no_cache('America/New_York') is a,
              TzCore(key='America/New_York') is a)
     """, "True False True"),
    ("clear all", """
        a = TzCore('UTC'); TzCore.clear_cache(); b = TzCore('UTC')
        print(a is b, a.utcoffset(None), b.utcoffset(None))
     """, "False 0:00:00 0:00:00"),
    ("clear some", """
        a, b = TzCore('UTC'), TzCore('Asia/Tokyo')
        print(TzCore.clear_cache(only_keys=['UTC', 'Not/Cached', 5]))
        print(TzCore('UTC') is a, TzCore('Asia/Tokyo') is b)
     """, "None\nFalse True"),
    ("nine keys", """
        refs = [weakref.ref(TzCore('Etc/GMT+%d' % i)) for i in range(1, 10)]
        print([r() is not None for r in refs])
        TzCore.clear_cache(only_keys=['Etc/GMT+9', 'Not/Cached']); print(refs[8]() is None)
        TzCore.clear_cache(); print(any(r() is not None for r in refs))
     """, "[False, True, True, True, True, True, True, True, True]\nTrue\nFalse"),
    ("recent use moves to the front", """
        keep = weakref.ref(TzCore('Etc/GMT+1'))
        for i in range(2, 9): TzCore('Etc/GMT+%d' % i)
        TzCore('Etc/GMT+1')                      # a strong hit: now the most recent
        TzCore('Etc/GMT+9'); TzCore('Etc/GMT+10')
        print(keep() is not None)
     """, "True"),
    ("weak hit, still held", """
        held = TzCore('UTC')
        for i in range(1, 10): TzCore('Etc/GMT+%d' % i)
        print(TzCore('UTC') is held)
     """, "True"),
    ("pickling", """
        a = TzCore('America/New_York')
        print(repr(a), str(a), pickle.loads(pickle.dumps(a)) is a)
        n = TzCore.no_cache('Europe/Paris'); m = pickle.loads(pickle.dumps(n))
        print(m is n, m is TzCore('Europe/Paris'), m is pickle.loads(pickle.dumps(n)))
        print(TzCore._unpickle('UTC', 256) is TzCore('UTC'),
              TzCore._unpickle('UTC', 1) is TzCore('UTC'), a.__reduce__()[1])
        f = TzCore.from_file(open(tzcore._tzpath.find_tzfile('UTC'), 'rb'))
        try: pickle.dumps(f)
        except pickle.PicklingError as e: print(type(e).__module__, e)
     """, "tzcore.TzCore(key='America/New_York') America/New_York True\nFalse False False\n"
          "False True ('America/New_York', 1)\n"
          "_pickle Cannot pickle a TzCore file from a file stream."),
    ("subclass", """
        class Sub(TzCore): pass
        s = Sub('UTC')
        print(s is Sub('UTC'), s is TzCore('UTC'), type(Sub._weak_cache).__name__, repr(s))
        print(type(pickle.loads(pickle.dumps(s))).__name__, pickle.loads(pickle.dumps(s)) is s)
        r = weakref.ref(Sub('Asia/Tokyo')); gc.collect(); print(r() is None)
        class Sub2(Sub): pass
        print(Sub2._weak_cache is not Sub._weak_cache, Sub2('UTC') is not s)
        Sub.clear_cache(); print(Sub('UTC') is s, TzCore('UTC') is TzCore('UTC'))
        del Sub._weak_cache
        for f in (lambda: Sub('UTC'), Sub.clear_cache):
            try: f()
            except AttributeError as e: print('AttributeError')
     """, "True False WeakValueDictionary Sub(key='UTC')\nSub True\nTrue\nTrue True\n"
          "False True\nAttributeError\nAttributeError"),
    ("bad keys", """
        for k in (5, '../etc/passwd', 'Nowhere/Zone', '', ('UTC', 'x')):
            try: TzCore(k)
            except Exception as e: print(type(e).__name__, e)
        try: TzCore()
        except TypeError as e: print(e)
     """, "TypeError time zone key must be a str, not int\n"
          "ValueError Invalid time zone key: '../etc/passwd'\n"
          "TzCoreNotFoundError 'No time zone found with key Nowhere/Zone'\n"
          "ValueError Invalid time zone key: ''\n"
          "TypeError time zone key must be a str, not tuple\n"
          "TzCore() missing required argument 'key' (pos 1)"),
]

REENTRANT = """
busy = []
def act():
    if not busy:  # what act() does may compare keys again
        busy.append(1)
        try:
            ACTION
        finally:
            busy.pop()
class K(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        act(); return str.__eq__(self, other)
for k in ('UTC', 'Etc/GMT+1', 'Etc/GMT+2'): TzCore(k)
"""


class CacheTest(unittest.TestCase):
    def test_cases(self):
        for name, code, want in CACHE_CASES:
            with self.subTest(name):
                self.assertEqual(child(code).strip(), want)

    def test_reentrant_eq(self):
        cases = [
            ("TzCore.clear_cache()", """
                z = TzCore(K('Etc/GMT+3')); print(z.key, TzCore(K('Etc/GMT+3')).key)
                print(TzCore.clear_cache(only_keys=[K('UTC')]), TzCore(K('UTC')).key)
             """, "Etc/GMT+3 Etc/GMT+3\nNone UTC"),
            ("[TzCore('Etc/GMT+%d' % i) for i in range(5, 12)]", """
                print(TzCore(K('Etc/GMT+4')).utcoffset(None), TzCore(K('UTC')).key)
                print(TzCore.clear_cache(only_keys=[K('Etc/GMT+4'), K('UTC')]))
             """, "-1 day, 20:00:00 UTC\nNone"),
            ("TzCore.clear_cache(only_keys=['UTC', 'Etc/GMT+1'])", """
                print(TzCore(K('Etc/GMT+1')).key, TzCore(K('UTC')).key)
             """, "Etc/GMT+1 UTC"),
        ]
        for action, code, want in cases:
            with self.subTest(action):
                prog = REENTRANT.replace("ACTION", action) + textwrap.dedent(code)
                self.assertEqual(child(prog).strip(), want)
        raising = REENTRANT.replace("ACTION", "raise KeyError('eq')") + textwrap.dedent("""
            for f in (lambda: TzCore(K('UTC')),
                      lambda: TzCore.clear_cache(only_keys=[K('UTC')])):
                try: f()
                except KeyError as e: print('KeyError', e)
        """)
        self.assertEqual(child(raising).split("\n")[:2], ["KeyError 'eq'", "KeyError 'eq'"])

    def test_files_closed(self):
        out = child("""
            raw = open(tzcore._tzpath.find_tzfile('UTC'), 'rb').read()
            files = []
            def fake(key):
                files.append(io.BytesIO(raw)); return files[-1]
            tzcore._common.load_tzdata = fake
            print(TzCore.no_cache('Only/Here').utcoffset(None), files[-1].closed)
            z = TzCore('Only/Here'); print(z is TzCore('Only/Here'), files[-1].closed)
            saved = tzcore._common.load_data
            def bad_load(f): raise ValueError('bad data')
            tzcore._common.load_data = bad_load
            try: TzCore('Other/Here')
            except ValueError as e: print('ValueError', e, files[-1].closed)
            class BadClose(io.BytesIO):
                def close(self): raise OSError('close failed')
            tzcore._common.load_tzdata = lambda key: BadClose(raw)
            try: TzCore.no_cache('Other/Here')
            except OSError as e: print('OSError', e, repr(e.__context__))
            tzcore._common.load_data = saved
            try: TzCore.no_cache('Other/Here')
            except OSError as e: print('OSError', e, e.__context__)
            tzcore._common.load_tzdata = fake
            print(TzCore('Other/Here').key)
        """)
        self.assertEqual(out.splitlines(), [
            "0:00:00 True", "True True", "ValueError bad data True",
            "OSError close failed ValueError('bad data')", "OSError close failed None",
            "Other/Here"])

    def test_link_out_of_search_path(self):
        with support.temp_dir() as d:
            out = child(f"""
                import os, subprocess
                d = {d!r}
                with open(os.path.join(d, 'z.zi'), 'w') as f:
                    f.write('Zone Mine/Zone 2:00 - XYZ\\n')
                subprocess.run(['zic', '-d', d, os.path.join(d, 'z.zi')], check=True)
                os.symlink('/usr/share/zoneinfo/Asia/Tokyo', os.path.join(d, 'Out'))
                tzcore._tzpath.set_search_path([d])
                print(TzCore('Mine/Zone').tzname(None))
                try: TzCore('Out')
                except TzCoreNotFoundError as e: print('TzCoreNotFoundError')
            """)
        self.assertEqual(out.split(), ["XYZ", "TzCoreNotFoundError"])

    def test_repr_without_key_or_file(self):
        # Only a search function that answers for None makes such a zone.
        r = support.run_python(textwrap.dedent("""
            import sys, types
            fake = types.ModuleType('tzcore._tzpath')
            fake.find_tzfile = lambda key: '/usr/share/zoneinfo/UTC'
            fake.TZPATH, fake.set_search_path, fake._find_in = (), None, None
            sys.modules['tzcore._tzpath'] = fake
            from tzcore import TzCore
            z = TzCore.no_cache(None)
            print(repr(z), str(z), z.utcoffset(None))
        """))
        self.assertEqual(r.stdout.strip(), "tzcore.TzCore(key=None) tzcore.TzCore(key=None) 0:00:00",
                         r.stderr)

    def test_subinterpreters(self):
        code = ("import weakref\nfrom tzcore import TzCore\n"
                "refs = [weakref.ref(TzCore('Etc/GMT+%d' % i)) for i in range(1, 10)]\n"
                "alive = [r() is not None for r in refs][:2]\n"
                "print(TzCore('UTC') is TzCore('UTC'), alive)\n")
        out = support.run_subinterpreters(code, code, threads=1)
        self.assertEqual(out.splitlines(), ["True [False, True]"] * 2)


if __name__ == "__main__":
    unittest.main()
