"""Starts the reference server on a free port for a test class."""

import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("PANTU_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))


class ServerProcess:
    """The reference server in a child process; stops when stdin closes."""

    def __init__(self, *extra):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)  # the server is plain Python
        self.process = subprocess.Popen(
            # --testing: tests ask for faults through their logins' namespaces.
            [sys.executable, "-m", "server", "--port", "0", "--exit-on-stdin-eof",
             "--testing", *extra],
            cwd=SOURCE_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, env=env)
        line = self.process.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("the reference server did not start: %r" % line)
        self.port = int(line)

    def stop(self):
        if self.process.stdin:
            self.process.stdin.close()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class ServerTest(unittest.TestCase):
    """A test class with its own server; ``connect()`` logs in as LedgerAdmin."""

    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(*cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    @classmethod
    def connect(cls, **kw):
        import pantu
        args = dict(host="127.0.0.1", port=cls.server.port, namespace="PANTU",
                    user="LedgerAdmin", password="Ledger7")
        args.update(kw)
        return pantu.connect(**args)


class OpenCursorTest(ServerTest):
    """Each test gets its own connection (autocommit) and cursor."""

    def setUp(self):
        self.db = self.connect(autocommit=True)
        self.cur = self.db.cursor()

    def tearDown(self):
        self.db.close()
