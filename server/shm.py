"""Moving a session to a shared-memory channel after login.

A client on this machine that logs in with a shared-memory host string is
offered a channel of libzbusshm, the library of the server's installation
directory (<install-dir>/bin/libzbusshm.so, loaded here with ctypes). The
offer is made before the login reply goes out, so it is open when the client
tries to attach; after the reply the session waits for the client to attach,
and goes on over TCP as soon as the client speaks there instead (it could not
switch), or after ACCEPT_SECONDS. Without the library every session stays on
TCP.

Once switched, the session's Wire reads and writes through a ShmChannel, a
socket-like object over the library, and counts the messages it carried
(Pantu.Diagnostics SharedMemoryMessages, Transport).
"""

import contextlib
import ctypes
import logging
import os
import socket
import threading

from . import handlers
from . import message as msg
from .wire import READ_PIECE, Wire

log = logging.getLogger("server")

LIBRARY = os.path.join("bin", "libzbusshm.so")
ACCEPT_SECONDS = 10.0

OK, ECLOSED, EPEERGONE, EDECLINED, ETIMEDOUT = 0, 2, 3, 7, 110

_lock = threading.Lock()
_libraries = {}


def _declare(lib):
    vp, i16, i32, u32 = ctypes.c_void_p, ctypes.c_int16, ctypes.c_int32, ctypes.c_uint32
    table = {
        "SharedMemory_Read": (i16, [vp, vp, ctypes.POINTER(u32), ctypes.POINTER(i32)]),
        "SharedMemory_Write": (i16, [vp, ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(i32)]),
        "SharedMemory_Close": (i16, [vp]),
        "ZBUSshm_Offer": (i16, [ctypes.POINTER(vp), u32, ctypes.c_char_p, u32]),
        "ZBUSshm_Accept": (i16, [vp, i32, i32]),
        "ZBUSshm_SetTimeout": (i16, [vp, i32]),
        "ZBUSshm_Shutdown": (i16, [vp]),
        "ZBUSshm_ErrorText": (ctypes.c_char_p, [vp]),
    }
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)  # AttributeError: not a usable library
        fn.restype, fn.argtypes = restype, argtypes
    return lib


def load(install_dir):
    """The library of `install_dir`, or None (once per path and process)."""
    path = os.path.join(install_dir, LIBRARY)
    with _lock:
        if path not in _libraries:
            try:
                _libraries[path] = _declare(ctypes.CDLL(path))
            except (OSError, AttributeError) as e:
                log.info("no shared-memory channels: %s", e)
                _libraries[path] = None
        return _libraries[path]


def channel_name(host):
    """The channel named by a host string "SHM|a|b|NAME|...": its fourth
    field in upper case, empty when the string has fewer than five."""
    fields = host.split("|")
    return fields[3].upper() if len(fields) >= 5 else ""


def _error_text(lib, handle):
    text = lib.ZBUSshm_ErrorText(handle)
    return text.decode("utf-8", "replace") if text else ""


class ShmChannel:
    """The socket calls Wire makes, over one end of a channel. Closing from
    another thread wakes a blocked call; the handle is freed once no call is
    inside the library any more."""

    def __init__(self, lib, handle):
        self._lib = lib
        self._handle = handle
        self._guard = threading.Lock()
        self._busy = 0
        self._closing = False
        self._buffer = ctypes.create_string_buffer(READ_PIECE)

    def _enter(self):
        with self._guard:
            if self._closing:
                raise OSError("shared-memory channel closed")
            self._busy += 1
            return self._handle

    def _leave(self):
        with self._guard:
            self._busy -= 1
            self._free_if_idle()

    def _free_if_idle(self):
        if self._closing and self._busy == 0 and self._handle is not None:
            self._lib.SharedMemory_Close(self._handle)
            self._handle = None

    def _failure(self, handle, status):
        text = _error_text(self._lib, handle)
        if status == ETIMEDOUT:
            return socket.timeout(text)
        # A ring the client scribbled over ends the session: say why.
        log.warning("shared-memory channel failed (status %d): %s", status, text)
        return OSError("shared memory status %d: %s" % (status, text))

    def recv(self, n):
        handle = self._enter()
        try:
            count = ctypes.c_uint32(min(n, READ_PIECE))
            status = self._lib.SharedMemory_Read(handle, self._buffer,
                                                 ctypes.byref(count), None)
            if status in (ECLOSED, EPEERGONE):
                return b""
            if status != OK:
                raise self._failure(handle, status)
            return self._buffer.raw[:count.value]
        finally:
            self._leave()

    def sendall(self, data):
        handle = self._enter()
        try:
            data = bytes(data)
            status = self._lib.SharedMemory_Write(handle, data, len(data), None)
            if status != OK:
                raise self._failure(handle, status)
        finally:
            self._leave()

    def settimeout(self, seconds):
        handle = self._enter()
        try:
            ms = -1 if seconds is None else max(0, int(seconds * 1000))
            self._lib.ZBUSshm_SetTimeout(handle, ms)
        finally:
            self._leave()

    def shutdown(self, how=None):
        with self._guard:
            if self._handle is not None:
                self._lib.ZBUSshm_Shutdown(self._handle)

    def close(self):
        with self._guard:
            if self._closing:
                return
            self._closing = True
            self._lib.ZBUSshm_Shutdown(self._handle)
            self._free_if_idle()

    def fileno(self):
        return -1


class ShmWire(Wire):
    """A Wire over shared memory that counts the messages it carried."""

    transport = "shm"

    def __init__(self, channel, max_message):
        super().__init__(channel, max_message)
        self.messages_read = 0
        self.messages_sent = 0

    def read_message(self, limit_for=None):
        message = super().read_message(limit_for)
        self.messages_read += 1
        return message

    def send(self, *parts, wait=None):
        super().send(*parts, wait=wait)
        self.messages_sent += 1


class _Offer:
    def __init__(self, lib, handle):
        self.lib = lib
        self.handle = handle

    def withdraw(self):
        self.lib.SharedMemory_Close(self.handle)


def offer(install_dir, job, name):
    """Opens a channel for `job` under `name` ("" for none) with the library
    of `install_dir`; the _Offer, or None when there is no channel to offer."""
    lib = load(install_dir)
    if lib is None:
        return None
    handle = ctypes.c_void_p()
    status = lib.ZBUSshm_Offer(ctypes.byref(handle), job,
                               name.encode("ascii", "replace") or None, 0)
    if status != OK:
        log.info("job %s: no shared-memory channel: %s", job,
                 _error_text(lib, handle) if handle else "status %d" % status)
        if handle:
            lib.SharedMemory_Close(handle)
        return None
    return _Offer(lib, handle)


def accept(offer, sock, job, seconds=ACCEPT_SECONDS):
    """Waits for the peer to attach to `offer`: its ShmChannel, or None (the
    offer withdrawn) when it went on over `sock` or did not come in time."""
    try:
        fd = sock.fileno()
    except (OSError, ValueError):
        fd = -1
    status = offer.lib.ZBUSshm_Accept(offer.handle, fd, int(seconds * 1000))
    if status != OK:
        log.info("job %s: stays on TCP: %s", job,
                 _error_text(offer.lib, offer.handle))
        offer.withdraw()
        return None
    return ShmChannel(offer.lib, offer.handle)


def _offer(session, request):
    if (request.type != msg.CN or not session.logged_in
            or not session.shm_host or isinstance(session.wire, ShmWire)):
        return None
    return offer(session.config.install_dir, session.job,
                 channel_name(session.shm_host))


def _complete(session, offer_):
    channel = accept(offer_, session.wire.sock, session.job)
    if channel is None:
        return
    tcp = session.wire
    session.wire = ShmWire(channel, session.config.max_message)
    tcp.close()
    log.info("job %s: on shared memory", session.job)


@contextlib.contextmanager
def switch_after(session, request):
    """Around sending a reply: after a login that asked for shared memory,
    offer the channel before the reply goes out and move the session to it
    afterwards, when the client attaches."""
    offer_ = _offer(session, request)
    try:
        yield
    except BaseException:
        if offer_ is not None:
            offer_.withdraw()
        raise
    if offer_ is not None:
        _complete(session, offer_)


def _messages(session, call):
    return getattr(session.wire, "messages_read", 0)


def _transport(session, call):
    return getattr(session.wire, "transport", "tcp")


handlers.CLASS_METHODS[(handlers.DIAGNOSTICS_CLASS, "SharedMemoryMessages")] = _messages
handlers.CLASS_METHODS[(handlers.DIAGNOSTICS_CLASS, "Transport")] = _transport
