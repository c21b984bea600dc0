"""Whole sessions against a server running in this process, over loopback."""

import logging
import socket
import sqlite3
import struct
import unittest

from server import faults
from server import listelement as le
from server import message as msg
from server import scramble
from server.faults import GARBAGE_TEXT, parse_fault
from server.server import Config, Server
from server.tests.client import Client, Closed

logging.getLogger("server").setLevel(logging.CRITICAL)


class ServerCase(unittest.TestCase):
    """Starts a server with CONFIG for every test and stops it afterwards."""

    CONFIG = {}

    def start(self, **overrides):
        # Tests ask for faults through their logins' namespaces.
        settings = dict(testing=True)
        settings.update(self.CONFIG)
        settings.update(overrides)
        if "faults" in settings:
            settings["faults"] = [parse_fault(f) for f in settings["faults"]]
        self.server = Server(Config(**settings))
        self.port = self.server.start()[0]
        self.addCleanup(self.server.stop, False)

    def setUp(self):
        self.start()

    def client(self):
        c = Client(self.port)
        self.addCleanup(c.close)
        return c

    def session_of(self, job):
        for s in self.server.sessions():
            if str(s.job) == str(job):
                return s
        raise AssertionError("no session with job %s" % job)

    def assertClosed(self, c):
        """The server has closed the connection (nothing more arrives)."""
        c.sock.settimeout(5)
        try:
            data = c.sock.recv(1)
        except ConnectionResetError:
            data = b""
        self.assertEqual(data, b"")


class Handshake(ServerCase):
    def test_reply(self):
        c = self.client()
        hs = c.handshake()
        self.assertEqual(hs["header"].count, 1)
        self.assertEqual(hs["header"].type, 0)
        self.assertEqual(hs["version"], 67)
        self.assertEqual(hs["flags"], 3)  # Unicode, compact doubles
        self.assertEqual(hs["charset"], "UNICODE")

    def test_older_client_gets_its_own_version(self):
        self.assertEqual(self.client().handshake(version=64)["version"], 64)

    def test_server_protocol_setting(self):
        self.start(protocol_version=60, compact_double=False, charset="Latin1")
        hs = self.client().handshake()
        self.assertEqual((hs["version"], hs["flags"], hs["charset"]), (60, 0, "Latin1"))

    def test_garbage_from_client_closes(self):
        for junk in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                     msg.build_message(msg.TC, 1),       # not a handshake
                     msg.build_message(msg.HS, 3, b"\x43\x00"),  # wrong count
                     msg.build_message(msg.HS, 1, b"\x43"),      # short body
                     msg.pack_header(0x7FFFFFFF, 1, 0, msg.HS)):  # huge length
            with self.subTest(junk=junk[:16]):
                c = self.client()
                c.sock.sendall(junk)
                self.assertClosed(c)


class Login(ServerCase):
    def test_accepted(self):
        c = self.client()
        c.handshake()
        h, values = c.login()
        self.assertEqual((h.type, h.count), (0, 3))
        version, delimited, autocommit, isolation, job, sql_empty, features = values
        product, install_dir = version.split("|")
        self.assertRegex(product, r"^\w+ Version \d+\.\d+\.\d+")
        self.assertEqual(install_dir, self.server.config.install_dir)
        self.assertEqual((delimited, autocommit, isolation, sql_empty, features),
                         (1, 1, 0, "\x00", 32))
        self.assertTrue(job.isdigit())
        self.assertEqual(self.session_of(job).username, "LedgerAdmin")

    def test_job_numbers_differ(self):
        jobs = {self.client().connect()[4] for _ in range(3)}
        self.assertEqual(len(jobs), 3)

    def test_login_options_are_kept(self):
        c = self.client()
        values = c.connect(autocommit=False, isolation=1, features=0)
        self.assertEqual(values[2:4], [2, 1])
        self.assertEqual(values[6], 0)
        s = self.session_of(values[4])
        self.assertFalse(s.autocommit)
        self.assertEqual(s.client_identity["machine"], "testhost")

    def test_users(self):
        accepted = [("LedgerAdmin", "Ledger7", "PANTU"), ("ledgeradmin", "Ledger7", "VAULT"),
                    ("test", "test", "examples"), ("nopassword", "", "PANTU"),
                    ("\u03b4\u03bf\u03ba\u03b9\u03bc\u03ae",
                     "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2", "PANTU"),
                    ("emoji", "pass\U0001F511word", "PANTU")]
        for user, password, ns in accepted:
            with self.subTest(user=user):
                c = self.client()
                c.handshake()
                self.assertEqual(c.login(ns, user, password)[0].type, 0)

    def test_refused(self):
        refused = [("LedgerAdmin", "sys", "PANTU", "Access Denied"),
                   ("nobody", "Ledger7", "PANTU", "Access Denied"),
                   ("", "", "PANTU", "Access Denied"),
                   ("demo", "demo", "VAULT", "Access Denied"),
                   ("LedgerAdmin", "Ledger7", "NOWHERE", "Namespace NOWHERE does not exist"),
                   ("LedgerAdmin", "Ledger7", "", "Namespace  does not exist"),
                   ("LedgerAdmin", "Ledger7", "PANTU;fault=explode",
                    "Invalid fault request: unknown fault kind: explode")]
        for user, password, ns, text in refused:
            with self.subTest(user=user, ns=ns):
                c = self.client()
                c.handshake()
                h, values = c.login(ns, user, password)
                self.assertEqual(h.type, 0xFE5F)  # -417
                self.assertEqual(values, [text])
                self.assertClosed(c)

    def test_eight_bit_server(self):
        self.start(charset="Latin1")
        c = self.client()
        c.codec = "latin_1"
        c.handshake()
        from server import scramble
        body = (le.encode_text("PANTU", "latin_1")
                + le.encode_bytes(scramble.scramble_bytes(b"test"))
                + le.encode_bytes(scramble.scramble_bytes(b"test"))
                + le.encode_text("t\u00e9ster", "latin_1") + le.NULL * 2
                + le.encode_bytes(bytes(12)) + le.NULL * 2
                + le.encode_list([1, 0, 32]))
        _, h, reply = c.request("CN", body)
        self.assertEqual(h.type, 0)
        self.assertEqual(self.session_of(c.values(reply)[4])
                         .client_identity["os_user"], "t\u00e9ster")

    def test_malformed_login_refused(self):
        c = self.client()
        c.handshake()
        _, h, body = c.request("CN", b"\x06\x01US")
        self.assertEqual(h.type, 0xFE5F)
        self.assertTrue(c.values(body)[0].startswith("Malformed login message"))

    def test_login_fields_are_checked(self):
        parts = lambda: [le.encode_text("PANTU"),
                         le.encode_text(scramble.scramble_text("test")),
                         le.encode_text(scramble.scramble_text("test")),
                         le.NULL, le.NULL, le.NULL, le.encode_bytes(bytes(12)),
                         le.NULL, le.NULL, le.encode_int(1), le.encode_int(0),
                         le.encode_int(32)]
        cases = [(0, le.encode_int(5), "the namespace must be text, not an integer"),
                 (1, le.encode_int(5), "a credential must be text, not type 4"),
                 (6, le.encode_bytes(bytes(11)),
                  "the operating-system information must be 12 bytes"),
                 (8, le.encode_text("x"), "the reserved element must be null"),
                 (9, le.encode_int(3), "the auto-commit mode must be 1 or 2, not 3"),
                 (10, le.NULL, "the isolation level must be an integer, not null"),
                 (11, b"", "it ends before the feature options"),
                 (11, le.encode_int(32) + le.ZERO, "2 bytes follow the last field")]
        for index, element, text in cases:
            with self.subTest(text=text):
                body = parts()
                body[index] = element
                c = self.client()
                c.handshake()
                _, h, reply = c.request("CN", b"".join(body))
                self.assertEqual(h.type, 0xFE5F)
                self.assertIn(text, c.values(reply)[0])
                self.assertTrue(c.values(reply)[0].startswith(
                    "Malformed login message"))
                self.assertClosed(c)
        c = self.client()
        c.handshake()
        self.assertEqual(c.request("CN", b"".join(parts()))[1].type, 0)
        for body, text in ((le.encode_list([1, 0]), "it ends before the feature"),
                           (le.encode_list([3, 0, 32]), "must be 1 or 2, not 3"),
                           (le.encode_list(["1", 0, 32]), "must be an integer")):
            _, h, reply = c.request("GI", body)
            self.assertEqual(h.type, msg.status_value(-400))
            self.assertIn(text, c.values(reply)[0])
        self.assertEqual(c.request("GI", le.encode_list([1, 0, 32]))[1].type, 0)

    def test_request_before_login_closes(self):
        c = self.client()
        c.handshake()
        c.send("TC")
        self.assertClosed(c)


class Transactions(ServerCase):
    def setUp(self):
        super().setUp()
        conn = self.server.database.connect()
        conn.execute("CREATE TABLE t (v INTEGER)")
        conn.close()

    def visible_rows(self):
        conn = sqlite3.connect(self.server.database.path)
        try:
            return [r[0] for r in conn.execute("SELECT v FROM t ORDER BY v")]
        finally:
            conn.close()

    def open(self, autocommit):
        c = self.client()
        job = c.connect(autocommit=autocommit)[4]
        return c, self.session_of(job)

    def test_commit_and_rollback(self):
        c, s = self.open(autocommit=False)
        s.db.execute("INSERT INTO t VALUES (1)")
        self.assertEqual(self.visible_rows(), [])
        _, h, body = c.rollback()
        self.assertEqual((h.type, h.count, body), (0, 5, b""))
        self.assertEqual(self.visible_rows(), [])
        s.db.execute("INSERT INTO t VALUES (2)")
        _, h, _ = c.commit()
        self.assertEqual((h.type, h.count), (0, 7))
        self.assertEqual(self.visible_rows(), [2])

    def test_autocommit_switch(self):
        c, s = self.open(autocommit=True)
        s.db.execute("INSERT INTO t VALUES (1)")
        self.assertEqual(self.visible_rows(), [1])
        c.set_autocommit(False)           # no reply comes for AN / AF
        c.commit()                        # so the next reply is the commit's
        s.db.execute("INSERT INTO t VALUES (2)")
        self.assertEqual(self.visible_rows(), [1])
        c.set_autocommit(True)            # switching on keeps the open work
        _, h, _ = c.commit()
        self.assertEqual(h.count, 11)
        self.assertEqual(self.visible_rows(), [1, 2])

    def test_a_refused_switch_to_autocommit_sends_no_reply(self):
        c, s = self.open(autocommit=False)
        s.db.conn.execute("PRAGMA foreign_keys = ON")
        s.db.conn.execute("CREATE TABLE acct (id INTEGER PRIMARY KEY)")
        s.db.conn.execute("CREATE TABLE entry (a INTEGER REFERENCES acct (id) "
                          "DEFERRABLE INITIALLY DEFERRED)")
        s.db.execute("INSERT INTO entry VALUES (42)")  # no account 42: refused at commit
        c.set_autocommit(True)
        # The commit the switch makes is refused: the reason is the last
        # error, the setting stays off, and the next reply is the next
        # request's own.
        count, h, body = c.request("OE", le.encode_int(-119 & 0xFFFF))
        self.assertEqual((h.type, h.count), (0, count))
        self.assertEqual(le.decode_list(body)[0], "SQL error: FOREIGN KEY constraint failed")
        self.assertFalse(s.autocommit)
        _, h, _ = c.rollback()
        self.assertEqual(h.type, 0)
        self.assertTrue(s.db.conn.execute("SELECT COUNT(*) FROM entry").fetchone() == (0,))

    def test_disconnect_rolls_back(self):
        c, s = self.open(autocommit=False)
        s.db.execute("INSERT INTO t VALUES (3)")
        c.disconnect()
        self.assertClosed(c)
        self.assertEqual(self.visible_rows(), [])

    def test_lost_connection_rolls_back(self):
        c, s = self.open(autocommit=False)
        s.db.execute("INSERT INTO t VALUES (4)")
        c.close()
        for _ in range(100):
            if not self.server.sessions():
                break
            import time
            time.sleep(0.02)
        self.assertEqual(self.visible_rows(), [])


class SessionRequests(ServerCase):
    def test_gateway_init(self):
        c = self.client()
        job = c.connect()[4]
        _, h, body = c.request("GI", le.encode_list([2, 1, 32]))
        version, delimited, isolation, job2, sql_empty, features = c.values(body)
        self.assertEqual((h.type, delimited, isolation, job2, sql_empty, features),
                         (0, 1, 1, job, "\x00", 32))
        self.assertIn("Version", version)
        self.assertFalse(self.session_of(job).autocommit)

    def test_transaction_requests_take_no_body(self):
        c = self.client()
        job = c.connect()[4]
        for mtype in ("TC", "TR"):
            _, h, body = c.request(mtype, le.ZERO)
            self.assertEqual((h.type, c.values(body)), (
                msg.status_value(-400),
                ["Malformed %s request: it carries 2 bytes; it has no fields" % mtype]))
        c.send("AF", le.ZERO)  # not obeyed: still auto-commit
        self.assertEqual(c.error_text(-400), "Malformed AF request: it carries "
                                             "2 bytes; it has no fields")
        self.assertTrue(self.session_of(job).autocommit)
        self.assertEqual(c.commit()[1].type, 0)

    def test_unknown_message_and_error_text(self):
        c = self.client()
        c.connect()
        _, h, body = c.request("QZ")
        self.assertEqual(h.type, msg.status_value(-400))
        _, h, body = c.request("OE", le.encode_int(msg.status_value(-400)))
        self.assertEqual((h.type, c.values(body)), (0, ["Unsupported message type QZ"]))

    def test_sequence_violation_closes(self):
        c = self.client()
        c.connect()
        c.send("TC", count=9)  # 5 was due
        self.assertClosed(c)

    def test_lenient_sequence(self):
        self.start(lenient_sequence=True)
        c = self.client()
        c.connect()
        c.seq = 41
        self.assertEqual(c.commit()[1].count, 43)

    def test_oversized_request_closes(self):
        self.start(max_message=1000)
        c = self.client()
        c.connect()
        c.sock.sendall(msg.pack_header(1001, 5, 0, msg.TC))
        self.assertClosed(c)

    def test_chunked_request_is_joined(self):
        c = self.client()
        c.connect()
        body = le.encode_list([1, 2, 3])
        c.sock.sendall(msg.pack_header(2, 5, 0, msg.GI, more=True) + body[:2]
                       + msg.pack_header(len(body) - 2, 5, 0, msg.GI) + body[2:])
        h, reply = c.read()
        self.assertEqual((h.type, h.count, c.values(reply)[2]), (0, 5, 2))


class Objects(ServerCase):
    def test_create_and_release(self):
        c = self.client()
        job = c.connect()[4]
        h, values = c.create_object()
        self.assertEqual((h.type, h.count, values), (0, 5, ["1"]))
        self.assertEqual(c.create_object()[1], ["2"])
        self.assertEqual(c.create_object()[1], ["3"])
        status, values = c.release([1, 3, 77])
        self.assertEqual((status, values), (0, ["1,3"]))
        self.assertEqual(self.session_of(job).objects.orefs(), [2])
        self.assertEqual(c.release([]), (0, [None]))  # empty string

    def test_reference_held_twice(self):
        c = self.client()
        job = c.connect()[4]
        c.create_object()
        self.session_of(job).objects.hand_out(1)
        self.assertEqual(c.release([1]), (0, [None]))
        self.assertEqual(c.release([1, 1]), (0, ["1"]))

    def test_unknown_class(self):
        c = self.client()
        c.connect()
        self.assertEqual(c.create_object("Demo.Sailor")[1],
                         ["error", "Class Demo.Sailor does not exist"])

    def test_malformed_create_request(self):
        c = self.client()
        c.connect()
        for body, text in ((b"\x03\x04", "the object kind is not a list element "
                                         "(element at 0 claims 1 data bytes, "
                                         "only 0 present)"),
                           (le.encode_int(1), "it ends before the class name"),
                           (le.encode_int(2) + le.encode_ascii("%Ruv.Uzoror.Object"),
                            "the object kind must be 1"),
                           (le.encode_int(1) + le.encode_int(5),
                            "the class name must be text, not an integer"),
                           (le.encode_int(1) + le.encode_ascii("%Ruv.Uzoror.Object")
                            + le.ZERO, "2 bytes follow the last field")):
            with self.subTest(text=text):
                _, h, reply = c.request("Y9", body)
                self.assertEqual(h.type, 0)
                self.assertEqual(c.values(reply),
                                 ["error", "Malformed Y9 request: " + text])
        self.assertEqual(c.create_object()[1], ["1"])

    def test_sysio_errors(self):
        c = self.client()
        c.connect()
        cases = [
            (("%Ruv.Uzoror.Gateway", "%ReleaseObjects", [",1,x"]),
             "not an object reference: 'x'"),
            (("%Ruv.Uzoror.Gateway", "%ReleaseObjects", []),
             "%ReleaseObjects takes 1 argument, got 0"),
            (("%Ruv.Uzoror.Gateway", "%Nothing", []),
             "Method %Nothing does not exist in %Ruv.Uzoror.Gateway"),
            (("No.Class", "%ReleaseObjects", []), "Class No.Class does not exist"),
        ]
        for args, text in cases:
            with self.subTest(text=text):
                self.assertEqual(c.class_method(*args), (1, [text]))
        _, h, body = c.request(msg.sysio_request_type(99))
        self.assertEqual(h.type - msg.SYSIO_REPLY_BASE, 1)
        self.assertEqual(c.values(body), ["Sysio operation 99 is not supported"])
        gateway, method = le.encode_ascii("Pantu.Diagnostics"), le.encode_ascii("Job")
        for body, text in (
                (le.encode_int(5) + method, "the class name must be text, not an integer"),
                (gateway, "it ends before the method name"),
                (gateway + method + le.encode_text("1"),
                 "the argument count must be an integer, not 8-bit text"),
                (gateway + method + le.encode_int(3) + le.ZERO,
                 "3 arguments do not fit in the 2 bytes left"),
                (gateway + method + le.encode_int(1) + b"\x09\x04",
                 "the argument 1 is not a list element")):
            with self.subTest(text=text):
                _, h, reply = c.request(msg.sysio_request_type(11), body)
                self.assertEqual(h.type - msg.SYSIO_REPLY_BASE, 1)
                self.assertTrue(c.values(reply)[0].startswith(
                    "Malformed sysio11 request: " + text))
        self.assertEqual(c.class_method("Pantu.Diagnostics", "Job", [])[0], 0)

    def test_write_output_and_by_reference(self):
        c = self.client()
        job = c.connect()[4]
        by_ref = bytes([0x03, le.ITEM_POSINT + le.BY_REFERENCE, 0x05])
        status, values = c.class_method("%Ruv.Uzoror.Gateway", "%WriteOutput",
                                        ["hello", by_ref], value=False)
        self.assertEqual((status, values), (0, [5]))
        self.assertEqual(self.session_of(job).output, ["hello", 5])


class Diagnostics(ServerCase):
    D = "Pantu.Diagnostics"

    def test_counters_and_transaction(self):
        c = self.client()
        c.connect(autocommit=False)
        c.create_object()
        c.release([1, 5, 5])
        self.assertEqual(c.class_method(self.D, "ReleaseCalls", []), (0, [1]))
        self.assertEqual(c.class_method(self.D, "ReleasedCount", []), (0, [3]))
        self.assertEqual(c.class_method(self.D, "LastReleaseList", []), (0, [",1,5,5"]))
        self.assertEqual(c.class_method(self.D, "ObjectCount", []), (0, [0]))
        self.assertEqual(c.class_method(self.D, "Execute", ["CREATE TABLE d (v)"]), (0, [0]))
        self.assertEqual(c.class_method(self.D, "Execute",
                                        ["INSERT INTO d VALUES (?)", 7]), (0, [1]))
        self.assertEqual(c.class_method(self.D, "InTransaction", []), (0, [1]))
        c.rollback()
        self.assertEqual(c.class_method(self.D, "InTransaction", []), (0, [0]))
        self.assertEqual(c.class_method(self.D, "Query", ["SELECT x'00ff'"]),
                         (0, ["\x00\xff"]))
        status, values = c.class_method(self.D, "Query", ["SELECT count(*) FROM d"])
        self.assertEqual((status, values), (1, ["no such table: d"]))
        self.assertEqual(c.class_method(self.D, "RequestCount", []), (0, [16]))
        self.assertEqual(c.class_method(self.D, "LastCount", []), (0, [33]))


class Chunks(ServerCase):
    CONFIG = {"chunk_size": 10}

    def test_every_reply_chunked(self):
        c = self.client()
        c.handshake()
        self.assertEqual(c.last_chunks, 2)      # 13 bytes
        h, values = c.login()
        self.assertEqual(h.type, 0)
        self.assertGreater(c.last_chunks, 5)
        self.assertEqual(values[1:4], [1, 1, 0])
        c.commit()
        self.assertEqual(c.last_chunks, 1)      # an empty body is one header


class Faults(ServerCase):
    """Each fault, selected on the command line or through the namespace."""

    def connected(self, ns="PANTU"):
        c = self.client()
        c.connect(ns)
        return c

    def raw_reply(self, c, n):
        """Whatever the server sends, up to n bytes, until it closes."""
        c.sock.settimeout(5)
        data = b""
        while len(data) < n:
            try:
                piece = c.sock.recv(n - len(data))
            except (socket.timeout, ConnectionResetError):
                break
            if not piece:
                break
            data += piece
        return data

    def test_close_mid_reply_empty_body(self):
        c = self.connected("PANTU;fault=close-mid-reply@TC")
        c.send("TC")
        data = self.raw_reply(c, 100)
        h = msg.Header.unpack(data)
        self.assertEqual((h.length, h.count, len(data)), (16, 5, 14 + 4))

    def test_close_mid_reply_with_body(self):
        self.start(faults=["close-mid-reply@CN"])
        c = self.client()
        c.handshake()
        c.send("CN", c.login_body("PANTU", "LedgerAdmin", "Ledger7"))
        data = self.raw_reply(c, 1000)
        h = msg.Header.unpack(data)
        self.assertEqual(len(data) - 14, h.length // 2)

    def test_close_mid_reply_fixed_count(self):
        c = self.connected("PANTU;fault=close-mid-reply:3@GI")
        c.send("GI", le.encode_list([1, 0, 32]))
        self.assertEqual(len(self.raw_reply(c, 1000)), 14 + 3)

    def test_close_before_reply_and_mid_header(self):
        for fault, expected in (("close-before-reply", 0), ("close-mid-header", 7)):
            with self.subTest(fault=fault):
                c = self.connected("PANTU;fault=%s@TC" % fault)
                c.send("TC")
                self.assertEqual(len(self.raw_reply(c, 100)), expected)

    def test_close_on_request_without_reply(self):
        c = self.connected("PANTU;fault=close-before-reply@AF")
        c.set_autocommit(False)
        self.assertEqual(self.raw_reply(c, 100), b"")

    def test_wrong_sequence_number(self):
        c = self.connected("PANTU;fault=wrong-seq@TC#2")
        self.assertEqual(c.commit()[1].count, 5)
        self.assertEqual(c.commit()[1].count, 9)   # answers 7 with 9
        c2 = self.connected("PANTU;fault=wrong-seq:1@TC")
        self.assertEqual(c2.commit()[1].count, 6)

    def test_oversized_length(self):
        c = self.connected("PANTU;fault=oversized@GI")
        c.send("GI", le.encode_list([1, 0, 32]))
        data = self.raw_reply(c, 10000)
        self.assertEqual(msg.Header.unpack(data).length, 0x7FFFFFFF)
        self.assertLess(len(data), 1000)
        c2 = self.connected("PANTU;fault=oversized:4294967295@TC")
        c2.send("TC")
        self.assertEqual(msg.Header.unpack(self.raw_reply(c2, 100)).length, 0xFFFFFFFF)

    def test_delayed_reply(self):
        c = self.connected("PANTU;fault=delay:50@TC")
        _, h, body = c.commit()
        self.assertEqual((h.type, h.count, body), (0, 5, b""))

    def test_garbage_handshake(self):
        self.start(faults=["garbage-handshake"])
        c = self.client()
        c.send("HS", struct.pack("<H", 67))
        self.assertEqual(self.raw_reply(c, 1000), GARBAGE_TEXT.encode())

    def test_next_connection_fault(self):
        self.connected("PANTU;next-fault=garbage:NOPE@HS")
        c = self.client()
        c.send("HS", struct.pack("<H", 67))
        self.assertEqual(self.raw_reply(c, 1000), b"NOPE")
        self.client().connect()  # armed for one connection only

    def test_ping_before_reply(self):
        c = self.connected("PANTU;fault=ping@TC#1")
        c.send("TC")
        h, body = c.read()
        self.assertEqual((h.type, h.count, h.length, h.statement_id),
                         (msg.YQ, 0, 0, 0))
        c.send("YQ", le.encode_text("gateway"), count=0)  # the client answers
        h, body = c.read()
        self.assertEqual((h.type, h.count), (0, 5))
        self.assertEqual(c.commit()[1].count, 7)

    def test_server_request_before_reply(self):
        c = self.connected("PANTU;fault=server-request:YU@TC")
        c.send("TC")
        h, _ = c.read()
        self.assertEqual((h.type, h.count), (msg.code("YU"), 2))
        h, _ = c.read()
        self.assertEqual(h.count, 5)
        c.send("TC")
        self.assertEqual(c.read()[0].count, 4)

    def test_pacing_faults(self):
        steps = faults.PACED_STEPS
        # trickle: the reply still arrives whole (recv_exact joins the bytes).
        c = self.connected("PANTU;fault=trickle:1@TC#1")
        c.send("TC")
        h, _ = c.read()
        self.assertEqual((h.type, h.count, h.length), (0, 5, 0))
        # ping-every: notices first, then the reply.
        c = self.connected("PANTU;fault=ping-every:1@TC#1")
        c.send("TC")
        for _ in range(steps):
            h, _ = c.read()
            self.assertEqual((h.type, h.count), (msg.YQ, 0))
        self.assertEqual(c.read()[0].count, 5)
        # request-every: server requests numbered 2, 4, ..., then the reply.
        c = self.connected("PANTU;fault=request-every:1@TC#1")
        c.send("TC")
        self.assertEqual([c.read()[0].count for _ in range(steps)], list(range(2, 2 * steps + 1, 2)))
        self.assertEqual(c.read()[0].count, 5)
        # empty-chunks: the reply read whole is the reply, in steps + 1 chunks.
        c = self.connected("PANTU;fault=empty-chunks:1@TC#1")
        c.send("TC")
        h, body = c.read()
        self.assertEqual((h.count, body, c.last_chunks), (5, b"", steps + 1))

    def test_disconnect_notice(self):
        c = self.connected("PANTU;fault=disconnect-notice@TC")
        c.send("TC")
        h, _ = c.read()
        self.assertEqual((h.type, h.count, h.length), (msg.Y4, 0, 0))
        c.send("Y4", count=0)
        self.assertEqual(self.raw_reply(c, 100), b"")

    def test_malformed_reply(self):
        c = self.connected("PANTU;fault=malformed@GI")
        _, h, body = c.request("GI", le.encode_list([1, 0, 32]))
        self.assertEqual(body, b"\xff\x01AB")
        with self.assertRaises(le.ListFormatError):
            c.values(body)

    def test_chunk_fault_and_request_index(self):
        c = self.client()
        c.handshake()
        c.login("PANTU;fault=chunk:1@4")
        c.commit()
        self.assertEqual(c.last_chunks, 1)
        _, h, body = c.request("GI", le.encode_list([1, 0, 32]))
        self.assertEqual(c.last_chunks, len(body))
        self.assertEqual(c.values(body)[1], 1)


class Shutdown(ServerCase):
    def test_disconnect_notice_on_stop(self):
        c = self.client()
        c.connect()
        self.server.stop()
        h, _ = c.read()
        self.assertEqual((h.type, h.count), (msg.Y4, 0))
        with self.assertRaises((Closed, ConnectionResetError)):
            c.read()


if __name__ == "__main__":
    unittest.main()
