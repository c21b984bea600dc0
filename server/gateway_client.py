"""The database side of a gateway session.

    python3 -m server.gateway_client --port N [--passphrase HEX] STEPS_JSON

Connects to a gateway server (the library running as a server of host
objects), sends the passphrase and CONNECT, then runs the steps -- a JSON
array of objects, each naming an "op" -- and prints one JSON line per step
with what the gateway answered.  Requests the gateway sends back while a
reply is awaited (a new server reference for a host object, the release of
references, the contents of a server list or stream) are answered from the
client's own tables.

Steps:
    {"op": "ping"}                           -> {"ping": NAME}
    {"op": "echo", "times": N}               -> {"echo": N}
    {"op": "load", "count": "2:system", "modules": [...]}
    {"op": "construct", "oref": 5, "class": C, "args": [...], "release": [...]}
    {"op": "method", "scope": S, "name": M, "args": [...], "release": [...]}
    {"op": "get", "scope": S, "name": P}
    {"op": "set", "scope": S, "name": P, "value": V}
    {"op": "raw", "type": "Y?", "body": HEX, "count": N}   (bad input)
    {"op": "nest", "scope": S, "name": M, "depth": N}
                                             calls M(1); every native call the
                                             host makes meanwhile is answered
                                             with one more such call, N deep
                                             -> {"nested": levels sent, ...reply}
    {"op": "connect", "version": 67, "redirect": true}  (with --no-connect;
                                             redirect: host output comes here;
                                             "install_dir", "shm_host" as below)
    {"op": "output"}                         -> {"output": TEXT written so far}
    {"op": "sleep", "seconds": S}            -> {"slept": S} (idle on purpose)
    {"op": "released"}                       -> {"released": [orefs]}
    {"op": "transport"}                      -> {"transport": "shm" or "tcp",
                                                 "messages": replies read over shm}
    {"op": "disconnect"} / {"op": "shutdown", "flag": true}
    {"op": "die"}                            (ends this process at once, as a crash)
    {"op": "await", "path": P}               (waits, at most a minute, until P exists)
Argument values: JSON numbers, strings, null and booleans as they are;
{"oref": "12@Demo.Item"} for a server reference, {"bytes": HEX} for bytes.

Every reply prints as {"type": LETTERS, "items": [...]} where the items are
the decoded list elements (an undefined element is "undef"; text longer than
64 characters as {"len": n, "crc": crc32}); an EXCEPTION reply as
{"exception": TEXT}.  A step the gateway does not answer prints {"closed":
REASON} and ends the run.

With --install-dir (and optionally --shm-host "SHM|a|b|NAME|..."), CONNECT
asks the gateway for shared memory: a channel of <install-dir>/bin/
libzbusshm.so is offered before CONNECT goes out, and when the gateway's
reply says it will use it, the session moves there once the gateway attaches.
It stays on TCP when the reply says no, when there is no library to offer a
channel with, or when the gateway does not attach within --shm-accept-seconds.

This module never imports the C++ library; the list codec is the server's own.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import struct
import sys
import time
import zlib

from . import listelement as le
from . import shm
from .message import HEADER_SIZE, Header, build_message, code, pack_header
from .message import SYSIO_REPLY_BASE, SYSIO_REQUEST_BASE

CONNECT = code("Y0")
DISCONNECT = code("Y4")
SHUTDOWN = code("Y6")
EXCEPTION = code("Y5")
PING = code("YQ")
ECHO = code("YY")
LOAD = code("YP")
CONSTRUCTOR = code("YA")
METHOD = code("YU")
GET = code("YV")
SET = code("YB")
NEW_REFERENCE = code("Y9")
GET_LIST = code("YG")
GET_STREAM = code("YH")
VALUE_CLASSMETHOD, VOID_CLASSMETHOD = 11, 12

STREAM_PIECE = 1000000
FIRST_NEW_REFERENCE = 1000


class GatewayClosed(Exception):
    """The gateway ended the session or broke the exchange."""


def encode_argument(value):
    if isinstance(value, dict) and "oref" in value:
        return le.encode_text(value["oref"], oref=True)
    if isinstance(value, dict) and "bytes" in value:
        return le.encode_bytes(bytes.fromhex(value["bytes"]))
    if isinstance(value, bool):
        return le.encode_bool(value)
    return le.encode_value(value)


def describe(e):
    """A JSON-able view of one reply element."""
    if e.type == le.ITEM_UNDEF:
        return "undef"
    value = le.decode_value(e)
    if isinstance(value, le.Oref):
        return {"oref": str(value)}
    if isinstance(value, str) and len(value) > 64:
        return {"len": len(e.data), "crc": zlib.crc32(e.data)}
    if isinstance(value, float) or value is None or isinstance(value, (int, str)):
        return value
    return str(value)


class GatewayClient:
    def __init__(self, host, port, passphrase=None, timeout=30,
                 collections=None, tls_ca=None):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls_ca is not None:
            # The gateway's certificate must be signed by tls_ca and name the host.
            context = ssl.create_default_context(cafile=tls_ca)
            self.sock = context.wrap_socket(self.sock, server_hostname=host)
        self.count = 0
        self.next_reference = FIRST_NEW_REFERENCE
        self.collections = collections or {}
        self.released = []
        self.output = []  # what host code wrote while redirected
        self.transport = "tcp"
        self.shm_messages = 0  # replies and requests read over the channel
        self.nest = None  # (scope, name, levels left) while a "nest" step runs
        self.nested = 0
        if passphrase is not None:
            raw = bytes.fromhex(passphrase)
            count, sid = struct.unpack("<II", raw)
            self.sock.sendall(struct.pack("<IIIH", 0, count, sid, 0))

    # ---- wire ------------------------------------------------------------

    def _recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                piece = self.sock.recv(n - len(buf))
            except ConnectionResetError:
                piece = b""  # closed with our request unread: the same end
            except OSError as e:
                raise GatewayClosed(str(e))
            if not piece:
                raise GatewayClosed("connection closed by the gateway")
            buf += piece
        return bytes(buf)

    def read_message(self):
        body = bytearray()
        while True:
            header = Header.unpack(self._recv_exact(HEADER_SIZE))
            body += self._recv_exact(header.length)
            if not header.more:
                if self.transport == "shm":
                    self.shm_messages += 1
                return header, bytes(body)

    def send(self, mtype, body=b"", count=None):
        if count is None:
            self.count += 2  # the server's own requests carry even counts
            count = self.count
        try:
            self.sock.sendall(build_message(mtype, count, body))
        except OSError as e:
            raise GatewayClosed(str(e))
        return count

    def request(self, mtype, body=b""):
        """Send one request and return (type, body) of its reply, answering
        the gateway's own requests that arrive first."""
        count = self.send(mtype, body)
        while True:
            header, reply = self.read_message()
            if header.count == count:
                return header.type, reply
            self.serve(header, reply)

    # ---- the gateway's own requests ---------------------------------------

    def serve(self, header, body):
        if header.count % 2 == 0:
            raise GatewayClosed("reply with unexpected count %d" % header.count)
        if header.type == NEW_REFERENCE:
            oref = self.next_reference
            self.next_reference += 1
            answer = le.encode_text(str(oref))
            # Answered as the server's own create-object message is: type 0.
            self.sock.sendall(build_message(0, header.count, answer))
        elif header.type in (SYSIO_REQUEST_BASE + VALUE_CLASSMETHOD,
                             SYSIO_REQUEST_BASE + VOID_CLASSMETHOD):
            r = le.ListReader(body)
            cls, method = r.read_text(), r.read_text()
            if self.nest is not None and method != "%ReleaseObjects":
                self.answer_with_another_call(header)
                return
            if (cls, method) not in (("%Ruv.Uzoror.Gateway", "%ReleaseObjects"),
                                     ("%Ruv.Uzoror.Gateway", "%WriteOutput")):
                raise GatewayClosed("unexpected class method %s.%s" % (cls, method))
            r.read_int()
            if method == "%WriteOutput":
                self.output.append(r.read_text())
                self.sock.sendall(build_message(SYSIO_REPLY_BASE, header.count))
                return
            refs = [x for x in r.read_text().split(",") if x]
            self.released.extend(int(x) for x in refs)
            # None is closed here: the client drops its objects through the
            # release lists of its requests.
            self.sock.sendall(build_message(SYSIO_REPLY_BASE, header.count,
                                            le.encode_text("")))
        elif header.type in (GET_LIST, GET_STREAM):
            name = le.ListReader(body).read_text()
            self.sock.sendall(build_message(header.type, header.count,
                                            self.collection_body(name)))
        else:
            raise GatewayClosed("unexpected request type %d" % header.type)

    def answer_with_another_call(self, header):
        """A hostile peer: the host's native call is answered only after one
        more host call, nested inside it, has been answered."""
        scope, name, left = self.nest
        if left <= 0:
            text = "the peer stopped nesting"
        else:
            self.nest = (scope, name, left - 1)
            self.nested += 1
            body = (self.release_list([]) + encode_argument(scope) + encode_argument(name)
                    + le.encode_int(1) + le.encode_int(1))
            view = self.reply_view(*self.request(METHOD, body))
            text = view.get("exception", "the nested call returned")
        self.sock.sendall(build_message(SYSIO_REPLY_BASE + 1, header.count, le.encode_text(text)))

    def collection_body(self, name):
        if name not in self.collections:
            return le.encode_text("error") + le.encode_text("no such collection: " + name)
        value = self.collections[name]
        if isinstance(value, list):
            return (le.encode_text("ok") + le.encode_int(len(value))
                    + b"".join(encode_argument(v) for v in value))
        if "bytes_len" in value:
            data = bytes(i % 251 for i in range(value["bytes_len"]))
            pieces = [data[i:i + STREAM_PIECE] for i in range(0, len(data), STREAM_PIECE)]
            return (le.encode_text("ok") + le.encode_int(len(data))
                    + b"".join(le.encode_bytes(p) for p in pieces))
        text = value["text"]
        return (le.encode_text("ok") + le.encode_int(len(text))
                + b"".join(le.encode_text(text[i:i + 7]) for i in range(0, len(text), 7)))

    # ---- session ----------------------------------------------------------

    def connect(self, version=67, disable_redirect=True, modules=(), compact=False,
                install_dir="", shm_host="", accept_seconds=shm.ACCEPT_SECONDS):
        # The job number names the channel's rendezvous: one per process.
        job = os.getpid()
        offer = None
        if self.transport == "tcp" and (install_dir or shm_host.startswith("SHM|")):
            offer = shm.offer(install_dir, job, shm.channel_name(shm_host))
        try:
            result = self._connect(version, disable_redirect, modules, compact,
                                   install_dir, shm_host, job)
        except BaseException:
            if offer is not None:
                offer.withdraw()
            raise
        if offer is not None:
            granted = result.get("connect", [])[2:3] == [1]
            if granted:
                channel = shm.accept(offer, self.sock, job, accept_seconds)
            else:
                offer.withdraw()
                channel = None
            if channel is not None:
                tcp, self.sock = self.sock, channel
                tcp.close()
                self.transport = "shm"
        return result

    def _connect(self, version, disable_redirect, modules, compact, install_dir, shm_host, job):
        body = (le.encode_int(0) + le.encode_int(1) + le.encode_ascii("UTF-16")
                + le.encode_text(str(job)) + le.encode_text("PANTU")
                + le.encode_int(len(modules))
                + b"".join(le.encode_text(m) for m in modules)
                + le.encode_bool(disable_redirect) + le.encode_bool(False)
                + le.encode_int(version) + le.encode_text(install_dir)
                + le.encode_text(shm_host) + le.encode_bool(compact))
        mtype, reply = self.request(CONNECT, body)
        if mtype == EXCEPTION:
            return {"exception": le.ListReader(reply).read_text()}
        return {"connect": [describe(e) for e in le.iter_elements(reply)]}

    @staticmethod
    def release_list(refs):
        return le.encode_int(len(refs)) + b"".join(le.encode_int(r) for r in refs)

    def reply_view(self, mtype, body):
        if mtype == EXCEPTION:
            return {"exception": le.ListReader(body).read_text()}
        letters = bytes((mtype & 0xFF, mtype >> 8)).decode("latin-1")
        return {"type": letters, "items": [describe(e) for e in le.iter_elements(body)]}

    def step(self, s):
        op = s["op"]
        if op == "ping":
            mtype, body = self.request(PING)
            return {"ping": le.ListReader(body).read_text()}
        if op == "echo":
            for _ in range(s.get("times", 1)):
                self.request(ECHO)
            return {"echo": s.get("times", 1)}
        if op == "connect":
            return self.connect(version=s.get("version", 67),
                                disable_redirect=not s.get("redirect", False),
                                install_dir=s.get("install_dir", ""),
                                shm_host=s.get("shm_host", ""))
        if op == "load":
            body = le.encode_text(s["count"]) + b"".join(le.encode_text(m) for m in s["modules"])
            return self.reply_view(*self.request(LOAD, body))
        if op == "construct":
            body = (self.release_list(s.get("release", [])) + le.encode_int(s["oref"])
                    + le.encode_text(s["class"]) + le.encode_int(len(s.get("args", [])))
                    + b"".join(encode_argument(a) for a in s.get("args", [])))
            return self.reply_view(*self.request(CONSTRUCTOR, body))
        if op == "method":
            args = s.get("args", [])
            body = (self.release_list(s.get("release", [])) + encode_argument(s["scope"])
                    + encode_argument(s["name"]) + le.encode_int(s.get("count", len(args)))
                    + b"".join(encode_argument(a) for a in args))
            return self.reply_view(*self.request(METHOD, body))
        if op == "get":
            body = (self.release_list(s.get("release", [])) + encode_argument(s["scope"])
                    + encode_argument(s["name"]))
            return self.reply_view(*self.request(GET, body))
        if op == "set":
            body = (self.release_list(s.get("release", [])) + encode_argument(s["scope"])
                    + encode_argument(s["name"]) + encode_argument(s["value"]))
            return self.reply_view(*self.request(SET, body))
        if op == "raw":
            mtype = code(s["type"]) if isinstance(s["type"], str) else s["type"]
            body = bytes.fromhex(s.get("body", ""))
            if "length" in s:  # a lying length: the header claims more than is sent
                self.count += 2
                self.sock.sendall(pack_header(s["length"], self.count, 0, mtype) + body)
                self.sock.shutdown(socket.SHUT_WR)  # and the rest never comes
                return self.expect_close()
            return self.reply_view(*self.request(mtype, body))
        if op == "nest":
            self.nest, self.nested = (s["scope"], s["name"], s["depth"]), 0
            body = (self.release_list([]) + encode_argument(s["scope"]) + encode_argument(s["name"])
                    + le.encode_int(1) + le.encode_int(1))
            try:
                view = self.reply_view(*self.request(METHOD, body))
            finally:
                self.nest = None
            view["nested"] = self.nested
            return view
        if op == "output":
            return {"output": "".join(self.output)}
        if op == "transport":
            return {"transport": self.transport, "messages": self.shm_messages}
        if op == "await":
            for _ in range(600):
                if os.path.exists(s["path"]):
                    return {"await": "done"}
                time.sleep(0.1)
            return {"await": "timed out"}
        if op == "die":
            os.kill(os.getpid(), signal.SIGKILL)
        if op == "sleep":
            time.sleep(s["seconds"])
            return {"slept": s["seconds"]}
        if op == "released":
            return {"released": sorted(self.released)}
        if op == "disconnect":
            return self.reply_view(*self.request(DISCONNECT))
        if op == "shutdown":
            body = b"" if s.get("flag") is None else le.encode_bool(s["flag"])
            try:
                return self.reply_view(*self.request(SHUTDOWN, body))
            except GatewayClosed:
                return {"closed": "shutdown"}
        raise ValueError("unknown step %r" % op)

    def expect_close(self):
        try:
            header, _ = self.read_message()
            return {"answered": header.type}
        except GatewayClosed as e:
            return {"closed": str(e)}

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m server.gateway_client")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--passphrase", help="16 hexadecimal digits")
    p.add_argument("--tls-ca", metavar="CAFILE",
                   help="speak TLS, trusting gateways signed by CAFILE")
    p.add_argument("--no-connect", action="store_true",
                   help="skip CONNECT (the steps send their own)")
    p.add_argument("--collections", default="{}",
                   help="JSON object: server lists and streams by reference text")
    p.add_argument("--install-dir", default="", metavar="DIR",
                   help="ask for shared memory, with DIR/bin/libzbusshm.so")
    p.add_argument("--shm-host", default="", metavar="HOST",
                   help='a host string "SHM|a|b|NAME|..." sent with CONNECT')
    p.add_argument("--shm-accept-seconds", type=float, default=shm.ACCEPT_SECONDS,
                   help="how long to wait for the gateway to attach")
    p.add_argument("steps", help="JSON array of steps")
    args = p.parse_args(argv)
    steps = json.loads(args.steps)
    try:
        client = GatewayClient(args.host, args.port, args.passphrase,
                               collections=json.loads(args.collections),
                               tls_ca=args.tls_ca)
    except OSError as e:
        print(json.dumps({"refused": str(e)}), flush=True)
        return 1
    try:
        if not args.no_connect:
            try:
                print(json.dumps(client.connect(
                    install_dir=args.install_dir, shm_host=args.shm_host,
                    accept_seconds=args.shm_accept_seconds), sort_keys=True), flush=True)
            except GatewayClosed as e:
                print(json.dumps({"closed": str(e)}), flush=True)
                return 0
        for s in steps:
            try:
                result = client.step(s)
            except GatewayClosed as e:
                print(json.dumps({"closed": str(e)}), flush=True)
                return 0
            print(json.dumps(result, sort_keys=True), flush=True)
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
