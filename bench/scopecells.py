"""copy_context() against the interpreter's own Context.copy() on the same context."""
import timeit

import _scopecells

N = 1_000_000
var = _scopecells.ContextVar("v")
var.set(1)
current = _scopecells.copy_context()

ours = min(timeit.repeat(_scopecells.copy_context, number=N, repeat=5))
baseline = min(timeit.repeat(current.copy, number=N, repeat=5))
print(f"copy_context: {ours / N * 1e9:.1f} ns, Context.copy: {baseline / N * 1e9:.1f} ns, "
      f"ratio {ours / baseline:.2f}")
