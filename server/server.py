"""The listener: accepts connections (plain TCP or TLS) and runs a session on a
thread of its own for each."""

import itertools
import logging
import os
import queue
import socket
import sqlite3
import ssl
import struct
import threading
import time

from . import listelement as le
from .database import DEFAULT_STATEMENT_SECONDS, Database
from .session import Session
from .sqlstate import StreamBudget
from .throttle import LoginThrottle
from .wire import PeerClosed, ProtocolViolation, Wire
from .users import DEFAULT_NAMESPACES, Users
from . import message as msg

log = logging.getLogger("server")

VERSION = "2.1.0"
TLS_HANDSHAKE_SECONDS = 10.0
# How long a refused connection is given to send its handshake, so that it
# can be answered with the reason.
REFUSAL_ANSWER_SECONDS = 2.0
# Refused connections waiting for their answer; beyond this they are closed
# without one.
REFUSAL_QUEUE = 64
# Pause after a failed accept (out of descriptors) before the next one.
ACCEPT_RETRY_SECONDS = 0.05
# Status of the handshake reply that refuses a connection.
SQLCODE_REFUSED = -1
PRODUCT = "PantuRef"

# The directory the server reports as its installation directory by default:
# the checkout that holds this package.
DEFAULT_INSTALL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Config:
    """Everything the command line can set, with the defaults."""

    def __init__(self, **kw):
        self.host = "127.0.0.1"
        self.port = 0
        self.tls_port = None
        self.tls_cert = None
        self.tls_key = None
        self.tls_ca = None
        self.db_path = None
        self.users = Users()
        self.namespaces = list(DEFAULT_NAMESPACES)
        self.charset = "UNICODE"
        self.protocol_version = msg.PROTOCOL_VERSION
        self.compact_double = True
        self.delimited_ids = 1
        self.install_dir = DEFAULT_INSTALL_DIR
        self.faults = []
        self.chunk_size = None
        self.max_message = 64 << 20
        self.lenient_sequence = False
        # What one connection may make the server hold, beyond the request
        # being served (clients' answers it keeps), in bytes.
        self.session_memory = 16 << 20
        # Bytes of long values all sessions together keep for clients to
        # read ("SS"/"JS").
        self.stream_memory = 512 << 20
        # Sessions served at once; more connections are refused.
        self.max_sessions = 200
        # Seconds a connection may take to log in (0: no limit).
        self.login_timeout = 30.0
        # Seconds one SQL statement may run (0: no limit).
        self.statement_seconds = DEFAULT_STATEMENT_SECONDS
        self.fetch_size = 100
        self.fast_select = False
        self.forget_prepared = False
        self.prepared_cache = True
        # Logins may ask for faults (namespace options fault= and
        # next-fault=): for test harnesses only.
        self.testing = False
        for k, v in kw.items():
            if not hasattr(self, k):
                raise TypeError("unknown setting %s" % k)
            setattr(self, k, v)


class Listener:
    def __init__(self, server, sock, tls_context):
        self.server = server
        self.sock = sock
        self.tls_context = tls_context
        self.port = sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept_loop,
                                       name="listener-%d" % self.port,
                                       daemon=True)

    def _accept_loop(self):
        while not self.server.stopping:
            try:
                conn, peer = self.sock.accept()
            except OSError as e:
                if self.server.stopping:
                    return
                # Out of descriptors, say: wait a little rather than spin,
                # and go on listening.
                log.warning("accept failed: %s", e)
                time.sleep(ACCEPT_RETRY_SECONDS)
                continue
            self.server.start_session(conn, peer, self.tls_context)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Server:
    def __init__(self, config):
        self.config = config
        self.users = config.users
        self.database = Database(config.db_path, config.statement_seconds)
        self.stream_budget = StreamBudget(config.stream_memory)
        self.login_throttle = LoginThrottle()
        self.stopping = False
        self.listeners = []
        self._lock = threading.RLock()
        self._sessions = set()
        self._armed_faults = []
        self._jobs = itertools.count(1000 + os.getpid() % 1000 * 1000)
        self._active = 0  # session threads started and not yet finished
        self._refused = queue.Queue(REFUSAL_QUEUE)
        self._refuser = None

    # ------------------------------------------------------------ set-up

    def _bind(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.config.host, port))
        sock.listen(64)
        return sock

    def tls_context(self):
        c = self.config
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(c.tls_cert, c.tls_key)
        if c.tls_ca:
            ctx.load_verify_locations(c.tls_ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
        return ctx

    def start(self):
        """Bind and start accepting; returns the bound ports (plain first)."""
        c = self.config
        self._refuser = threading.Thread(target=self._refusal_loop,
                                         name="refuser", daemon=True)
        self._refuser.start()
        tls = self.tls_context() if c.tls_cert else None
        if tls is not None and c.tls_port is None:
            specs = [(c.port, tls)]            # the one listener speaks TLS
        elif tls is not None:
            specs = [(c.port, None), (c.tls_port, tls)]
        else:
            specs = [(c.port, None)]
        for port, ctx in specs:
            self.listeners.append(Listener(self, self._bind(port), ctx))
        for listener in self.listeners:
            listener.thread.start()
        return [listener.port for listener in self.listeners]

    # ---------------------------------------------------------- sessions

    def start_session(self, conn, peer, tls_context):
        """A thread for the accepted connection, or a refusal: past
        --max-sessions, or when no thread can be started (then the listener
        goes on for the next one)."""
        with self._lock:
            if self._active >= self.config.max_sessions:
                reason = ("Too many sessions: the server serves %d at most"
                          % self.config.max_sessions)
                self._refuse(conn, peer, reason, tls_context)
                return
            self._active += 1
        try:
            threading.Thread(target=self._run_session,
                             args=(conn, peer, tls_context),
                             name="session-%s:%d" % peer[:2],
                             daemon=True).start()
        except RuntimeError as e:  # "can't start new thread"
            with self._lock:
                self._active -= 1
            log.warning("connection from %s:%d refused: %s", peer[0], peer[1], e)
            self._close_quietly(conn)

    def active_sessions(self):
        with self._lock:
            return self._active

    def _run_session(self, conn, peer, tls_context):
        try:
            self.serve_connection(conn, peer, tls_context)
        finally:
            with self._lock:
                self._active -= 1

    def _refuse(self, conn, peer, reason, tls_context):
        log.warning("connection from %s:%d refused: %s", peer[0], peer[1], reason)
        if tls_context is not None:
            self._close_quietly(conn)  # no handshake to answer before TLS
            return
        try:
            self._refused.put_nowait((conn, reason))
        except queue.Full:
            self._close_quietly(conn)

    def _refusal_loop(self):
        """One thread answers every refused connection's handshake with the
        reason (status -1), so a client reports why rather than a reset."""
        while True:
            conn, reason = self._refused.get()
            if conn is None:
                return
            try:
                conn.settimeout(REFUSAL_ANSWER_SECONDS)
                wire = Wire(conn, 64)
                header, _ = wire.read_message()
                body = le.encode_value(reason)
                conn.sendall(msg.build_message(msg.status_value(SQLCODE_REFUSED),
                                               header.count, body))
            except (OSError, PeerClosed, ProtocolViolation, struct.error, ValueError):
                pass
            self._close_quietly(conn)

    @staticmethod
    def _close_quietly(conn):
        try:
            conn.close()
        except OSError:
            pass

    def serve_connection(self, conn, peer, tls_context):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls_context is not None:
            try:
                # A peer that never completes the handshake must not hold a
                # session thread for ever.
                conn.settimeout(TLS_HANDSHAKE_SECONDS)
                conn = tls_context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                log.info("TLS handshake with %s failed: %s", peer, e)
                conn.close()
                return
        with self._lock:
            if self.stopping:
                conn.close()
                return
            faults = list(self.config.faults) + self._armed_faults
            self._armed_faults = []
            session = Session(self, conn, "%s:%d" % peer[:2], faults,
                              address=peer[0])
            self._sessions.add(session)
        log.info("job %s: connection from %s", session.job, session.peer)
        session.run()

    def forget(self, session):
        with self._lock:
            self._sessions.discard(session)

    def sessions(self):
        with self._lock:
            return list(self._sessions)

    def next_job(self):
        with self._lock:
            return next(self._jobs)

    def arm_next_faults(self, faults):
        """Faults for the next connection this server accepts."""
        if faults:
            with self._lock:
                self._armed_faults.extend(faults)

    def has_namespace(self, ns):
        return bool(ns) and ns.upper() in (n.upper() for n in self.config.namespaces)

    def version_text(self):
        return "%s Version %s (Python reference server, SQLite %s)|%s" % (
            PRODUCT, VERSION, sqlite3.sqlite_version, self.config.install_dir)

    # ------------------------------------------------------------ ending

    def stop(self, notify=True):
        """Stop accepting; tell each client with a disconnect notice."""
        with self._lock:
            if self.stopping:
                return
            self.stopping = True
            sessions = list(self._sessions)
        for listener in self.listeners:
            listener.close()
        try:
            self._refused.put_nowait((None, None))
        except queue.Full:
            pass
        for s in sessions:
            if notify:
                s.notify_disconnect()
            else:
                s.wire.close()
        self.database.close()
