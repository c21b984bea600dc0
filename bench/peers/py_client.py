"""The Python side of the peer comparison: the same work through our module
`pantu` or through one of the PostgreSQL drivers psycopg2, psycopg (3) and
asyncpg, one measurement per process.

    python3 py_client.py pantu HOST PORT fetch|select|insert|connect
    python3 py_client.py psycopg2|psycopg|asyncpg CONNINFO fetch|select|insert|connect

asyncpg is driven in its own event loop; the CPU counted is the process's
all the same, loop included.

Prints "cpu SECONDS COUNT" like the C clients: this process's user+system
CPU for the measured part alone. When our library does not offer the
operation yet it prints "unimplemented TEXT" and exits with 3.
"""

import datetime
import decimal
import resource
import sys

ROWS_INSERTED = 10 ** 5
ROUND_TRIPS = 10 ** 4
CONNECTIONS = 100
FETCH_SQL = "SELECT n, half, label, amount, day FROM peer_rows"
DAY = datetime.date(2005, 1, 1)


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def insert_rows():
    return [(r, r * 0.5, "item-%015d" % r, decimal.Decimal(r * 100 + 99).scaleb(-2),
             DAY + datetime.timedelta(days=r % 3650)) for r in range(ROWS_INSERTED)]


class PantuSide:
    def __init__(self, host, port):
        import pantu
        self.pantu = pantu
        self.host, self.port = host, int(port)
        self.marker = "?"

    def connect(self):
        return self.pantu.connect(self.host, self.port, "PANTU", "LedgerAdmin", "Ledger7", autocommit=True)

    def insert_many(self, cursor, rows):
        try:
            cursor.executemany("INSERT INTO peer_batch (n, half, label, amount, day) VALUES (?, ?, ?, ?, ?)", rows)
        except self.pantu.NotSupportedError as e:
            print("unimplemented executemany: %s" % e)
            sys.exit(3)


class Psycopg2Side:
    def __init__(self, conninfo):
        import psycopg2
        import psycopg2.extras
        self.psycopg2 = psycopg2
        self.conninfo = conninfo
        self.marker = "%s"

    def connect(self):
        c = self.psycopg2.connect(self.conninfo)
        c.autocommit = True
        return c

    def insert_many(self, cursor, rows):
        # execute_values with its default page size, as users call it
        self.psycopg2.extras.execute_values(
            cursor, "INSERT INTO peer_batch (n, half, label, amount, day) VALUES %s", rows)


class PsycopgSide:
    """psycopg 3, as its users call it: tuples, executemany (pipelined by the
    driver), statements prepared by the driver after a few executions."""

    def __init__(self, conninfo):
        import psycopg
        self.psycopg = psycopg
        self.conninfo = conninfo
        self.marker = "%s"

    def connect(self):
        return self.psycopg.connect(self.conninfo, autocommit=True)

    def insert_many(self, cursor, rows):
        cursor.executemany("INSERT INTO peer_batch (n, half, label, amount, day) VALUES (%s, %s, %s, %s, %s)", rows)


class AsyncpgSide:
    """asyncpg in its event loop: rows come as its Record objects (its
    tuples), statements are prepared and cached by the driver."""

    def __init__(self, conninfo):
        import asyncio
        import asyncpg
        self.asyncpg = asyncpg
        self.loop = asyncio.new_event_loop()
        self.options = dict(item.split("=", 1) for item in conninfo.split())

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    async def open(self):
        o = self.options
        return await self.asyncpg.connect(host=o["host"], port=int(o["port"]), user=o["user"],
                                          password=o["password"], database=o["dbname"], ssl=False)

    def fetch(self):
        async def work():
            db = await self.open()
            start = cpu_seconds()
            rows = await db.fetch(FETCH_SQL)
            count = len(rows)
            del rows
            spent = cpu_seconds() - start
            await db.close()
            return spent, count
        return self.run(work())

    def select(self):
        async def work():
            db = await self.open()
            sql = "SELECT n, half, label, amount, day FROM peer_one WHERE n = $1"
            start = cpu_seconds()
            for _ in range(ROUND_TRIPS):
                if await db.fetchrow(sql, 7) is None:
                    raise SystemExit("one-row select found no row")
            spent = cpu_seconds() - start
            await db.close()
            return spent, ROUND_TRIPS
        return self.run(work())

    def insert(self):
        async def work():
            db = await self.open()
            start = cpu_seconds()
            await db.executemany("INSERT INTO peer_batch (n, half, label, amount, day) VALUES ($1, $2, $3, $4, $5)",
                                 insert_rows())
            spent = cpu_seconds() - start
            await db.close()
            return spent, ROWS_INSERTED
        return self.run(work())

    def connects(self):
        async def work():
            await (await self.open()).close()  # the driver's one-time set-up is not a connection's cost
            start = cpu_seconds()
            for _ in range(CONNECTIONS):
                await (await self.open()).close()
            return cpu_seconds() - start, CONNECTIONS
        return self.run(work())


def fetch(side, db):
    cursor = db.cursor()
    start = cpu_seconds()
    cursor.execute(FETCH_SQL)
    rows = cursor.fetchall()
    count = len(rows)
    del rows
    cursor.close()
    return cpu_seconds() - start, count


def select(side, db):
    cursor = db.cursor()
    sql = "SELECT n, half, label, amount, day FROM peer_one WHERE n = %s" % side.marker
    start = cpu_seconds()
    for _ in range(ROUND_TRIPS):
        cursor.execute(sql, (7,))
        if cursor.fetchone() is None:
            raise SystemExit("one-row select found no row")
    return cpu_seconds() - start, ROUND_TRIPS


def insert(side, db):
    cursor = db.cursor()
    start = cpu_seconds()
    side.insert_many(cursor, insert_rows())
    return cpu_seconds() - start, ROWS_INSERTED


def connects(side):
    side.connect().close()  # the module's one-time set-up is not a connection's cost
    start = cpu_seconds()
    for _ in range(CONNECTIONS):
        side.connect().close()
    return cpu_seconds() - start, CONNECTIONS


PEERS = {"psycopg2": Psycopg2Side, "psycopg": PsycopgSide, "asyncpg": AsyncpgSide}


def main(argv):
    if argv[1] == "pantu" and len(argv) == 5:
        side, mode = PantuSide(argv[2], argv[3]), argv[4]
    elif argv[1] in PEERS and len(argv) == 4:
        side, mode = PEERS[argv[1]](argv[2]), argv[3]
    else:
        raise SystemExit(__doc__)
    if isinstance(side, AsyncpgSide):
        spent, count = {"fetch": side.fetch, "select": side.select, "insert": side.insert,
                        "connect": side.connects}[mode]()
    elif mode == "connect":
        spent, count = connects(side)
    else:
        db = side.connect()
        spent, count = {"fetch": fetch, "select": select, "insert": insert}[mode](side, db)
        db.close()
    print("cpu %.6f %d" % (spent, count))


if __name__ == "__main__":
    main(sys.argv)
