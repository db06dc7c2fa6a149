"""A Python scalar function and a built-in one over 10^6 rows, against C."""
import _sqlite3
from common import Baseline, build, compare

ROWS = 1_000_000


def main():
    base = Baseline(build("udf_baseline"), ROWS)
    con = _sqlite3.connect(":memory:")
    con.execute("create table t(a integer)")
    con.executemany("insert into t values (?)", ((i - ROWS // 2,) for i in range(ROWS)))
    con.commit()
    con.create_function("f", 1, lambda x: x)
    for name, sql, figure, target in (
            ("sum(f(a)) with a Python f", "select sum(f(a)) from t", "udf", 12),
            ("sum(abs(a))", "select sum(abs(a)) from t", "builtin", 1.1)):
        compare(name, lambda: con.execute(sql).fetchall(), base, figure, target)


if __name__ == "__main__":
    main()
