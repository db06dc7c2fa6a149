"""executemany, fetchall (tuples and Row) and cached lookups, against C loops."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _sqlite3  # noqa: E402
from sqlite_common import best, build, report, run  # noqa: E402

ROWS, LOOKUPS = 1_000_000, 100_000


def main():
    base = run(build("sqlite_exec_baseline"), ROWS, LOOKUPS)
    data = [(i, f"{i:020d}", i * 0.5) for i in range(ROWS)]   # prebuilt, outside the timing
    con = _sqlite3.connect(":memory:")

    def fresh_table():
        con.execute("drop table if exists t")
        con.execute("create table t(a integer, b text, c real)")

    def insert():
        con.executemany("insert into t values (?, ?, ?)", data)
        con.commit()
    report("executemany 10^6 rows", best(insert, fresh_table), base["insert"], 3)
    report("fetchall tuples", best(lambda: con.execute("select a, b, c from t").fetchall()),
           base["fetch"], 5)
    con.row_factory = _sqlite3.Row
    report("fetchall Row", best(lambda: con.execute("select a, b, c from t").fetchall()),
           base["fetch"], 7)
    con.row_factory = None
    con.execute("create index ta on t(a)")

    def lookups(c):
        def loop():
            for i in range(LOOKUPS):
                c.execute("select b from t where a = ?", (i,)).fetchone()
        return loop
    cached = best(lookups(con))
    uncached_con = _sqlite3.connect(":memory:", cached_statements=0)
    con.backup(uncached_con)   # the same table and index
    uncached = best(lookups(uncached_con))
    print(f"statement cache: cached {cached * 1e3:.1f} ms, "
          f"cached_statements=0 {uncached * 1e3:.1f} ms, "
          f"speed-up {uncached / cached:.2f} (target >= 2)")
    report("cached lookups", cached, base["lookup"], 3)


if __name__ == "__main__":
    main()
