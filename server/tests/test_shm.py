"""Sessions moving to a shared-memory channel after login.

Tests that need libzbusshm take it from the build directory named by
PANTU_BINARY_DIR, or else from build/ in this checkout (a plain build: a
library built with a sanitizer cannot be loaded into Python), and are
skipped when it has not been built."""

import ctypes
import os
import tempfile
import unittest

from server import shm
from server.tests.client import Client
from server.tests.test_session import ServerCase

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("PANTU_BINARY_DIR", os.path.join(ROOT, "build"))
if not os.path.isfile(os.path.join(BUILD_DIR, shm.LIBRARY)):
    BUILD_DIR = None


def attach(lib, job, name):
    """The client end of the channel of `job`, as a socket-like object."""
    vp = ctypes.c_void_p
    lib.SharedMemory_InitializeWithName.argtypes = [ctypes.POINTER(vp), ctypes.c_uint32, ctypes.c_char_p]
    lib.SharedMemory_InitializeWithName.restype = ctypes.c_int16
    lib.SharedMemory_Connect.argtypes = [vp, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_int32)]
    lib.SharedMemory_Connect.restype = ctypes.c_int16
    handle = vp()
    if lib.SharedMemory_InitializeWithName(ctypes.byref(handle), job, name) != 0:
        return None
    result = ctypes.c_int32()
    if lib.SharedMemory_Connect(handle, 0, 5, ctypes.byref(result)) != 0:
        lib.SharedMemory_Close(handle)
        return None
    return shm.ShmChannel(lib, handle)


class ChannelName(unittest.TestCase):
    def test_fourth_field_in_upper_case(self):
        for host, name in [("SHM|a|b|c|d", "C"), ("SHM|||||", ""),
                           ("SHM|x|y|cache|", "CACHE"), ("SHM|a|b|c", ""),
                           ("SHM", "")]:
            self.assertEqual(shm.channel_name(host), name, host)


class WithoutLibrary(ServerCase):
    CONFIG = {"install_dir": tempfile.gettempdir()}

    def test_session_stays_on_tcp(self):
        c = self.client()
        values = c.connect(shm="SHM|a|b|chan|x")
        self.assertEqual(c.commit()[1].type, 0)
        self.assertNotIsInstance(self.session_of(values[4]).wire, shm.ShmWire)


@unittest.skipIf(BUILD_DIR is None, "libzbusshm.so has not been built")
class WithLibrary(ServerCase):
    CONFIG = {"install_dir": BUILD_DIR or ""}

    def test_client_that_stays_on_tcp_is_served_there(self):
        # An offer that would outlast the client's 10 s time-out: the commit
        # is only answered if the server notices the client speaking on TCP.
        saved, shm.ACCEPT_SECONDS = shm.ACCEPT_SECONDS, 3600.0
        self.addCleanup(setattr, shm, "ACCEPT_SECONDS", saved)
        c = self.client()
        values = c.connect(shm="SHM|a|b|chan|x")
        self.assertEqual(c.commit()[1].type, 0)
        self.assertNotIsInstance(self.session_of(values[4]).wire, shm.ShmWire)

    def test_attached_client_is_served_over_the_channel(self):
        c = self.client()
        values = c.connect(shm="SHM|a|b|chan|x")
        lib = shm.load(BUILD_DIR)
        channel = attach(lib, int(values[4]), b"CHAN")
        self.assertIsNotNone(channel)
        tcp, c.sock = c.sock, channel
        tcp.close()
        for _ in range(3):
            self.assertEqual(c.commit()[1].type, 0)
        wire = self.session_of(values[4]).wire
        self.assertIsInstance(wire, shm.ShmWire)
        self.assertEqual(wire.messages_read, 3)
        self.assertEqual(wire.messages_sent, 3)
        self.assertEqual([n for n in os.listdir("/dev/shm") if n.startswith("zbusshm.")], [])
