"""_SSLContext: constructor, attributes and their setters' rules."""
import unittest
import warnings

import support

_ssl = support.import_built(unittest.TestCase(), "_ssl")

CLIENT, SERVER, TLS = 16, 17, 2
DEPRECATED_OPTS = "ssl.OP_NO_SSL*/ssl.OP_NO_TLS* options are deprecated"

# (protocol, attribute, value, expected, warning): expected is the value read back, or an
# (exception class, message) pair; warning is the DeprecationWarning text or None.
CASES = [
    (CLIENT, "minimum_version", -2, -2, None),
    (CLIENT, "minimum_version", -1, 772, None),
    (CLIENT, "maximum_version", -1, -1, None),
    (CLIENT, "maximum_version", -2, 769, None),
    (CLIENT, "minimum_version", 771, 771, None),
    (CLIENT, "maximum_version", 772, 772, None),
    (CLIENT, "minimum_version", 0x300, 0x300, "ssl.TLSVersion.SSLv3 is deprecated"),
    (CLIENT, "minimum_version", 0x301, 0x301, "ssl.TLSVersion.TLSv1 is deprecated"),
    (SERVER, "maximum_version", 0x302, 0x302, "ssl.TLSVersion.TLSv1_1 is deprecated"),
    (CLIENT, "minimum_version", 0x305,
     (ValueError, "Unsupported TLS/SSL version 0x305"), None),
    (CLIENT, "minimum_version", "x", (TypeError, None), None),
    (3, "minimum_version", 0x305, (ValueError, "The context's protocol doesn't support "
                                   "modification of highest and lowest version."), None),
    (5, "maximum_version", -1, (ValueError, "The context's protocol doesn't support "
                                "modification of highest and lowest version."), None),
    (CLIENT, "verify_mode", 0, (ValueError, "Cannot set verify_mode to CERT_NONE when "
                                "check_hostname is enabled."), None),
    (CLIENT, "verify_mode", 1, 1, None),
    (SERVER, "verify_mode", 2, 2, None),
    (SERVER, "verify_mode", 3, (ValueError, "invalid value for verify_mode"), None),
    (SERVER, "verify_mode", -1, (ValueError, "invalid value for verify_mode"), None),
    (SERVER, "verify_mode", 1.0, (TypeError, None), None),
    (SERVER, "check_hostname", True, True, None),
    (CLIENT, "check_hostname", 0, False, None),
    (SERVER, "num_tickets", 5, 5, None),
    (SERVER, "num_tickets", 0, 0, None),
    (CLIENT, "num_tickets", -1, (ValueError, "value must be non-negative"), None),
    (CLIENT, "num_tickets", 1, (ValueError, "SSLContext is not a server context."), None),
    (SERVER, "num_tickets", 2**63, (OverflowError, None), None),
    (SERVER, "post_handshake_auth", "yes", True, None),
    (SERVER, "post_handshake_auth", [], False, None),
    (CLIENT, "_host_flags", 0, 0, None),
    (CLIENT, "_host_flags", 2**32 + 1, 1, None),           # no overflow check
    (CLIENT, "verify_flags", 0x8000 | 0x20, 0x8020, None),
    (CLIENT, "verify_flags", 0, 0, None),
    (CLIENT, "verify_flags", 2**64 + 4, 4, None),          # bits above are dropped
    (CLIENT, "options", 2**64, (OverflowError, None), None),
    (CLIENT, "options", -1, (OverflowError, None), None),
    (CLIENT, "options", 1.5, (TypeError, None), None),
    (CLIENT, "protocol", 17, (AttributeError, None), None),
    (CLIENT, "security_level", 1, (AttributeError, None), None),
]


def new(protocol):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return _ssl._SSLContext(protocol)


class ContextTest(unittest.TestCase):
    def run_cases(self, strict):
        for proto, attr, value, expected, warning in CASES:
            with self.subTest(proto=proto, attr=attr, value=value, strict=strict):
                ctx = new(proto)
                before = getattr(ctx, attr)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("error" if strict else "always", DeprecationWarning)
                    if isinstance(expected, tuple):
                        with self.assertRaises(expected[0]) as cm:
                            setattr(ctx, attr, value)
                        if expected[1] is not None:
                            self.assertEqual(str(cm.exception), expected[1])
                        self.assertEqual(getattr(ctx, attr), before)
                    elif warning and strict:
                        with self.assertRaises(DeprecationWarning) as cm:
                            setattr(ctx, attr, value)
                        self.assertEqual(str(cm.exception), warning)
                        self.assertEqual(getattr(ctx, attr), before)   # nothing changed
                    else:
                        setattr(ctx, attr, value)
                        self.assertEqual(getattr(ctx, attr), expected)
                texts = [str(w.message) for w in caught]
                self.assertEqual(texts, [warning] if warning and not strict else [])

    def test_attribute_table(self):
        self.run_cases(strict=False)

    def test_attribute_table_warnings_as_errors(self):
        self.run_cases(strict=True)

    def test_new_contexts(self):
        for proto, check, mode in [(CLIENT, True, 2), (SERVER, False, 0)]:
            with self.subTest(proto=proto), warnings.catch_warnings():
                warnings.simplefilter("error")
                ctx = _ssl._SSLContext(proto)
                self.assertEqual((ctx.check_hostname, ctx.verify_mode), (check, mode))
                self.assertEqual(ctx.options & 0x82420050, 0x82420050)
                self.assertEqual(ctx.options & 0x800, 0)     # empty fragments stay on
                self.assertEqual(ctx.verify_flags & 0x8000, 0x8000)
                self.assertEqual((ctx._host_flags, ctx.protocol), (4, proto))
                self.assertEqual((ctx.minimum_version, ctx.maximum_version), (-2, -1))
                self.assertEqual(ctx.num_tickets, 2)
                self.assertEqual(ctx.security_level, 2)
                self.assertIs(ctx.post_handshake_auth, False)
                self.assertEqual((ctx.keylog_filename, ctx._msg_callback, ctx.sni_callback),
                                 (None, None, None))

    def test_protocols(self):
        for proto, warning in [(2, "ssl.PROTOCOL_TLS is deprecated"),
                               (3, "ssl.PROTOCOL_TLSv1 is deprecated"),
                               (4, "ssl.PROTOCOL_TLSv1_1 is deprecated"),
                               (5, "ssl.PROTOCOL_TLSv1_2 is deprecated")]:
            with self.subTest(proto=proto):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    ctx = (lambda: _ssl._SSLContext(proto))()   # warns for our caller
                self.assertEqual([str(w.message) for w in caught], [warning])
                self.assertIs(caught[0].category, DeprecationWarning)
                self.assertEqual(caught[0].filename, __file__)      # stack level 2
                self.assertEqual(ctx.protocol, proto)
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaisesRegex(DeprecationWarning, warning):
                        _ssl._SSLContext(proto)
        for bad in [0, 1, 6, -1, 18]:
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError) as cm:
                    _ssl._SSLContext(bad)
                self.assertEqual(str(cm.exception),
                                 f"invalid or unsupported protocol version {bad}")
        for args, kwargs in [((), {}), ((16, 17), {}), ((1.5,), {})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    _ssl._SSLContext(*args, **kwargs)
        with self.assertRaises(OverflowError):
            _ssl._SSLContext(2**40)

    def test_keywords(self):
        with self.assertRaises(TypeError):
            _ssl._SSLContext(protocol=16)

        class Plain(_ssl._SSLContext):
            pass

        class WithInit(_ssl._SSLContext):
            def __init__(self, *args, **kwargs):
                pass

        with self.assertRaises(TypeError):
            Plain(16, x=1)
        self.assertEqual(WithInit(16, x=1).protocol, 16)

    def test_options(self):
        ctx = new(CLIENT)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ctx.options = ctx.options                      # nothing changes, nothing warns
            ctx.options |= _ssl.OP_NO_TLSv1
            ctx.options = ctx.options                      # the same value again: silent
            ctx.options &= ~_ssl.OP_NO_TICKET
            ctx.options |= _ssl.OP_NO_TICKET
        self.assertEqual([str(w.message) for w in caught], [DEPRECATED_OPTS])
        self.assertTrue(ctx.options & _ssl.OP_NO_TLSv1)
        ctx.options &= ~_ssl.OP_NO_COMPRESSION
        self.assertFalse(ctx.options & _ssl.OP_NO_COMPRESSION)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            before = ctx.options
            with self.assertRaises(DeprecationWarning):
                ctx.options = before | _ssl.OP_NO_TLSv1_1 | _ssl.OP_NO_TICKET
            self.assertEqual(ctx.options, before)

    def test_check_hostname_and_verify_mode(self):
        ctx = new(SERVER)
        ctx.check_hostname = True
        self.assertEqual(ctx.verify_mode, 2)
        ctx.verify_mode = 1
        ctx.check_hostname = False
        self.assertEqual(ctx.verify_mode, 1)                # left as it is
        ctx.verify_mode = 0
        self.assertEqual(ctx.verify_mode, 0)

    def test_deletion(self):
        ctx = new(CLIENT)
        with self.assertRaises(AttributeError) as cm:
            del ctx.post_handshake_auth
        self.assertEqual(str(cm.exception), "cannot delete attribute")
        for attr in ["check_hostname", "_host_flags", "minimum_version", "maximum_version",
                     "num_tickets", "options", "verify_flags", "verify_mode"]:
            with self.subTest(attr=attr):
                before = getattr(ctx, attr)
                with self.assertRaises(TypeError):
                    delattr(ctx, attr)
                self.assertEqual(getattr(ctx, attr), before)
        for attr in ["protocol", "security_level"]:
            with self.assertRaises(AttributeError):
                delattr(ctx, attr)

    def test_child_with_warnings_as_errors(self):
        done = support.run_python("import _ssl; _ssl._SSLContext(2)",
                                  "-W", "error::DeprecationWarning")
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stderr.strip().splitlines()[-1],
                         "DeprecationWarning: ssl.PROTOCOL_TLS is deprecated")

    def test_many_contexts_are_released(self):
        import sys
        for _ in range(200):
            _ssl._SSLContext(CLIENT)
        before = sys.getallocatedblocks()
        for _ in range(2000):
            _ssl._SSLContext(CLIENT)
        self.assertLess(sys.getallocatedblocks() - before, 100)


if __name__ == "__main__":
    unittest.main()
