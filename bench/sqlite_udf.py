"""A Python scalar function and a built-in one over 10^6 rows, against C."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _sqlite3  # noqa: E402
from sqlite_common import best, build, report, run  # noqa: E402

ROWS = 1_000_000


def timed(con, sql):
    return best(lambda: con.execute(sql).fetchall())


def main():
    base = run(build("sqlite_udf_baseline"), ROWS)
    con = _sqlite3.connect(":memory:")
    con.execute("create table t(a integer)")
    con.executemany("insert into t values (?)", ((i - ROWS // 2,) for i in range(ROWS)))
    con.commit()
    con.create_function("f", 1, lambda x: x)
    report("sum(f(a)) with a Python f", timed(con, "select sum(f(a)) from t"), base["udf"], 12)
    report("sum(abs(a))", timed(con, "select sum(abs(a)) from t"), base["builtin"], 1.1)


if __name__ == "__main__":
    main()
