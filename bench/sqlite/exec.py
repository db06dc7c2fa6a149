"""executemany, fetchall (tuples and Row) and cached lookups, against C loops: the C program's
loops over libsqlite3 alone and, for fetchall, the floor that also builds the Python objects
fetchall() returns (_sqlitebench.fetch), stepping with the GIL released as the module does."""
import _sqlite3
import _sqlitebench
import support
from common import ROUNDS, Baseline, build, compare

ROWS, LOOKUPS = 1_000_000, 100_000


def main():
    base = Baseline(build("exec_baseline"), ROWS, LOOKUPS)
    data = [(i, f"{i:020d}", i * 0.5) for i in range(ROWS)]   # prebuilt, outside the timing
    con = _sqlite3.connect(":memory:")

    def fresh_table():
        con.execute("drop table if exists t")
        con.execute("create table t(a integer, b text, c real)")

    def insert():
        con.executemany("insert into t values (?, ?, ?)", data)
        con.commit()
    compare("executemany 10^6 rows", insert, base, "insert", 3, setup=fresh_table)

    def fetch_all():
        con.execute("select a, b, c from t").fetchall()
    _sqlitebench.prepare(ROWS)
    description = con.execute("select a, b, c from t").description

    # The floors build what fetchall() returns; the targeted ones also release the GIL around
    # each step, as the module must (a step may wait for a lock or run long).
    def floor(row_description, unlocked):
        return lambda: support.seconds(lambda: _sqlitebench.fetch(row_description, unlocked))
    compare("fetchall tuples", fetch_all, base, "fetch", None)
    support.report("fetchall tuples / C loop building the tuples", support.alternate_timed(
        lambda: support.seconds(fetch_all), floor(None, True), rounds=ROUNDS), 1.25,
        detail="GIL released per step")
    support.report("fetchall tuples / C loop building the tuples, GIL kept",
                   support.alternate_timed(lambda: support.seconds(fetch_all), floor(None, False),
                                           rounds=ROUNDS), None)
    con.row_factory = _sqlite3.Row
    compare("fetchall Row", fetch_all, base, "fetch", None)
    support.report("fetchall Row / C loop building the rows", support.alternate_timed(
        lambda: support.seconds(fetch_all), floor(description, True), rounds=ROUNDS), 1.6,
        detail="GIL released per step")
    con.row_factory = None
    con.execute("create index ta on t(a)")

    def lookups(c):
        def loop():
            for i in range(LOOKUPS):
                c.execute("select b from t where a = ?", (i,)).fetchone()
        return loop
    uncached_con = _sqlite3.connect(":memory:", cached_statements=0)
    con.backup(uncached_con)   # the same table and index
    support.report("statement cache: cached_statements=0 / cached", support.alternate(
        lookups(uncached_con), lookups(con), rounds=5, min_time=0), 2, better="higher")
    compare("cached lookups", lookups(con), base, "lookup", None)
    # Each look-up also makes a cursor and the row's tuple: the floor builds the tuple.
    support.report("cached lookups / C loop building the rows", support.alternate_timed(
        lambda: support.seconds(lookups(con)),
        lambda: support.seconds(lambda: _sqlitebench.lookup(LOOKUPS)), rounds=ROUNDS), 2.5)


if __name__ == "__main__":
    main()
