"""A small client of the wire protocol, for the server's own tests.

It speaks just enough to drive a session: handshake, login, the session
requests, object creation and release.  It checks nothing itself; tests look
at what it returns.
"""

import socket
import struct

from server import listelement as le
from server import message as msg
from server import scramble


class Closed(Exception):
    pass


class Client:
    def __init__(self, port, host="127.0.0.1", tls_context=None, timeout=10.0):
        sock = socket.create_connection((host, port), timeout=timeout)
        if tls_context is not None:
            sock = tls_context.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.seq = -1
        # The statement id of the last request sent: "OE" carries it.
        self.last_statement_id = 0
        self.codec = le.UNICODE
        self.last_chunks = 0

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ wire

    def next_seq(self):
        self.seq += 2
        return self.seq

    def send(self, mtype, body=b"", count=None, statement_id=0):
        if isinstance(mtype, str):
            mtype = msg.code(mtype)
        if count is None:
            count = self.next_seq()
        if mtype != msg.OE:
            self.last_statement_id = statement_id
        self.sock.sendall(msg.build_message(mtype, count, body, statement_id))
        return count

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            piece = self.sock.recv(n - len(buf))
            if not piece:
                raise Closed("closed after %d of %d bytes" % (len(buf), n))
            buf += piece
        return buf

    def read(self):
        """Next whole message: (header of the last chunk, joined body)."""
        body, chunks = b"", 0
        while True:
            h = msg.Header.unpack(self.recv_exact(msg.HEADER_SIZE))
            body += self.recv_exact(h.length)
            chunks += 1
            if not h.more:
                self.last_chunks = chunks
                return h, body

    def request(self, mtype, body=b"", statement_id=0):
        count = self.send(mtype, body, statement_id=statement_id)
        h, reply = self.read()
        return count, h, reply

    def values(self, body):
        return le.decode_list(body, self.codec)

    # ---------------------------------------------------------- session

    def handshake(self, version=msg.PROTOCOL_VERSION):
        _, h, body = self.request("HS", struct.pack("<H", version))
        server_version, flags, _ = struct.unpack_from("<HBB", body)
        name = le.read_element(body, 4)
        return {"header": h, "version": server_version, "flags": flags,
                "charset": le.decode_text_data(name.type, name.data)}

    def login_body(self, ns, user, password, autocommit=True, isolation=0,
                   features=32, shm=""):
        return b"".join([
            le.encode_text(ns),
            le.encode_text(scramble.scramble_text(user)),
            le.encode_text(scramble.scramble_text(password)),
            le.encode_text("tester"),
            le.encode_text("testhost"),
            le.encode_text("python3"),
            le.encode_bytes(bytes(12)),
            le.encode_text(shm) if shm else le.NULL,
            le.NULL,
            le.encode_int(1 if autocommit else 2),
            le.encode_int(isolation),
            le.encode_int(features),
        ])

    def login(self, ns="PANTU", user="LedgerAdmin", password="Ledger7", **kw):
        """(reply header, decoded reply values)."""
        _, h, body = self.request("CN", self.login_body(ns, user, password, **kw))
        return h, self.values(body)

    def connect(self, ns="PANTU", user="LedgerAdmin", password="Ledger7", **kw):
        self.handshake()
        h, values = self.login(ns, user, password, **kw)
        if h.type != 0:
            raise AssertionError("login refused: %r" % (values,))
        return values

    def commit(self):
        return self.request("TC")

    def rollback(self):
        return self.request("TR")

    def set_autocommit(self, on):
        self.send("AN" if on else "AF")

    def disconnect(self):
        self.send("DC", count=0)

    def create_object(self, class_name="%Ruv.Uzoror.Object"):
        _, h, body = self.request("Y9", le.encode_int(1) + le.encode_ascii(class_name))
        return h, self.values(body)

    def class_method(self, class_name, method, args, value=True):
        body = (le.encode_ascii(class_name) + le.encode_ascii(method)
                + le.encode_int(len(args))
                + b"".join(a if isinstance(a, bytes) else le.encode_value(a)
                           for a in args))
        op = msg.SYSIO_VALUE_CLASSMETHOD if value else msg.SYSIO_VOID_CLASSMETHOD
        _, h, reply = self.request(msg.sysio_request_type(op), body)
        return h.type - msg.SYSIO_REPLY_BASE, self.values(reply)

    def release(self, orefs):
        text = "".join("," + str(o) for o in orefs)
        return self.class_method("%Ruv.Uzoror.Gateway", "%ReleaseObjects", [text])

    # ------------------------------------------------------------ SQL

    def sql(self, mtype, sid, body=b""):
        """One SQL request: (reply header, reply body)."""
        _, h, reply = self.request(mtype, body, statement_id=sid)
        return h, reply

    def direct_query(self, sid, text, kinds=(), values=()):
        """DQ: [(header, body) of the metadata reply, and of the rows reply
        when the first one succeeded]."""
        self.send("DQ", int1() + text_element(text) + param_info(kinds)
                  + param_values(values) + le.ZERO + le.ZERO, statement_id=sid)
        replies = [self.read()]
        if replies[0][0].type == 0:
            replies.append(self.read())
        return replies

    def prepare(self, sid, text, kinds=()):
        return self.sql("PP", sid, int1() + text_element(text)
                        + param_info(kinds))

    def prepared_query(self, sid, values=()):
        return self.sql("PQ", sid, param_values(values) + le.ZERO + le.ZERO)

    def direct_update(self, sid, text, kinds=(), values=(), sets=None):
        return self.sql("DU", sid, int1() + text_element(text)
                        + param_info(kinds) + le.NULL + le.ZERO
                        + param_values(values, sets))

    def prepared_update(self, sid, values=(), sets=None):
        return self.sql("PU", sid, le.NULL + le.ZERO + param_values(values, sets))

    def fetch(self, sid):
        return self.sql("FD", sid)

    def error_text(self, sqlcode):
        """The text of the last failure: "OE" with the status as a reply
        header carries it (16 bits, unsigned) and, in its header, the
        statement id of the request that failed."""
        _, h, body = self.request("OE", le.encode_int(sqlcode & 0xFFFF),
                                  statement_id=self.last_statement_id)
        return le.decode_list(body, self.codec)[0]


class Raw(bytes):
    """Bytes that are already a list element."""


def int1():
    return le.encode_int(1)


def text_element(text):
    return le.encode_text(text)


def param_info(kinds):
    """The parameter information: count, then ("c" or "?", format) each.

    kinds: a sequence of "?" or ("c", format) entries."""
    out = le.encode_int(len(kinds))
    for k in kinds:
        kind, fmt = (k, 0) if isinstance(k, str) else k
        out += le.encode_ascii(kind) + le.encode_int(fmt)
    return out


def element_of(v):
    return v if isinstance(v, Raw) else le.encode_value(v)


def param_values(values, sets=None):
    """One set of values, or several (sets: a list of value lists)."""
    if sets is None:
        sets = [list(values)]
    count = len(sets[0]) if sets else 0
    return (le.encode_int(len(sets)) + le.encode_int(count)
            + b"".join(element_of(v) for s in sets for v in s))
