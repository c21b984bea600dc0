"""The demo's story in Python: globals and a class method with by-reference
arguments, then SQL: a table, positional and named inserts, a described
select, an update's row count, a rolled-back delete and a SQL error.

    PYTHONPATH=build/python python3 examples/demo.py HOST PORT
"""
import sys
import pantu


def shown(value):
    """A value as a user writes it: 2026-01-05, not datetime.date(2026, 1, 5)."""
    return "NULL" if value is None else str(value)


with pantu.connect(sys.argv[1], int(sys.argv[2]), "PANTU", "demo", "demo") as db:
    ledger = db.native.globals["DemoLedger"]
    ledger[2026, "opened"] = "yes"
    q, r = pantu.Ref(), pantu.Ref()
    db.native.classes["Pantu.Calc"].DivMod(17, 5, q, r)
    print("global:", ledger[2026, "opened"], "| 17 divmod 5 =", q.value, r.value)
    cur = db.cursor()
    cur.execute("CREATE TABLE py_people (id INTEGER, name VARCHAR(40), joined DATE)")
    people = [(1, "Ada Quill", pantu.Date(2026, 1, 5)), (2, "Bo Lind", pantu.Date(2026, 3, 9))]
    cur.executemany("INSERT INTO py_people VALUES (?, ?, ?)", people)
    cur.execute("INSERT INTO py_people VALUES (:id, :name, :joined)", {"id": 3, "name": "Cy Moor", "joined": None})
    cur.execute("SELECT id, name, joined FROM py_people ORDER BY id")
    print(" | ".join(column[0] for column in cur.description))
    for row in cur:
        print(" | ".join(shown(value) for value in row))
    cur.execute("UPDATE py_people SET joined = ? WHERE joined IS NULL", (pantu.Date(2026, 6, 1),))
    print("update rowcount:", cur.rowcount)
    db.commit()
    cur.execute("DELETE FROM py_people")
    db.rollback()
    print("after a rolled-back delete:", cur.execute("SELECT COUNT(*) FROM py_people").fetchone()[0], "rows")
    try:
        cur.execute("SELECT * FROM no_such_table")
    except pantu.ProgrammingError as e:
        print("SQL error, as expected:", e)
