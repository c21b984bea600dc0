"""One client connection: its state, its message loop and how replies go out."""

import collections
import logging
import socket
import sqlite3
import time

from . import faults as faultmod
from . import handlers
from . import message as msg
from . import natives
from . import shm
from . import sql
from . import listelement as le
from .listelement import UNICODE, ListFormatError
from .objects import ObjectTable
from .wire import PeerClosed, ProtocolViolation, Wire

log = logging.getLogger("server")

# How long a disconnect notice waits for the client's answer before closing.
NOTICE_ANSWER_SECONDS = 2.0
# How long a disconnect notice at server stop may wait to be sent.
NOTICE_WAIT_SECONDS = 1.0


class Request:
    __slots__ = ("header", "body", "index", "type_index", "type_name")

    def __init__(self, header, body, index, type_index):
        self.header = header
        self.body = body
        self.index = index
        self.type_index = type_index
        self.type_name = msg.type_name(header.type)

    @property
    def count(self):
        return self.header.count

    @property
    def type(self):
        return self.header.type


class SessionEnd(Exception):
    """Leave the message loop quietly (the session is over)."""


class Session:
    def __init__(self, server, sock, peer, faults=(), address=None):
        self.server = server
        self.config = server.config
        self.peer = peer
        # The peer's address without its port: failed logins count per address.
        self.address = address if address is not None else peer.rsplit(":", 1)[0]
        self.wire = Wire(sock, self.config.max_message)
        self.faults = faultmod.FaultPlan(faults)
        self.job = server.next_job()

        # Negotiated in the handshake.
        self.protocol_version = None
        self.compact_double = False
        self.codec = UNICODE

        # Set by the login.
        self.logged_in = False
        self.is_admin = False
        self.namespace = None
        self.username = None
        self.client_identity = {}
        self.isolation_level = 0
        self.feature_options = 0
        # What the client asked for: the statement-feature integer of
        # "PP", "DQ" and "DU" replies goes only to a client that asked.
        self.requested_features = 0
        self.shm_host = ""

        self.db = None
        self.objects = ObjectTable()
        self.last_error = (0, "")
        # The header statement id of the request that failed last: "OE"
        # must carry it.
        self.last_error_statement_id = 0
        # Statements and result sets of the SQL messages (sqlstate).
        self.sql = None
        self.output = []  # text the client redirected to the server

        self._requests = 0
        self._per_type = {}
        self._last_count = -1
        self._server_count = 0
        # Answers to server-initiated messages (the latest few, for tests),
        # and the bytes their bodies hold: bounded per connection.
        self.received_client_replies = collections.deque(maxlen=100)
        self.kept_bytes = 0
        if self.config.login_timeout:
            self.wire.set_deadline(time.monotonic() + self.config.login_timeout)

    # ---------------------------------------------------------------- loop

    def run(self):
        try:
            self._loop()
        except (PeerClosed, SessionEnd):
            pass
        except ProtocolViolation as e:
            log.warning("job %s (%s): %s; closing", self.job, self.peer, e)
        except Exception:
            log.exception("job %s (%s): internal error; closing",
                          self.job, self.peer)
        finally:
            self.close()

    def _loop(self):
        while True:
            header, body = self.wire.read_message(self._limit_for)
            if header.type == msg.DC:
                log.info("job %s: disconnect", self.job)
                raise SessionEnd()
            if header.count % 2 == 0:
                if not self.logged_in:
                    raise ProtocolViolation(
                        "message %s with even sequence number %d before login"
                        % (msg.type_name(header.type), header.count))
                # The client answering a ping, a disconnect notice or another
                # request the server started; nothing more to do with it.
                self._keep_client_reply(header, body)
                continue
            self._serve(self._accept_request(header, body))
            if self.logged_in and self.wire.deadline is not None:
                self.wire.set_deadline(None)  # idle as long as it likes now

    def _limit_for(self, header):
        """What a client's answer (even count) may still add to the bytes this
        connection holds; requests are only bounded by --max-message."""
        if header.count % 2 != 0:
            return None, None
        limit = self.config.session_memory - self.kept_bytes
        return limit, ("client answer of %%d bytes exceeds what this connection "
                       "may still hold (%d of %d bytes, --session-memory)"
                       % (self.kept_bytes, self.config.session_memory))

    def _keep_client_reply(self, header, body):
        if len(self.received_client_replies) == self.received_client_replies.maxlen:
            self.kept_bytes -= len(self.received_client_replies[0][1])
        self.received_client_replies.append((header, body))
        self.kept_bytes += len(body)

    def _accept_request(self, header, body):
        self._requests += 1
        name = msg.type_name(header.type)
        self._per_type[name] = self._per_type.get(name, 0) + 1
        expected = self._last_count + 2
        if header.count != expected and not self.config.lenient_sequence:
            raise ProtocolViolation(
                "request %s carries sequence number %d, expected %d"
                % (name, header.count, expected))
        self._last_count = header.count
        if self._requests == 1 and header.type != msg.HS:
            raise ProtocolViolation("first message is %s, not a handshake"
                                    % name)
        if not self.logged_in and self._requests > 1 and header.type != msg.CN:
            raise ProtocolViolation("%s before login" % name)
        return Request(header, body, self._requests, self._per_type[name])

    def _serve(self, request):
        log.info("job %s: <- %s count=%d id=%d len=%d", self.job,
                 request.type_name, request.count,
                 request.header.statement_id, len(request.body))
        decorating, replacing = self.faults.select(
            request.type_name, request.index, request.type_index,
            self.logged_in)
        if self.db is not None:
            # The statement time limit counts per request served: a cursor
            # fetched over many requests is not stopped for the client's pauses.
            self.db.guard.start()
        for action in self.faults.actions(request.type_name, request.index,
                                          request.type_index, self.logged_in):
            self._act(action)
        error_before = self.last_error
        try:
            reply = handlers.dispatch(self, request)
        except ListFormatError as e:
            reply = handlers.error_reply(self, request,
                                         "Malformed request: %s" % e)
        except sqlite3.Error as e:
            # A commit the database refuses (a constraint checked at the
            # end, a lock) keeps the SQLCODE that says why.
            code, _ = sql.sqlcode_for(e)
            reply = handlers.error_reply(self, request, "SQL error: %s" % e, code)
        if self.last_error is not error_before:
            self.last_error_statement_id = request.header.statement_id
        if reply is None:
            if replacing is not None and replacing.kind.startswith("close"):
                self._fault_close(replacing)
            return
        # A request may get several replies ("DQ": metadata, then rows); a
        # replacing fault hits the last one, where the rows are, except
        # "malformed-first", which hits the first.
        replies = reply if isinstance(reply, list) else [reply]
        first = None
        if replacing is not None and replacing.kind == "malformed-first" \
                and len(replies) > 1:
            first, replacing = replacing, None
        for r in replies[:-1]:
            self._send_reply(request, r, decorating, first)
            first = None
            decorating = [f for f in decorating if f.kind == "chunk"]
        with shm.switch_after(self, request):
            self._send_reply(request, replies[-1], decorating, replacing)
        if replies[-1].close_after:
            raise SessionEnd()

    def _act(self, fault):
        log.info("job %s: fault %s", self.job, fault.text)
        if fault.kind == "forget-prepared" and self.sql is not None:
            self.sql.forget()
        if fault.kind == "stream-skew" and self.sql is not None:
            self.sql.stream_skew = fault.arg

    # ------------------------------------------------------------- replies

    def _send_reply(self, request, reply, decorating, replacing):
        count = request.count
        sid = request.header.statement_id
        chunk = self.config.chunk_size
        trickle = None
        for f in decorating:
            if f.kind == "delay":
                time.sleep(f.arg / 1000.0)
            elif f.kind == "ping":
                self.send_notice(msg.YQ)
            elif f.kind == "server-request":
                self.send_server_request(msg.code(f.arg))
            elif f.kind == "chunk":
                chunk = f.arg
            elif f.kind == "trickle":
                trickle = f.arg
            elif f.kind in ("ping-every", "request-every", "empty-chunks"):
                self._send_paced(f, reply.type, count, sid)
        if replacing is not None:
            self._send_faulty(replacing, reply, count, sid)
            return
        parts = msg.chunk_message(reply.type, count, reply.body, sid, chunk)
        if trickle is not None:
            log.info("job %s: fault %s", self.job, "trickle")
            for byte in b"".join(parts):
                time.sleep(trickle / 1000.0)
                self.wire.send(bytes((byte,)))
        else:
            self.wire.send(*parts)
        log.info("job %s: -> %s count=%d id=%d len=%d chunks=%d", self.job,
                 msg.type_name(reply.type), count, sid, len(reply.body),
                 len(parts))

    def _send_paced(self, fault, mtype, count, sid):
        """Keeps the client waiting for its reply while sending something
        every fault.arg milliseconds."""
        log.info("job %s: fault %s", self.job, fault.text)
        for _ in range(faultmod.PACED_STEPS):
            time.sleep(fault.arg / 1000.0)
            if fault.kind == "ping-every":
                self.send_notice(msg.YQ)
            elif fault.kind == "request-every":
                self.send_server_request(msg.YQ)
            else:
                self.wire.send(msg.pack_header(0, count, sid, mtype, True))

    def _fault_close(self, fault):
        log.info("job %s: fault %s", self.job, fault.text)
        self.wire.close()
        raise SessionEnd()

    def _send_faulty(self, fault, reply, count, sid):
        log.info("job %s: fault %s", self.job, fault.text)
        kind, body = fault.kind, reply.body
        if kind == "close-before-reply":
            self._fault_close(fault)
        elif kind == "close-mid-header":
            self.wire.send(msg.pack_header(len(body), count, sid, reply.type)[:7])
            self._fault_close(fault)
        elif kind == "close-mid-reply":
            if not body:
                self.wire.send(msg.pack_header(16, count, sid, reply.type),
                               b"\x01" * 4)
            else:
                k = len(body) // 2 if fault.arg < 0 else fault.arg
                k = min(k, len(body) - 1)
                self.wire.send(msg.pack_header(len(body), count, sid,
                                               reply.type), body[:k])
            self._fault_close(fault)
        elif kind == "wrong-seq":
            self.wire.send(msg.build_message(reply.type, count + fault.arg,
                                             body, sid))
        elif kind == "oversized":
            self.wire.send(msg.pack_header(fault.arg, count, sid, reply.type),
                           body)
            self._fault_close(fault)
        elif kind == "garbage":
            self.wire.send(fault.arg.encode("latin-1", "replace"))
            self._fault_close(fault)
        elif kind in ("malformed", "malformed-first"):
            self.wire.send(msg.build_message(reply.type, count, b"\xff\x01AB",
                                             sid))
        elif kind == "status":
            # The injected failure is the one "OE" reports next.
            self.last_error = (fault.arg, "Injected failure %d" % fault.arg)
            self.last_error_statement_id = sid
            text = le.encode_value(self.last_error[1],
                                   self.codec, self.compact_double)
            self.wire.send(msg.build_message(msg.status_value(fault.arg),
                                             count, text, sid))
        elif kind == "disconnect-notice":
            self.send_notice(msg.Y4)
            self._await_answer(NOTICE_ANSWER_SECONDS)
            self._fault_close(fault)

    def send_notice(self, mtype):
        """A ping or disconnect notice: count 0, statement id 0, no body."""
        self.wire.send(msg.build_message(mtype, 0))

    def send_server_request(self, mtype, body=b""):
        """A request the server starts: the next even sequence number."""
        self._server_count += 2
        self.wire.send(msg.build_message(mtype, self._server_count, body))
        return self._server_count

    def call_client(self, mtype, body=b""):
        """A request to the client while one of its calls is being served (the
        client runs host code for it). Requests the client makes meanwhile
        (host code calling the server again) are served in turn, as deep as
        they nest. Returns (type, body) of the answer."""
        count = self.send_server_request(mtype, body)
        while True:
            header, reply = self.wire.read_message(self._limit_for)
            if header.type == msg.DC:
                raise PeerClosed("the client disconnected while host code ran")
            if header.count % 2 == 0:
                if header.count == count:
                    return header.type, reply
                self._keep_client_reply(header, reply)
                continue
            self._serve(self._accept_request(header, reply))

    def _await_answer(self, seconds):
        sock = self.wire.sock
        try:
            sock.settimeout(seconds)
            header, body = self.wire.read_message(self._limit_for)
            self._keep_client_reply(header, body)
        except (PeerClosed, ProtocolViolation, socket.timeout, OSError):
            pass

    # ----------------------------------------------------------- lifetime

    def notify_disconnect(self):
        """Tell the client the server is going away, then close. Bounded in
        time, so a client that has stopped reading cannot hold up a stop."""
        try:
            self.wire.send(msg.build_message(msg.Y4, 0), wait=NOTICE_WAIT_SECONDS)
        except PeerClosed:
            pass
        self.wire.abort()
        self.wire.close()

    def client_gone(self):
        """True once this session is over: its client has gone, or the server
        is stopping (a running statement then stops)."""
        return self.server.stopping or self.wire.peer_closed()

    def close(self):
        self.wire.close()
        natives.end_session(self)
        if self.sql is not None:
            self.sql.close()
        if self.db is not None:
            self.db.close()
            self.db = None
        self.server.forget(self)

    @property
    def autocommit(self):
        return self.db is None or self.db.autocommit

    @property
    def request_count(self):
        return self._requests

    def requests_of(self, type_name):
        """How many requests of this type (e.g. "PQ") the session received."""
        return self._per_type.get(type_name, 0)

    @property
    def last_count(self):
        """Sequence number of the request being served."""
        return self._last_count

    def version_text(self):
        return self.server.version_text()
