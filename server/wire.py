"""Reading and writing whole messages on one connection's socket."""

import select
import socket
import threading
import time

from .message import HEADER_SIZE, Header

# Bodies are read in pieces of at most this size, so a peer that announces a
# huge length costs only the memory of the bytes it really sends.
READ_PIECE = 1 << 20


class PeerClosed(Exception):
    """The peer closed the connection (or it broke)."""


class ProtocolViolation(Exception):
    """Bytes that cannot be a message from a client."""


class Wire:
    def __init__(self, sock, max_message):
        self.sock = sock
        self.max_message = max_message
        self._send_lock = threading.Lock()
        self.closed = False
        # While set (time.monotonic() value), every read must be done by
        # then, however the peer paces its bytes: the idle time before login.
        self.deadline = None

    def set_deadline(self, deadline):
        self.deadline = deadline
        if deadline is None:
            try:
                self.sock.settimeout(None)
            except (OSError, ValueError):
                pass

    def _recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                if self.deadline is not None:
                    left = self.deadline - time.monotonic()
                    if left <= 0:
                        raise PeerClosed("time-out before login")
                    self.sock.settimeout(left)
                piece = self.sock.recv(min(n - len(buf), READ_PIECE))
            except (OSError, ValueError) as e:
                raise PeerClosed(str(e))
            if not piece:
                raise PeerClosed("connection closed by peer")
            buf += piece
        return bytes(buf)

    def read_header(self):
        return Header.unpack(self._recv_exact(HEADER_SIZE))

    def read_message(self, limit_for=None):
        """The next complete message as (header of the last chunk, body).

        Chunks (high bit set on all but the last) are joined.  A total body
        above max_message is a violation and nothing of it is buffered; so is
        one above limit_for(header) when that is given (a tighter limit for
        some messages, with its own reason).
        """
        body = bytearray()
        header = None
        while True:
            if header is None:
                header = self.read_header()
            if header.length > self.max_message - len(body):
                raise ProtocolViolation(
                    "message body of %d bytes exceeds the limit of %d"
                    % (len(body) + header.length, self.max_message))
            if limit_for is not None:
                limit, reason = limit_for(header)
                if limit is not None and header.length > limit - len(body):
                    raise ProtocolViolation(reason % (len(body) + header.length))
            if header.length:
                body += self._recv_exact(header.length)
            if not header.more:
                return header, bytes(body)
            header = None

    def send(self, *parts, wait=None):
        """Send byte strings back to back, atomically with respect to other
        senders on this connection (replies and server notices).

        With `wait` (seconds) the send gives up rather than block longer: a
        client that has stopped reading must not keep the server from
        stopping."""
        if not self._send_lock.acquire(timeout=-1 if wait is None else wait):
            raise PeerClosed("another send on this connection is stuck")
        try:
            if self.closed:
                raise PeerClosed("connection already closed")
            if wait is not None:
                self.sock.settimeout(wait)
            for p in parts:
                self.sock.sendall(p)
        except (OSError, ValueError) as e:
            raise PeerClosed(str(e))
        finally:
            self._send_lock.release()

    def peer_closed(self):
        """True when the peer has closed its end (checked without waiting and
        without taking any of its bytes)."""
        if self.closed:
            return True
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
            if not readable:
                return False
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except ValueError:
            return False  # a TLS socket cannot peek; its end is seen later
        except OSError:
            return True

    def abort(self):
        """Shut the socket down without waiting for a sender: a send or
        receive blocked on it fails at once."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass

    def close(self):
        with self._send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except (OSError, ValueError):
                pass
            try:
                self.sock.close()
            except (OSError, ValueError):
                pass
