"""_interpreters against the runtime's own calls in C loops (_interpbench), in alternating
rounds of one run: create() + destroy() per pair, exec(i, 'pass') per call, and exec with a
shared 64 MiB memoryview against a 1 KiB one (a view is shared, never copied)."""

import _interpbench as B
import _interpreters as I
import support


def main():
    # Every isolated interpreter the runtime ends keeps about a megabyte: few, short rounds.
    ratio = support.alternate(lambda: I.destroy(I.create()), lambda: B.create_destroy(1),
                              rounds=7, min_time=0.02)
    support.report("create() + destroy() / C loop", ratio, 1.1)

    i = I.create()
    ratio = support.alternate(lambda: I.exec(i, "pass"), lambda: B.exec_pass(i, 1))
    support.report("exec(i, 'pass') / C enter, run, exit", ratio, 1.2)

    big, small = memoryview(bytearray(64 << 20)), memoryview(bytearray(1024))
    I.exec(i, "import _interpreters")
    ratio = support.alternate(lambda: I.exec(i, "pass", shared={"m": big}),
                              lambda: I.exec(i, "pass", shared={"m": small}))
    support.report("exec shared 64 MiB view / 1 KiB view", ratio, 1.2)
    I.destroy(i)


if __name__ == "__main__":
    main()
