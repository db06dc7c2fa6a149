"""Shared by the sqlite tests: the sqlite3 tool as an oracle, and the symbols the built module
imports."""
import support


def tool(path, *args, stdin=None):
    """The sqlite3 tool's output for `args` over the database at `path`."""
    return support.cli("sqlite3", path, *args, stdin=stdin, text=True)


def undefined_symbols(path):
    """The names of the dynamic symbols the shared object at `path` takes from elsewhere."""
    out = support.cli("nm", "-D", "--undefined-only", path, text=True)
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
