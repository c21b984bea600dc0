import socket
import threading
import time
import unittest

from server import message as msg
from server.wire import PeerClosed, Wire


class HeaderFormat(unittest.TestCase):
    def test_decode_known_bytes(self):
        h = msg.Header.unpack(bytes.fromhex("05000000 03000000 07000080 4853"))
        self.assertEqual((h.length, h.count, h.statement_id, h.more, h.type),
                         (5, 3, 7, True, 0x5348))
        self.assertEqual(msg.type_name(h.type), "HS")

    def test_encode(self):
        self.assertEqual(msg.pack_header(5, 3, 7, msg.HS, more=True),
                         bytes.fromhex("05000000 03000000 07000080 4853"))
        self.assertEqual(msg.build_message(msg.TC, 9),
                         bytes.fromhex("00000000 09000000 00000000 5443"))

    def test_codes(self):
        self.assertEqual(msg.code("Y0"), 12377)
        self.assertEqual(msg.code("YQ"), 20825)
        self.assertEqual(msg.pack_header(0, 0, 0, msg.sysio_request_type(1))[12:],
                         bytes.fromhex("41C2"))
        self.assertEqual(msg.Header.unpack(bytes(12) + bytes.fromhex("00CA")).type
                         - msg.SYSIO_REPLY_BASE, 0)
        self.assertEqual(msg.status_value(-417), 0xFE5F)
        self.assertEqual(msg.type_name(msg.sysio_request_type(11)), "sysio11")

    def test_short_header_rejected(self):
        with self.assertRaises(ValueError):
            msg.Header.unpack(bytes(13))


class Chunking(unittest.TestCase):
    def test_three_chunks(self):
        body = bytes(range(256)) * 7 + bytes(213)  # 2005 bytes
        parts = msg.chunk_message(msg.TC, 7, body, 4, 1000)
        headers = [msg.Header.unpack(p) for p in parts]
        self.assertEqual([(x.length, x.more, x.count, x.statement_id) for x in headers],
                         [(1000, True, 7, 4), (1000, True, 7, 4), (5, False, 7, 4)])
        self.assertEqual(b"".join(p[msg.HEADER_SIZE:] for p in parts), body)

    def test_exact_multiple_and_small(self):
        parts = msg.chunk_message(msg.TC, 1, bytes(20), 0, 10)
        self.assertEqual([msg.Header.unpack(p).more for p in parts], [True, False])
        self.assertEqual(len(msg.chunk_message(msg.TC, 1, b"", 0, 10)), 1)
        self.assertEqual(len(msg.chunk_message(msg.TC, 1, bytes(20), 0, None)), 1)


if __name__ == "__main__":
    unittest.main()


class StuckPeer(unittest.TestCase):
    """A client that has stopped reading: the sender blocks in sendall."""

    def test_bounded_send_and_abort_unblock(self):
        ours, theirs = socket.socketpair()
        self.addCleanup(theirs.close)
        wire = Wire(ours, 1 << 20)
        failed = []

        def flood():
            try:
                wire.send(bytes(1 << 24))
            except PeerClosed:
                failed.append(True)

        sender = threading.Thread(target=flood)
        sender.start()
        while not wire._send_lock.locked():
            time.sleep(0.01)
        # The flood holds the send lock while its sendall is blocked, so the
        # bounded send gives up instead of queueing behind it.
        with self.assertRaises(PeerClosed):
            wire.send(msg.build_message(msg.Y4, 0), wait=0.2)
        wire.abort()
        sender.join(10)
        self.assertFalse(sender.is_alive())
        self.assertEqual(failed, [True])
        wire.close()
