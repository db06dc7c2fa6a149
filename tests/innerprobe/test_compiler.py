"""The compiler stages: code generation, optimisation and assembly run as a pipeline whose
code object behaves like the compiler's own, and input the compiler never makes refused with an
error (each tried in a forked child, so a crash fails only its case)."""
import ast
import dis
import unittest

from common import in_child, innerprobe as m

SOURCES = [
    "x = 1\ny = x + 2",
    "r = 0\nfor i in range(5):\n    r += i",
    "a = 3\nb = 'yes' if a > 2 else 'no'",
    "s = []\nwhile len(s) < 3:\n    s.append(len(s))\nelse:\n    t = tuple(s)",
    "try:\n    e = 1 / 0\nexcept ZeroDivisionError:\n    e = 'caught'",
]
OP = dis.opmap


def pipeline(source, filename="<f>"):
    insts, md = m.compiler_codegen(ast.parse(source), filename, 0)
    consts = sorted(md["consts"], key=md["consts"].get)
    opt = m.optimize_cfg(insts, consts, 0)
    md.update(qualname="<module>", fasthidden={}, firstlineno=1,
              consts={c: i for i, c in enumerate(consts)})
    return m.assemble_code_object(filename, opt, md), md


def sequence(*instrs):
    """A sequence of (opcode, oparg) rows; ("label", n) places label n there."""
    seq = m.new_instruction_sequence()
    for op, arg in instrs:
        if op == "label":
            seq.use_label(arg)
        else:
            seq.addop(op, arg, 1, 0, 1, 0)
    return seq


def metadata(**changes):
    md = dict(name="f", qualname="f", consts={None: 0}, names={}, varnames={}, cellvars={},
              freevars={}, fasthidden={}, argcount=0, posonlyargcount=0, kwonlyargcount=0,
              firstlineno=1)
    md.update(changes)
    return {k: v for k, v in md.items() if v is not ...}


class PipelineTest(unittest.TestCase):
    def test_code_runs_like_the_compilers(self):
        for source in SOURCES:
            with self.subTest(source=source):
                code, _ = pipeline(source)
                ours, reference = {}, {}
                exec(code, ours)
                exec(compile(source, "<f>", "exec"), reference)
                ours.pop("__builtins__")
                reference.pop("__builtins__")
                self.assertEqual(ours, reference)
                self.assertEqual(code.co_filename, "<f>")

    def test_default_mode_is_zero(self):
        tree = ast.parse("x = 1")
        a = m.compiler_codegen(tree, "f", 0)[0].get_instructions()
        b = m.compiler_codegen(tree, "f", 0, 0)[0].get_instructions()
        self.assertEqual(a, b)
        # Mode 1 takes an expression, mode 2 an interactive statement.
        m.compiler_codegen(ast.parse("1", mode="eval"), "f", 0, 1)
        m.compiler_codegen(ast.parse("1", mode="single"), "f", 0, 2)

    def test_compiler_errors_pass_through(self):
        with self.assertRaises(TypeError):
            m.compiler_codegen(ast.parse("1"), "f", 0, 1)
        with self.assertRaises(TypeError):
            m.compiler_codegen(5, "f", 0)
        with self.assertRaisesRegex(ValueError, "expected an instruction sequence"):
            m.optimize_cfg([], [], 0)
        with self.assertRaises(TypeError):
            m.assemble_code_object("f", [], metadata())

    def test_new_sequence_each_call(self):
        a, b = m.new_instruction_sequence(), m.new_instruction_sequence()
        self.assertIsNot(a, b)
        self.assertEqual(a.get_instructions(), [])

    def test_cleandoc(self):
        self.assertEqual(m.compiler_cleandoc("  a\n    b\n   \n  c\n\n"), "a\n  b\n \nc\n\n")
        self.assertEqual(m.compiler_cleandoc(doc="x"), "x")
        with self.assertRaisesRegex(
                TypeError, r"^compiler_cleandoc\(\) argument 'doc' must be str, not bytes$"):
            m.compiler_cleandoc(b"x")

    def test_parsers(self):
        docs = {
            "compiler_cleandoc": ("($module, /, doc)", "C implementation of inspect.cleandoc()."),
            "new_instruction_sequence": ("($module, /)", "Return a new, empty InstructionSequence."),
            "compiler_codegen": ("($module, /, ast, filename, optimize, compile_mode=0)",
                                 "Apply compiler code generation to an AST."),
            "optimize_cfg": ("($module, /, instructions, consts, nlocals)",
                             "Apply compiler optimizations to an instruction list."),
            "assemble_code_object": ("($module, /, filename, instructions, metadata)",
                                     "Create a code object for the given instructions."),
        }
        for name, (sig, doc) in docs.items():
            fn = getattr(m, name)
            with self.subTest(name=name):
                self.assertEqual((fn.__text_signature__, fn.__doc__), (sig, doc))
        insts, _ = m.compiler_codegen(ast=ast.parse("x = 1"), filename="f", optimize=0,
                                      compile_mode=0)
        m.optimize_cfg(instructions=insts, consts=[1, None], nlocals=0)
        for call in (lambda: m.compiler_codegen(ast.parse("1"), "f"),
                     lambda: m.compiler_codegen(ast.parse("1"), "f", "0"),
                     lambda: m.optimize_cfg(insts, [], 0, 1),
                     lambda: m.compiler_cleandoc()):
            with self.assertRaises(TypeError):
                call()


class RefusedTest(unittest.TestCase):
    def assert_refused(self, call, error, message):
        self.assertEqual(in_child(call), ("raise", error, message))

    def test_compile_mode(self):
        for mode in (3, 7, -1, 2**31 - 1):
            with self.subTest(mode=mode):
                self.assert_refused(lambda: m.compiler_codegen(ast.parse("1"), "f", 0, mode),
                                    "ValueError", "compile_mode must be 0, 1 or 2")

    def test_malformed_sequences(self):
        cases = {
            "empty": sequence(),
            "no final return": sequence((OP["NOP"], 0)),
            "ends on a conditional jump": sequence(("label", 0), (OP["LOAD_CONST"], 0),
                                                   (OP["POP_JUMP_IF_TRUE"], 0)),
            "opcode out of range": sequence((300, 0), (OP["RETURN_CONST"], 0)),
            "negative opcode": sequence((-1, 0), (OP["RETURN_CONST"], 0)),
            "label never placed": sequence((OP["JUMP_FORWARD"], 5), (OP["RETURN_CONST"], 0)),
            "negative label": sequence((OP["JUMP_FORWARD"], -3), (OP["RETURN_CONST"], 0)),
        }
        for label, seq in cases.items():
            for stage in ("optimize", "assemble"):
                with self.subTest(label=label, stage=stage):
                    if stage == "optimize":
                        call = lambda: m.optimize_cfg(seq, [None], 0)
                    else:
                        call = lambda: m.assemble_code_object("f", seq, metadata())
                    self.assert_refused(call, "ValueError", "malformed instruction sequence")

    def test_a_small_sound_sequence_is_taken(self):
        seq = sequence((OP["NOP"], 0), (OP["RETURN_CONST"], 0))
        kind, text = in_child(lambda: m.assemble_code_object("f", seq, metadata()))
        self.assertEqual(kind, "value")
        self.assertIn("code object f", text)

    def test_metadata(self):
        seq = sequence((OP["RETURN_CONST"], 0))
        cases = [
            (5, "TypeError", "metadata must be a dict"),
            (metadata(name=...), "KeyError", "'name'"),
            (metadata(firstlineno=...), "KeyError", "'firstlineno'"),
            (metadata(qualname=b"f"), "TypeError", "metadata 'qualname' has the wrong type"),
            (metadata(consts=[None]), "TypeError", "metadata 'consts' has the wrong type"),
            (metadata(argcount="0"), "TypeError", "metadata 'argcount' has the wrong type"),
            (metadata(kwonlyargcount=-1), "ValueError",
             "metadata 'kwonlyargcount' must not be negative"),
            (metadata(firstlineno=-5), "ValueError", "metadata 'firstlineno' must not be negative"),
            (metadata(firstlineno=2**40), "OverflowError", "metadata 'firstlineno' is too large"),
        ]
        for md, error, message in cases:
            with self.subTest(md=md):
                self.assert_refused(lambda: m.assemble_code_object("f", seq, md), error, message)


if __name__ == "__main__":
    unittest.main()
