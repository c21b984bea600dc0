"""What one connection, or many, may make the server hold; and what SQL a
session may make it run."""

import logging
import os
import shutil
import tempfile
import threading
import time
import unittest
from unittest import mock

from server import listelement as le
from server import message as msg
from server.tests.test_session import ServerCase

logging.getLogger("server").setLevel(logging.CRITICAL)

D = "Pantu.Diagnostics"


class SessionMemory(ServerCase):
    CONFIG = {"session_memory": 1 << 20}

    def test_client_answers_past_the_limit_close_the_connection(self):
        c = self.client()
        job = c.connect()[4]
        session = self.session_of(job)
        piece = b"\x00" * (300 << 10)
        for count in (2, 4, 6):       # 900 KiB kept: within the limit
            c.send(msg.YQ, piece, count=count)
        self.assertEqual(c.class_method(D, "Job", []), (0, [int(job)]))
        self.assertEqual(session.kept_bytes, 3 * len(piece))
        c.send(msg.YQ, piece, count=8)  # would be 1200 KiB
        self.assertClosed(c)
        self.assertLessEqual(session.kept_bytes, 1 << 20)

    def test_a_refused_answer_is_not_buffered(self):
        c = self.client()
        c.connect()
        # Announces 2 MiB and sends only the header: refused at once.
        c.sock.sendall(msg.pack_header(2 << 20, 2, 0, msg.YQ))
        self.assertClosed(c)


class StreamMemory(ServerCase):
    """Long values held for clients to read: within the server's budget for
    all sessions together, not only each session's own."""
    CONFIG = {"stream_memory": 1 << 20}
    BLOB = b"\x5a" * (400 << 10)

    def reader(self):
        from server.tests.client import param_info, text_element
        c = self.client()
        c.connect()
        return c

    def read_blob(self, c, sid):
        """Runs the query; (status, stream id or error text)."""
        from server.tests.test_sql import Meta
        replies = c.direct_query(sid, "SELECT body FROM blobs")
        if replies[0][0].type != 0:
            return replies[0][0].type, c.error_text(-1)
        rows = le.decode_list(replies[1][1])
        return 0, rows[0]

    def test_sessions_together_stay_within_the_budget(self):
        budget = self.server.stream_budget
        a = self.reader()
        h, _ = a.direct_update(1, "CREATE TABLE blobs ( body BLOB )")
        self.assertEqual(h.type, 0)
        h, _ = a.direct_update(2, "INSERT INTO blobs VALUES ( ? )", "?", [self.BLOB])
        self.assertEqual(h.type, 0)
        # One session re-reading the value: its oldest copies make room.
        for sid in range(3, 8):
            status, stream = self.read_blob(a, sid)
            self.assertEqual(status, 0)
            self.assertLessEqual(budget.used, budget.limit)
        h, body = a.sql("JS", 7, le.encode_int(stream) + le.encode_int(len(self.BLOB)))
        self.assertEqual((h.type, len(body)), (0, len(self.BLOB)))
        held_by_a = budget.used
        self.assertEqual(held_by_a, 2 * len(self.BLOB))
        # Another session finds the budget taken and is told so.
        b = self.reader()
        status, text = self.read_blob(b, 1)
        self.assertNotEqual(status, 0)
        self.assertIn("cannot be held", text)
        self.assertEqual(budget.used, held_by_a)
        # When the first session ends, its share comes back.
        a.disconnect()
        for _ in range(100):
            if budget.used == 0:
                break
            time.sleep(0.05)
        self.assertEqual(budget.used, 0)
        self.assertEqual(self.read_blob(b, 2)[0], 0)
        self.assertEqual(budget.used, len(self.BLOB))


class BatchMemory(ServerCase):
    def test_a_batch_is_decoded_once_not_once_per_stage(self):
        import tracemalloc
        from server.tests.client import param_values, text_element, param_info
        c = self.client()
        c.connect()
        h, _ = c.direct_update(1, "CREATE TABLE wide ( a INT , b INT , c INT , d INT )")
        self.assertEqual(h.type, 0)
        h, _ = c.prepare(2, "INSERT INTO wide VALUES ( ? , ? , ? , ? )", "????")
        self.assertEqual(h.type, 0)
        sets = 50000
        c.sock.settimeout(300)  # tracing every allocation is slow
        one = b"".join(le.encode_int(v) for v in (1, 2, 3, 4))
        body = (le.NULL + le.ZERO + le.encode_int(sets) + le.encode_int(4) + one * sets)
        values_list = 8 * 4 * sets  # the one flat list of the decoded values
        tracemalloc.start()
        try:
            tracemalloc.reset_peak()
            h, reply = c.sql("PU", 2, body)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertEqual(h.type, 0)
        self.assertEqual(le.decode_list(reply), [0])  # no failed set
        # The request itself, the flat values and a count per set; not a list
        # per set for each stage of the work.
        self.assertLess(peak, 2 * len(body) + 2 * values_list, (peak, len(body), values_list))


class Sessions(ServerCase):
    CONFIG = {"max_sessions": 2, "login_timeout": 1.0}

    def test_past_the_limit_a_connection_is_told_why(self):
        first, second = self.client(), self.client()
        first.connect()
        second.connect()
        third = self.client()
        third.send(msg.HS, b"\x43\x00")
        header, body = third.read()
        self.assertEqual(header.type, msg.status_value(-1))
        self.assertEqual(third.values(body),
                         ["Too many sessions: the server serves 2 at most"])
        self.assertClosed(third)
        # One leaves; a new one gets in.
        first.disconnect()
        deadline = time.monotonic() + 5
        while self.server.active_sessions() > 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.client().connect()

    def test_idle_before_login_is_closed_even_when_trickling(self):
        idle = self.client()
        self.assertClosed(idle)  # never sent a byte: closed after 1 s
        trickler = self.client()
        handshake = msg.build_message(msg.HS, 1, b"\x43\x00")
        try:
            for b in handshake:  # one byte every 0.3 s: 4.8 s in all
                trickler.sock.sendall(bytes([b]))
                time.sleep(0.3)
        except OSError:
            pass
        self.assertClosed(trickler)

    def test_logged_in_sessions_may_idle(self):
        c = self.client()
        job = c.connect()[4]
        time.sleep(1.5)
        self.assertEqual(c.class_method(D, "Job", []), (0, [int(job)]))

    def test_a_thread_that_cannot_start_refuses_one_connection_only(self):
        real_start = threading.Thread.start
        calls = []

        def failing_once(thread):
            calls.append(thread.name)
            if len(calls) == 1:
                raise RuntimeError("can't start new thread")
            return real_start(thread)

        with mock.patch.object(threading.Thread, "start", failing_once):
            refused = self.client()
            self.assertClosed(refused)
            self.client().connect()  # the listener is still accepting
        self.assertEqual(self.server.active_sessions(), 1)


class GuardedSql(ServerCase):
    def test_refused_statements(self):
        c = self.client()
        c.connect()
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        target = os.path.join(folder, "chosen.db")
        for sql in ("ATTACH DATABASE '%s' AS other" % target,
                    "VACUUM INTO '%s'" % target,
                    "PRAGMA temp_store_directory = '/tmp'",
                    "PRAGMA journal_mode = DELETE",
                    "PRAGMA writable_schema = ON",
                    "SELECT load_extension('libnothing')"):
            with self.subTest(sql=sql):
                status, values = c.class_method(D, "Execute", [sql])
                self.assertEqual(status, 1)
                self.assertRegex(values[0], "not authorized|authorization denied")
        self.assertFalse(os.path.exists(target))
        # Ordinary statements and harmless pragmas still run.
        self.assertEqual(c.class_method(D, "Execute", ["PRAGMA foreign_keys = ON"]), (0, [0]))
        self.assertEqual(c.class_method(D, "Query", ["SELECT 6 * 7"]), (0, [42]))

    def test_diagnostics_only_for_administrators(self):
        c = self.client()
        c.connect(user="test", password="test")
        self.assertEqual(c.class_method(D, "Query", ["SELECT 1"]),
                         (1, ["Pantu.Diagnostics is for administrators only"]))

    def test_an_administrator_named_on_the_command_line(self):
        self.server.users.make_admin("demo")
        c = self.client()
        c.connect(user="demo", password="demo")
        self.assertEqual(c.class_method(D, "Query", ["SELECT 1"]), (0, [1]))


ENDLESS = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
           "SELECT count(*) FROM n")


class StatementLimits(ServerCase):
    CONFIG = {"statement_seconds": 0.5}

    def test_a_statement_past_its_time_is_stopped(self):
        c = self.client()
        c.connect()
        status, values = c.class_method(D, "Query", [ENDLESS])
        self.assertEqual(status, 1)
        self.assertIn("statement ran longer than 0.5 s", values[0])
        self.assertEqual(c.class_method(D, "Query", ["SELECT 1"]), (0, [1]))

    def test_a_statement_stops_when_its_client_goes(self):
        self.start(statement_seconds=0)  # no time limit: only the client's end stops it
        c = self.client()
        job = c.connect()[4]
        session = self.session_of(job)
        c.send(msg.sysio_request_type(msg.SYSIO_VALUE_CLASSMETHOD),
               b"".join(le.encode_value(v) for v in (D, "Query", 1, ENDLESS)))
        time.sleep(0.3)
        c.close()
        deadline = time.monotonic() + 10
        while self.server.active_sessions() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.server.active_sessions(), 0)
        self.assertTrue(session.wire.closed)


if __name__ == "__main__":
    unittest.main()
