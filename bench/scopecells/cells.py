"""copy_context() against the interpreter's own Context.copy() on the same context."""
import _scopecells
import support

var = _scopecells.ContextVar("v")
var.set(1)
current = _scopecells.copy_context()

support.report("copy_context() / Context.copy()",
               support.alternate(_scopecells.copy_context, current.copy), None)
