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

    def request(self, mtype, body=b""):
        count = self.send(mtype, body)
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
