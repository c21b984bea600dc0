"""Native calls against a server in this process: globals (collation, order,
kill, data, increment, sub-nodes, persistence), locks across connections,
transactions, and the built-in server code.  Requests are spelled out byte by
byte here, so an encoding slip on either side shows."""

import os
import shutil
import struct
import tempfile
import threading
import unittest

from server import listelement as le
from server import message as msg
from server.tests.client import Client
from server.tests.test_session import ServerCase

GET_NODE, SET_NODE, KILL_NODE, ORDER, INCREMENT = 1, 2, 3, 5, 6
VALUE_FUNCTION, DATA, GET_SUBNODES = 8, 9, 10
VALUE_CLASSMETHOD, VOID_CLASSMETHOD, VOID_ROUTINE = 11, 12, 13
LOCK, UNLOCK, UNLOCK_ALL = 14, 15, 16
TSTART, TCOMMIT, TROLLBACK, TROLLBACK_ONE, GET_TLEVEL = 17, 18, 19, 20, 21
VALUE_METHOD, GET_PROPERTY, SET_PROPERTY = 27, 29, 30


# ---- elements by hand: length byte, type byte, data

def t(text):
    """8-bit text element."""
    raw = text.encode("latin-1")
    return bytes([len(raw) + 2, 0x01]) + raw


def i(n):
    """Integer element (little-endian, fewest bytes)."""
    if n == 0:
        return b"\x02\x04"
    if n > 0:
        raw = n.to_bytes((n.bit_length() + 8) // 8, "little").rstrip(b"\x00") or b"\x00"
        return bytes([len(raw) + 2, 0x04]) + raw
    raw = n.to_bytes(8, "little", signed=True).rstrip(b"\xff")
    return bytes([len(raw) + 2, 0x05]) + raw


def by_ref(element):
    """The same element with the by-reference mark (type byte + 32)."""
    return element[:1] + bytes([element[1] + 32]) + element[2:]


def dec(mantissa, exponent):
    """Decimal element: exponent byte, then the mantissa as an integer."""
    whole = i(mantissa)
    return bytes([whole[0] + 1, 0x06 if mantissa >= 0 else 0x07]) + struct.pack("<b", exponent) + whole[2:]


DEC_2_5 = b"\x04\x06\xff\x19"        # 25 x 10^-1
OREF = lambda n: bytes([len(str(n)) + 2, 25]) + str(n).encode()
NULL = b"\x02\x01"


def node(name, *subs):
    return t(name) + i(len(subs)) + b"".join(subs)


class NativeCase(ServerCase):
    def session(self, port=None):
        c = Client(port or self.port)
        self.addCleanup(c.close)
        c.connect()
        return c

    def call(self, c, op, body=b""):
        """(status, decoded values, raw body) of one native request."""
        _, h, reply = c.request(msg.sysio_request_type(op), body)
        return h.type - msg.SYSIO_REPLY_BASE, c.values(reply), reply

    def ok(self, c, op, body=b""):
        status, values, _ = self.call(c, op, body)
        self.assertEqual(status, 0, values)
        return values

    def fails(self, c, op, body=b""):
        status, values, _ = self.call(c, op, body)
        self.assertEqual(status, 1, values)
        return values[0]


class Globals(NativeCase):
    def test_collation_order_both_ways(self):
        c = self.session()
        subs = [i(10), i(2), t("apple"), t("Zeta"), t("10x"), i(-1), DEC_2_5,
                t("3"), t("-.5"), t("007")]
        for s in subs:
            self.ok(c, SET_NODE, node("^Tree", s) + t("v"))
        walk, at = [], t("")
        while True:
            (nxt,) = self.ok(c, ORDER, node("^Tree", at))
            if nxt in ("", None):
                break
            walk.append(nxt)
            if isinstance(nxt, int):
                at = i(nxt)
            elif isinstance(nxt, str):
                at = t(nxt)
            else:
                sign, digits, exponent = nxt.as_tuple()
                at = dec(int("".join(map(str, digits))) * (-1 if sign else 1), exponent)
        self.assertEqual([str(x) for x in walk],
                         ["-1", "-0.5", "2", "2.5", "3", "10", "007", "10x", "Zeta", "apple"])
        # "3" was stored as the number 3, so it reads back as an integer.
        self.assertIsInstance(walk[4], int)
        (last,) = self.ok(c, ORDER, node("^Tree", t("")) + i(-1))
        self.assertEqual(last, "apple")
        (before,) = self.ok(c, ORDER, node("^Tree", i(2)) + i(-1))
        self.assertEqual(str(before), "-0.5")

    def test_get_data_kill_and_subnodes(self):
        c = self.session()
        self.ok(c, SET_NODE, node("Acct", i(1)) + t("top"))
        self.ok(c, SET_NODE, node("Acct", i(1), t("name")) + t("Ivo"))
        self.ok(c, SET_NODE, node("Acct", i(2), t("name")) + t("Pell"))
        self.assertEqual(self.call(c, GET_NODE, node("Acct", i(3)))[::2], (1009, b""))
        self.assertEqual(self.call(c, GET_NODE, node("Acct", i(2)))[::2], (1009, b""))
        self.assertEqual(self.ok(c, GET_NODE, node("^Acct", i(1), t("name"))), ["Ivo"])
        for subs, expected in (((i(1),), 11), ((i(2),), 10), ((i(2), t("name")), 1),
                               ((i(9),), 0), ((), 10)):
            self.assertEqual(self.ok(c, DATA, node("Acct", *subs)), [expected], subs)
        (listed,) = self.ok(c, GET_SUBNODES, node("Acct", i(1)))
        self.assertEqual(le.decode_list(listed.encode("latin-1")), ["name", "Ivo"])
        (listed,) = self.ok(c, GET_SUBNODES, node("Acct"))
        self.assertEqual(le.decode_list(listed.encode("latin-1")), [1, "top", 2, None])
        self.ok(c, KILL_NODE, node("Acct", i(1)))
        self.assertEqual(self.ok(c, DATA, node("Acct", i(1))), [0])
        self.assertEqual(self.ok(c, DATA, node("Acct", i(2))), [10])
        self.ok(c, KILL_NODE, node("Acct"))
        self.assertEqual(self.ok(c, DATA, node("Acct")), [0])

    def test_increment_is_atomic_across_sessions(self):
        clients = [self.session() for _ in range(3)]

        def bump(c):
            for _ in range(100):
                self.call(c, INCREMENT, node("Hits"))

        threads = [threading.Thread(target=bump, args=(c,)) for c in clients]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(self.ok(clients[0], GET_NODE, node("Hits")), [300])
        self.assertEqual(self.ok(clients[0], INCREMENT, node("Hits") + DEC_2_5), [decimal_of("302.5")])
        self.ok(clients[0], SET_NODE, node("Hits") + t("12abc"))
        self.assertEqual(self.ok(clients[0], INCREMENT, node("Hits") + i(-2)), [10])

    def test_bad_requests_get_clear_errors(self):
        c = self.session()
        cases = [
            (SET_NODE, node("G", OREF(4)) + t("v"), "Object as global subscript not supported"),
            (SET_NODE, node("G", i(1)), "SET_NODE needs the value to set"),
            (SET_NODE, t("G") + i(3) + i(1) + t("v"), "argument count 3"),
            (SET_NODE, t("G") + t("x") + i(1), "argument count must be an integer"),
            (GET_NODE, i(5) + i(0), "global name must be text"),
            (GET_NODE, t("9bad") + i(0), "Invalid global name"),
            (GET_NODE, node("G", t("")), "Null subscript"),
            (ORDER, node("G"), "ORDER needs at least one subscript"),
            (ORDER, node("G", t("")) + i(2), "direction must be 1 or -1"),
            (TSTART, i(1), "takes no arguments"),
            (TCOMMIT, b"", "TCOMMIT without an open transaction"),
            (LOCK, node("G") + t("X"), "lock type"),
            (GET_NODE, b"", "needs 1 name"),
        ]
        for op, body, text in cases:
            self.assertIn(text, self.fails(c, op, body), (op, body))
        # A lying element length is refused and the session goes on.
        status, values, _ = self.call(c, GET_NODE, t("G") + b"\x09\x01ab")
        self.assertEqual(status, 1)
        self.assertIn("Malformed", values[0])
        self.assertEqual(self.ok(c, DATA, node("G")), [0])


def decimal_of(text):
    import decimal
    return decimal.Decimal(text)


class Persistence(NativeCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pantu-globals-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.start(db_path=os.path.join(self.dir, "ledger.db"))

    def test_globals_survive_a_restart(self):
        c = self.session()
        self.ok(c, SET_NODE, node("Book", i(2), t("title")) + t("Salt Roads"))
        self.ok(c, SET_NODE, node("Book", t("x")) + DEC_2_5)
        self.ok(c, SET_NODE, node("Book", i(1)) + i(-7))
        self.ok(c, SET_NODE, node("Book", i(3)) + t("gone"))
        self.ok(c, KILL_NODE, node("Book", i(3)))
        c.close()
        self.server.stop(False)
        self.start(db_path=os.path.join(self.dir, "ledger.db"))
        c = self.session()
        self.assertEqual(self.ok(c, GET_NODE, node("Book", i(2), t("title"))), ["Salt Roads"])
        self.assertEqual(self.ok(c, GET_NODE, node("Book", t("x"))), [decimal_of("2.5")])
        self.assertEqual(self.ok(c, GET_NODE, node("Book", i(1))), [-7])
        self.assertEqual(self.ok(c, DATA, node("Book", i(3))), [0])
        (first,) = self.ok(c, ORDER, node("Book", t("")))
        self.assertEqual(first, 1)


class Transactions(NativeCase):
    def test_nested_rollback_undoes_sets_kills_and_increments(self):
        c = self.session()
        self.ok(c, SET_NODE, node("Bal", i(1)) + i(100))
        self.ok(c, SET_NODE, node("Bal", i(2), t("memo")) + t("rent"))
        self.assertEqual(self.ok(c, TSTART), [1])
        self.ok(c, SET_NODE, node("Bal", i(1)) + i(50))
        self.ok(c, KILL_NODE, node("Bal", i(2)))
        self.assertEqual(self.ok(c, TSTART), [2])
        self.ok(c, INCREMENT, node("Bal", i(3)))
        self.assertEqual(self.ok(c, TROLLBACK_ONE), [1])
        self.assertEqual(self.ok(c, GET_TLEVEL), [1])
        self.assertEqual(self.ok(c, DATA, node("Bal", i(3))), [0])
        self.assertEqual(self.ok(c, GET_NODE, node("Bal", i(1))), [50])
        self.assertEqual(self.ok(c, TROLLBACK), [0])
        self.assertEqual(self.ok(c, GET_NODE, node("Bal", i(1))), [100])
        self.assertEqual(self.ok(c, GET_NODE, node("Bal", i(2), t("memo"))), ["rent"])

    def test_commit_keeps_and_a_lost_session_rolls_back(self):
        c = self.session()
        self.ok(c, TSTART)
        self.ok(c, SET_NODE, node("Kept") + t("yes"))
        self.assertEqual(self.ok(c, TCOMMIT), [0])
        self.ok(c, TROLLBACK)
        self.assertEqual(self.ok(c, GET_NODE, node("Kept")), ["yes"])
        d = self.session()
        self.ok(d, TSTART)
        self.ok(d, SET_NODE, node("Kept") + t("no"))
        d.close()
        for _ in range(100):
            if self.ok(c, GET_NODE, node("Kept")) == ["yes"]:
                break
            threading.Event().wait(0.02)
        self.assertEqual(self.ok(c, GET_NODE, node("Kept")), ["yes"])


class Locks(NativeCase):
    def test_locks_cover_subtrees_across_sessions(self):
        a, b = self.session(), self.session()
        zero = i(0)
        self.assertEqual(self.ok(a, LOCK, node("Acct", i(1)) + t("E") + zero), [1])
        self.assertEqual(self.ok(b, LOCK, node("Acct", i(1), i(7)) + t("E") + zero), [0])
        self.assertEqual(self.ok(b, LOCK, node("Acct") + t("S") + zero), [0])
        self.assertEqual(self.ok(b, LOCK, node("Acct", i(2)) + t("E") + zero), [1])
        # Taken twice, released twice.
        self.assertEqual(self.ok(a, LOCK, node("Acct", i(1)) + t("E") + zero), [1])
        self.ok(a, UNLOCK, node("Acct", i(1)))
        self.assertEqual(self.ok(b, LOCK, node("Acct", i(1)) + t("E") + zero), [0])
        self.ok(a, UNLOCK, node("Acct", i(1)) + t("E"))
        self.assertEqual(self.ok(b, LOCK, node("Acct", i(1)) + t("E") + zero), [1])
        self.ok(b, UNLOCK_ALL)
        self.assertEqual(self.ok(a, LOCK, node("Acct", i(1)) + t("S") + zero), [1])
        self.assertEqual(self.ok(b, LOCK, node("Acct", i(1)) + t("S") + zero), [1])

    def test_a_lock_time_out_expires(self):
        a, b = self.session(), self.session()
        self.assertEqual(self.ok(a, LOCK, node("Slow")), [1])
        self.assertEqual(self.ok(b, LOCK, node("Slow") + t("E") + dec(15, -2)), [0])
        self.assertIn("time-out must be a number",
                      self.fails(b, LOCK, node("Slow") + t("E") + t("soon")))

    def test_a_waiting_lock_is_granted_when_released(self):
        a, b = self.session(), self.session()
        self.assertEqual(self.ok(a, LOCK, node("Queue")), [1])
        got = []
        waiter = threading.Thread(target=lambda: got.append(
            self.ok(b, LOCK, node("Queue") + t("E") + i(10))))
        waiter.start()
        threading.Event().wait(0.2)
        a.close()  # a session that ends drops its locks
        waiter.join()
        self.assertEqual(got, [[1]])


class ServerCode(NativeCase):
    def test_class_methods_functions_and_routines(self):
        c = self.session()
        call = lambda cls, m, *args: t(cls) + t(m) + i(len(args)) + b"".join(args)
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, call("Pantu.Calc", "Add", i(2), DEC_2_5)),
                         [decimal_of("4.5")])
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, call("Pantu.Text", "Echo", t("hi"))), ["hi"])
        # By-reference arguments come back after the return value, in order.
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD,
                                 call("Pantu.Calc", "DivMod", i(17), i(5), by_ref(i(0)), by_ref(NULL))),
                         [1, 3, 2])
        self.assertEqual(self.ok(c, VOID_CLASSMETHOD, call("Pantu.Text", "Upper", by_ref(t("abc")))),
                         ["ABC"])
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, call("Pantu.Calc", "NamedSquare", i(6))),
                         ["square", 36])
        self.assertEqual(self.ok(c, VALUE_FUNCTION, call("PantuMath", "Square", i(-9))), [81])
        self.assertEqual(self.ok(c, VOID_ROUTINE, call("PantuMath", "Swap", by_ref(i(1)), by_ref(t("b")))),
                         ["b", 1])
        self.ok(c, VOID_ROUTINE, call("PantuLog", "Add", t("first")))
        self.assertEqual(self.ok(c, GET_NODE, node("PantuLog", i(1))), ["first"])
        for body, text in ((call("Pantu.Calc", "Fail", t("ledger closed")), "ledger closed"),
                           (call("Pantu.Calc", "Divide", i(1), i(0)), "Division by zero"),
                           (call("Pantu.Nowhere", "Add"), "Class Pantu.Nowhere does not exist"),
                           (call("Pantu.Calc", "Nope"), "Method Nope does not exist in Pantu.Calc"),
                           (call("Pantu.Calc", "Add", i(1)), "wrong arguments")):
            self.assertIn(text, self.fails(c, VALUE_CLASSMETHOD, body))
        self.assertIn("Label Cube does not exist",
                      self.fails(c, VALUE_FUNCTION, call("PantuMath", "Cube", i(1))))
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, call("Pantu.Calc", "Add", i(1), i(1))), [2])

    def test_server_objects_properties_and_methods(self):
        c = self.session()
        (ref,) = self.ok(c, VALUE_CLASSMETHOD, t("Pantu.Registry") + t("NewPerson") + i(2)
                         + t("Tamsin Roe") + i(30))
        self.assertIsInstance(ref, le.Oref)
        target = OREF(int(ref))
        self.assertEqual(self.ok(c, GET_PROPERTY, target + t("Name")), ["Tamsin Roe"])
        self.ok(c, SET_PROPERTY, target + t("Age") + t("31"))
        self.assertEqual(self.ok(c, GET_PROPERTY, target + t("Age")), ["31"])
        self.assertEqual(self.ok(c, VALUE_METHOD, target + t("Greet") + i(1) + t("Hi")),
                         ["Hi, Tamsin Roe!"])
        self.assertEqual(self.ok(c, VALUE_METHOD, target + t("Rename") + i(2) + t("T. Roe")
                                 + by_ref(NULL)), [None, "Tamsin Roe"])
        self.assertIn("Property Height does not exist",
                      self.fails(c, GET_PROPERTY, target + t("Height")))
        self.assertIn("does not exist", self.fails(c, GET_PROPERTY, OREF(999) + t("Name")))
        shared = [self.ok(c, VALUE_CLASSMETHOD, t("Pantu.Registry") + t("Shared") + i(0))[0]
                  for _ in range(2)]
        self.assertEqual(shared[0], shared[1])

    def test_written_output_reaches_the_server(self):
        c = self.session()
        self.ok(c, VOID_CLASSMETHOD, t("%Ruv.Uzoror.Gateway") + t("%WriteOutput") + i(1) + t("line 1\n"))
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, t("Pantu.Console") + t("Written") + i(0)),
                         ["line 1\n"])


class HostVisits(NativeCase):
    """Pantu.Host.Visit: while the call waits, the server sends gateway
    requests (even counts) that the client's host answers; the client may call
    the server in between. The test plays the host by hand."""

    U = le.UNDEFINED

    def visit_body(self, *args):
        return t("Pantu.Host") + t("Visit") + i(len(args)) + b"".join(args)

    def expect(self, c, letters, body):
        """The next message is the server's request `letters` with `body`;
        returns its count."""
        h, got = c.read()
        self.assertEqual(h.type, msg.code(letters))
        self.assertEqual(h.count % 2, 0)
        self.assertEqual(got, body)
        return h.count

    def answer(self, c, letters, count, *elements):
        c.send(letters, b"".join(elements), count=count)

    def finish(self, c, count):
        """The reply of the visit itself: (status, values)."""
        h, reply = c.read()
        self.assertEqual(h.count, count)
        return h.type - msg.SYSIO_REPLY_BASE, c.values(reply)

    def test_construct_call_set_read_and_release(self):
        c = self.session()
        count = c.send(msg.sysio_request_type(VALUE_CLASSMETHOD),
                       self.visit_body(t("Demo.Clerk"), t("Ada"), t("Greet"), t("Bo"), t("Name"), t("Cleo")))
        n = self.expect(c, "YA", i(0) + i(1) + le.encode_text("Demo.Clerk") + i(1) + le.encode_text("Ada"))
        self.answer(c, "YA", n, le.encode_text("end"), self.U, self.U)
        scope = le.encode_text("1@Demo.Clerk")
        n = self.expect(c, "YU", i(0) + scope + le.encode_text("Greet") + i(1) + le.encode_text("Bo"))
        self.answer(c, "YU", n, le.encode_text("value"), le.encode_text("Hi Bo"), le.encode_text("end"), self.U, self.U)
        n = self.expect(c, "YB", i(0) + scope + le.encode_text("Name") + le.encode_text("Cleo"))
        self.answer(c, "YB", n, self.U, self.U)
        n = self.expect(c, "YV", i(0) + scope + le.encode_text("Name"))
        self.answer(c, "YV", n, le.encode_text("value"), le.encode_text("Cleo"), self.U, self.U)
        # The object goes with the release list of one last request.
        n = self.expect(c, "YU", i(1) + i(1) + le.encode_text("Utility") + le.encode_text("getGatewayThreadCount") + i(0))
        self.answer(c, "YU", n, le.encode_text("value"), i(1), le.encode_text("end"), self.U, self.U)
        self.assertEqual(self.finish(c, count), (0, ["Hi Bo|Cleo"]))
        # The server forgot its reference: the session holds no object.
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, t("Pantu.Diagnostics") + t("ObjectCount") + i(0)), [0])

    def test_host_exception_fails_the_call_and_the_object_is_still_released(self):
        c = self.session()
        count = c.send(msg.sysio_request_type(VALUE_CLASSMETHOD),
                       self.visit_body(t("Demo.Clerk"), t("Ada"), t("Fail"), NULL, t("Name")))
        n = self.expect(c, "YA", i(0) + i(1) + le.encode_text("Demo.Clerk") + i(1) + le.encode_text("Ada"))
        self.answer(c, "YA", n, le.encode_text("end"), self.U, self.U)
        h, _ = c.read()
        self.answer(c, "Y5", h.count, le.encode_text("boom in Fail"))
        h, got = c.read()
        self.assertTrue(got.startswith(i(1) + i(1)), got)  # the release request
        self.answer(c, "YU", h.count, le.encode_text("value"), i(1), le.encode_text("end"), self.U, self.U)
        self.assertEqual(self.finish(c, count), (1, ["Host error: boom in Fail"]))
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, t("Pantu.Calc") + t("Add") + i(2) + i(2) + i(3)), [5])

    def test_client_calls_served_while_the_host_works(self):
        c = self.session()
        count = c.send(msg.sysio_request_type(VALUE_CLASSMETHOD),
                       self.visit_body(t("Demo.Clerk"), t("Ada"), t("Sum"), i(4), t("Name")))
        n = self.expect(c, "YA", i(0) + i(1) + le.encode_text("Demo.Clerk") + i(1) + le.encode_text("Ada"))
        self.answer(c, "YA", n, le.encode_text("end"), self.U, self.U)
        h, _ = c.read()
        # Host code calls the server before it answers: served at once.
        self.assertEqual(self.ok(c, VALUE_CLASSMETHOD, t("Pantu.Calc") + t("Add") + i(2) + i(4) + i(3)), [7])
        self.answer(c, "YU", h.count, le.encode_text("value"), i(7), le.encode_text("end"), self.U, self.U)
        h, _ = c.read()
        self.answer(c, "YV", h.count, le.encode_text("malformed"))
        h, _ = c.read()  # the release
        self.answer(c, "YU", h.count, le.encode_text("value"), i(1), le.encode_text("end"), self.U, self.U)
        status, values = self.finish(c, count)
        self.assertEqual(status, 1)
        self.assertIn("malformed host reply", values[0])


if __name__ == "__main__":
    unittest.main()
