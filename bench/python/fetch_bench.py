"""What the Python module costs the client.

  fetchall   execute + fetchall of 10^6 rows x 5 columns (int, double,
             20-byte text, decimal, date) into Python tuples, from 100
             recorded replies of 10^4 rows sent by a peer process that only
             replays bytes it built beforehand;
  dict_row, namedtuple_row
             the same fetchall with those row factories (pantu.rows);
  baseline   building the same 10^6 tuples from Python values already in
             memory (a list comprehension over five columns of values);
  executemany 10^5 rows from a list of tuples against the reference server
             (when the library offers it).

Times are the CPU time of this process (the peer and the server run in
processes of their own). Run from the source tree after a build:

    PYTHONPATH=build/python python3 bench/python/fetch_bench.py
"""

import datetime
import decimal
import multiprocessing
import os
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)

from server import listelement as le  # noqa: E402  (the server's own encoder, not the library's)

ROWS = 10 ** 6
ROWS_PER_REPLY = 10 ** 4
DAY_ZERO = datetime.date(1840, 12, 31)  # day 0 of the server's day count


def row_values(r):
    return (r, r * 0.5, "item-%015d" % r, decimal.Decimal(r * 100 + 99).scaleb(-2),
            DAY_ZERO + datetime.timedelta(days=60000 + r % 3650))


def recorded_bodies():
    bodies = []
    for first in range(0, ROWS, ROWS_PER_REPLY):
        parts = []
        for r in range(first, first + ROWS_PER_REPLY):
            parts.append(le.encode_int(r))
            parts.append(le.encode_double(r * 0.5))
            parts.append(le.encode_text("item-%015d" % r))
            parts.append(le.encode_decimal(decimal.Decimal(r * 100 + 99).scaleb(-2)))
            parts.append(le.encode_int(60000 + r % 3650))
        bodies.append(b"".join(parts))
    return bodies


def prepare_reply_body():
    parts = [le.encode_int(5)]
    for name, sqltype in (("n", -5), ("half", 8), ("label", 12), ("amount", 2), ("day", 1091)):
        parts += [le.encode_text(name), le.encode_int(sqltype), le.encode_int(10), le.encode_int(0),
                  le.encode_int(1), le.encode_text(name), le.encode_text("recorded"), le.encode_text("main"),
                  b"\x03\x01\x00", le.encode_text("\0" * 12)]
    parts += [le.encode_int(0), le.encode_int(1)]  # no parameters; the statement may be cached
    return b"".join(parts)


def message(count, statement, status, body):
    return struct.pack("<IIIH", len(body), count, statement, status) + body


def recv_all(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def peer(pipe):
    """Answers a handshake, a login and a prepare, then replays the rows."""
    bodies = recorded_bodies()
    prepared = prepare_reply_body()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    pipe.send(listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    following = 0
    while True:
        header = recv_all(conn, 14)
        if header is None:
            break
        length, count, statement = struct.unpack("<III", header[:12])
        kind = header[12:14].decode("latin-1")
        if length and recv_all(conn, length) is None:
            break
        if kind == "HS":
            reply = message(count, 0, 0, bytes([67, 0, 1, 0]) + le.encode_text("UNICODE"))
        elif kind == "CN":
            body = (le.encode_text("PantuRef Version 2.1.0 (recorded peer)|/tmp") + le.encode_int(1) +
                    le.encode_int(1) + le.encode_int(0) + le.encode_text("1") + b"\x03\x01\x00" + le.encode_int(0))
            reply = message(count, 0, 0, body)
        elif kind == "PP":
            reply = message(count, statement, 0, prepared)
        elif kind in ("PQ", "FD"):
            if kind == "PQ":
                following = 0
            last = following + 1 >= len(bodies)
            reply = message(count, statement, 100 if last else 0, bodies[following])
            following += 1
        elif kind == "DC":
            break
        else:
            reply = message(count, statement, 0, b"")
        conn.sendall(reply)
    conn.close()


def fetchall_rate(pantu, row_factory=None):
    parent, child = multiprocessing.Pipe()
    process = multiprocessing.Process(target=peer, args=(child,), daemon=True)
    process.start()
    port = parent.recv()
    db = pantu.connect("127.0.0.1", port, "PANTU", "LedgerAdmin", "Ledger7", tls="tcp")
    cur = db.cursor() if row_factory is None else db.cursor(row_factory=row_factory)
    start = time.process_time()
    cur.execute("SELECT n, half, label, amount, day FROM recorded")
    rows = cur.fetchall()
    spent = time.process_time() - start
    assert len(rows) == ROWS, len(rows)
    row = rows[12345]
    assert tuple(row.values() if isinstance(row, dict) else row) == row_values(12345), (row, row_values(12345))
    del rows
    db.close()
    process.join(10)
    return ROWS / spent


def baseline_rate():
    columns = list(zip(*(row_values(r) for r in range(ROWS))))
    a, b, c, d, e = columns
    start = time.process_time()
    rows = [(a[i], b[i], c[i], d[i], e[i]) for i in range(ROWS)]
    spent = time.process_time() - start
    assert len(rows) == ROWS
    return ROWS / spent


def executemany_rate(pantu):
    server = subprocess.Popen([sys.executable, "-m", "server", "--port", "0", "--exit-on-stdin-eof"], cwd=ROOT,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port = int(server.stdout.readline())
        db = pantu.connect("127.0.0.1", port, "PANTU", "LedgerAdmin", "Ledger7", autocommit=True)
        cur = db.cursor()
        cur.execute("CREATE TABLE batch (n INTEGER, half DOUBLE, label VARCHAR(20))")
        sets = [(i, i * 0.5, "item-%015d" % i) for i in range(10 ** 5)]
        start = time.perf_counter()
        try:
            cur.executemany("INSERT INTO batch VALUES (?, ?, ?)", sets)
        except pantu.NotSupportedError as e:
            return None, e.text
        spent = time.perf_counter() - start
        db.close()
        return len(sets) / spent, None
    finally:
        server.stdin.close()
        server.wait(15)


def main():
    import pantu
    fetch = fetchall_rate(pantu)
    base = baseline_rate()
    print("fetchall   %10.0f rows/s  (10^6 rows x 5 columns into tuples, client CPU)" % fetch)
    print("baseline   %10.0f rows/s  (the same tuples from Python values in memory)" % base)
    print("ratio      %10.3f         (fetchall / baseline)" % (fetch / base))
    if hasattr(pantu, "rows"):
        for factory in (pantu.rows.dict_row, pantu.rows.namedtuple_row):
            rate = fetchall_rate(pantu, factory)
            print("%-14s %6.0f rows/s  (%.3f of the tuple fetchall)" % (factory.__name__, rate, rate / fetch))
    many, why = executemany_rate(pantu)
    if many is None:
        print("executemany  not available: %s" % why)
    else:
        print("executemany %9.0f rows/s  (10^5 rows of 3 columns, wall clock, reference server)" % many)


if __name__ == "__main__":
    main()
