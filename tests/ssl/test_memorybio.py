"""MemoryBIO and the memory-buffer transport of connections (no peer needed)."""
import re
import unittest

import common
import support

_ssl = support.import_built(unittest.TestCase(), "_ssl")


def client():
    return common.client_context(_ssl)


class MemoryBIOTest(unittest.TestCase):
    def test_pipe(self):
        b = _ssl.MemoryBIO()
        self.assertEqual((b.pending, b.eof, b.read()), (0, False, b""))
        self.assertEqual((b.write(b"abc"), b.pending, b.read(2), b.read(), b.eof),
                         (3, 3, b"ab", b"c", False))
        self.assertEqual(b.write(bytearray(b"xyz")), 3)
        self.assertEqual(b.write(memoryview(b"12")), 2)
        self.assertEqual(b.write(b""), 0)
        self.assertEqual(b.read(-5), b"xyz12")
        b.write(b"tail")
        b.write_eof()
        self.assertFalse(b.eof)                     # bytes still pending
        self.assertEqual(b.read(100), b"tail")
        self.assertTrue(b.eof)
        with self.assertRaises(_ssl.SSLError) as cm:
            b.write(b"x")
        self.assertEqual(cm.exception.args, ("cannot write() after write_eof()",))
        b.write_eof()                               # a second marker is harmless
        self.assertTrue(b.eof)

    def test_bad_input(self):
        for args, kwargs in [((1,), {}), ((), {"x": 1})]:
            with self.assertRaises(TypeError):
                _ssl.MemoryBIO(*args, **kwargs)
        b = _ssl.MemoryBIO()
        for bad in ["text", 1, None]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                b.write(bad)
        with self.assertRaises(OverflowError):
            b.read(2**31)
        with self.assertRaises(TypeError):
            b.read(1.0)
        with self.assertRaises(TypeError):
            class Sub(_ssl.MemoryBIO):
                pass

    def test_write_refuses_more_than_an_int(self):
        b = _ssl.MemoryBIO()
        with self.assertRaises(OverflowError):
            b.write(bytes(2**31))           # calloc: pages stay untouched
        self.assertEqual(b.pending, 0)

    def test_docstrings(self):
        self.assertEqual(_ssl.MemoryBIO.read.__text_signature__, "($self, size=-1, /)")
        self.assertTrue(_ssl.MemoryBIO.write_eof.__doc__.endswith(
            'When all data has been read, the "eof" property will be True.'))
        self.assertEqual(_ssl.MemoryBIO.pending.__doc__,
                         "The number of bytes pending in the memory BIO.")


class BioConnectionTest(unittest.TestCase):
    def test_wrap_bio(self):
        ctx = client()
        inc, out = _ssl.MemoryBIO(), _ssl.MemoryBIO()
        o = ctx._wrap_bio(inc, out, False, "example.org")
        self.assertEqual((o.server_hostname, o.server_side, o.owner, o.session_reused),
                         ("example.org", False, None, False))
        self.assertIs(o.context, ctx)
        self.assertIsNone(o.session)        # nothing negotiated yet
        with self.assertRaises(_ssl.SSLWantReadError) as cm:
            o.do_handshake()
        self.assertEqual(cm.exception.args[0], 2)
        self.assertEqual(cm.exception.errno, 2)
        self.assertTrue(out.read().startswith(b"\x16\x03\x01"))
        with self.assertRaises(_ssl.SSLWantReadError):
            o.read(1)
        inc.write_eof()
        with self.assertRaises(_ssl.SSLEOFError) as cm:
            o.do_handshake()
        self.assertEqual(cm.exception.args[0], 8)
        self.assertEqual(o.pending(), 0)

    def test_plain_error_text(self):
        # An error without a library code reads "<text> (_ssl:<line>)", the line of its site.
        o = client()._wrap_bio(_ssl.MemoryBIO(), _ssl.MemoryBIO(), False)
        lines = {}
        for site, op in [("do_handshake", o.do_handshake), ("read", lambda: o.read(1))]:
            with self.subTest(site=site):
                with self.assertRaises(_ssl.SSLWantReadError) as cm:
                    op()
                e = cm.exception
                m = re.fullmatch(r"The operation did not complete \(read\) \(_ssl:(\d+)\)",
                                 e.args[1])
                self.assertIsNotNone(m, e.args)
                self.assertEqual((len(e.args), e.args[0], e.errno, e.strerror, str(e), e.reason,
                                  e.library), (2, 2, 2, e.args[1], e.args[1], None, None))
                self.assertEqual(e.__dict__, {"reason": None, "library": None})
                lines[site] = int(m.group(1))
        self.assertNotEqual(lines["do_handshake"], lines["read"])

    def test_hostname_and_argument_errors(self):
        ctx = client()
        bio = _ssl.MemoryBIO
        for name in ["", ".x", b".x", bytearray(b"")]:
            with self.subTest(name=name):
                with self.assertRaises(ValueError) as cm:
                    ctx._wrap_bio(bio(), bio(), False, name)
                self.assertEqual(str(cm.exception), "server_hostname cannot be an empty "
                                                    "string or start with a leading dot.")
        for name in ["a\0b", b"a\0b"]:
            with self.assertRaises(ValueError):
                ctx._wrap_bio(bio(), bio(), False, name)
        with self.assertRaises(UnicodeError):
            ctx._wrap_bio(bio(), bio(), False, "bücher.example")
        for name, expect in [(b"host.example", "host.example"),
                             (bytearray(b"h.example"), "h.example"), ("::1", "::1"),
                             ("127.0.0.1", "127.0.0.1"), (None, None)]:
            self.assertEqual(ctx._wrap_bio(bio(), bio(), False, name).server_hostname, expect)
        with self.assertRaises(TypeError) as cm:
            ctx._wrap_bio(1, bio(), False)
        self.assertEqual(str(cm.exception),
                         "_wrap_bio() argument 'incoming' must be _ssl.MemoryBIO, not int")
        with self.assertRaises(TypeError) as cm:
            ctx._wrap_bio(bio(), None, False)
        self.assertEqual(str(cm.exception),
                         "_wrap_bio() argument 'outgoing' must be _ssl.MemoryBIO, not None")
        with self.assertRaises(TypeError) as cm:
            ctx._wrap_socket(bio(), False)
        self.assertIn("_wrap_socket() argument 'sock' must be", str(cm.exception))
        with self.assertRaises(TypeError):
            ctx._wrap_bio(bio(), bio(), False, 1)

    def test_context_mismatch(self):
        bio = _ssl.MemoryBIO
        cases = [(16, True, "Cannot create a server socket with a PROTOCOL_TLS_CLIENT context"),
                 (17, False, "Cannot create a client socket with a PROTOCOL_TLS_SERVER context")]
        for proto, server_side, text in cases:
            with self.subTest(proto=proto):
                with self.assertRaises(_ssl.SSLError) as cm:
                    _ssl._SSLContext(proto)._wrap_bio(bio(), bio(), server_side)
                self.assertEqual(cm.exception.args[0], 0)
                self.assertRegex(cm.exception.args[1], "^" + text + r" \(_ssl:\d+\)$")
                self.assertIsNone(cm.exception.reason)
                self.assertIsNone(cm.exception.library)

    def test_attributes(self):
        ctx, other = client(), client()
        bio = _ssl.MemoryBIO

        class Owner:
            pass

        owner = Owner()
        o = ctx._wrap_bio(bio(), bio(), False, owner=owner)
        self.assertIs(o.owner, owner)
        del owner
        support_gc()
        self.assertIsNone(o.owner)
        with self.assertRaises(TypeError):
            o.owner = 1                     # an int cannot be weakly referenced
        self.assertIsNone(o.owner)
        o.context = other
        self.assertIs(o.context, other)
        with self.assertRaises(TypeError) as cm:
            o.context = 1
        self.assertEqual(str(cm.exception), "The value must be a SSLContext")
        for attr in ["context", "owner", "session"]:
            with self.subTest(attr=attr):
                with self.assertRaises(AttributeError) as cm:
                    delattr(o, attr)
                self.assertEqual(str(cm.exception), "cannot delete attribute")
        with self.assertRaises(TypeError) as cm:
            o.session = 1
        self.assertEqual(str(cm.exception), "Value is not a SSLSession.")
        for attr in ["server_side", "server_hostname", "session_reused"]:
            with self.assertRaises(AttributeError):
                setattr(o, attr, 1)
        with self.assertRaises(TypeError):
            ctx._wrap_bio(bio(), bio(), False, owner=1)

    def test_read_arguments(self):
        o = client()._wrap_bio(_ssl.MemoryBIO(), _ssl.MemoryBIO(), False)
        for args in [(), (1, bytearray(1), 3)]:
            with self.assertRaises(TypeError) as cm:
                o.read(*args)
            self.assertEqual(str(cm.exception), "_ssl._SSLSocket.read requires 1 to 2 arguments")
        with self.assertRaises(ValueError) as cm:
            o.read(-1)
        self.assertEqual(str(cm.exception), "size should not be negative")
        with self.assertRaises(TypeError):
            o.read(1, b"read-only")
        with self.assertRaises(TypeError):
            o.read("1")
        self.assertEqual(o.read(0), b"")
        self.assertEqual(o.read(5, bytearray()), 0)
        with self.assertRaises(TypeError):
            o.write("text")
        self.assertEqual(_ssl._SSLSocket.read.__doc__,
                         "read(size, [buffer])\nRead up to size bytes from the SSL socket.")


def support_gc():
    import gc
    gc.collect()


if __name__ == "__main__":
    unittest.main()
