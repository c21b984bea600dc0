"""The server as a child process, the way tests and the demo start it, and TLS."""

import os
import signal
import ssl
import subprocess
import sys
import unittest

from server import message as msg
from server import listelement as le
from server.tests.client import Client, Closed

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(HERE, "data")
CERT = os.path.join(DATA, "server.pem")
KEY = os.path.join(DATA, "server.key")
CA = os.path.join(DATA, "ca.pem")
CLIENT_CERT = os.path.join(DATA, "client.pem")
CLIENT_KEY = os.path.join(DATA, "client.key")


def client_context(with_cert=False):
    ctx = ssl.create_default_context(cafile=CA)
    if with_cert:
        ctx.load_cert_chain(CLIENT_CERT, CLIENT_KEY)
    return ctx


class ChildServer(unittest.TestCase):
    def spawn(self, *args, lines=1, env=None):
        proc = subprocess.Popen(
            [sys.executable, "-m", "server", "--port", "0"] + list(args),
            cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))
        self.addCleanup(self.stop, proc)
        ports = [proc.stdout.readline() for _ in range(lines)]
        for raw in ports:
            self.assertRegex(raw, rb"^[0-9]+\n$", proc.stderr.read() if not raw else "")
        return proc, [int(p) for p in ports]

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()


class CommandLine(ChildServer):
    def test_port_line_and_session(self):
        proc, (port,) = self.spawn()
        self.assertGreater(port, 0)
        with Client(port) as c:
            values = c.connect()
            self.assertIn("Version", values[0])
            self.assertEqual(c.commit()[1].count, 5)
            c.disconnect()

    def test_terminate_sends_disconnect_notice(self):
        proc, (port,) = self.spawn()
        with Client(port) as c:
            c.connect()
            proc.send_signal(signal.SIGTERM)
            h, _ = c.read()
            self.assertEqual((h.type, h.count), (msg.Y4, 0))
        self.assertEqual(proc.wait(10), 0)

    def test_terminate_right_after_the_port_line(self):
        # A parent may stop the server the moment it has read the port.
        for _ in range(5):
            proc, _ = self.spawn()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)

    def test_exit_when_stdin_closes(self):
        proc, _ = self.spawn("--exit-on-stdin-eof")
        proc.stdin.close()
        self.assertEqual(proc.wait(10), 0)

    def test_options(self):
        db = os.path.join(self.tmpdir(), "x.db")
        proc, (port,) = self.spawn("--db", db, "--user", "alice:LAB",
                                   "--namespace", "LAB", "--install-dir", "/opt/x",
                                   "--fault", "chunk:8@CN", "--fast-select",
                                   "--fetch-size", "2", "--forget-prepared",
                                   "--no-prepared-cache",
                                   env={"PANTU_PASSWORD_ALICE": "secret"})
        with Client(port) as c:
            values = c.connect("LAB", "alice", "secret", features=33)
            self.assertTrue(values[0].endswith("|/opt/x"))
            self.assertGreater(c.last_chunks, 1)
            self.assertEqual(values[6], 33)  # fast select granted: asked for
            c.prepare(1, "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3")
            self.assertEqual(c.prepared_query(1)[0].type, 404)
            (_, meta), (h, rows) = c.direct_query(2, "SELECT 1 UNION ALL "
                                                     "SELECT 2 UNION ALL SELECT 3")
            self.assertEqual((h.type, len(list(le.iter_elements(rows)))), (0, 2))
            # not to be cached; batches answer their failed sets (4)
            self.assertEqual(le.decode_list(meta)[-1], 4)
        self.assertTrue(os.path.exists(db))
        # Only the server's user may read the database (and its WAL files).
        for name in os.listdir(os.path.dirname(db)):
            with self.subTest(file=name):
                self.assertEqual(os.stat(os.path.join(os.path.dirname(db), name)).st_mode & 0o777,
                                 0o600)

    def test_users_file(self):
        path = os.path.join(self.tmpdir(), "users.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# test users\nbob:pw\n\ncarol:x:PANTU\n")
        proc, (port,) = self.spawn("--users", path)
        with Client(port) as c:
            c.connect("PANTU", "bob", "pw")
        with Client(port) as c:
            c.handshake()
            self.assertEqual(c.login("PANTU", "LedgerAdmin", "Ledger7")[1], ["Access Denied"])

    def test_users_come_from_the_environment_not_the_command_line(self):
        proc, (port,) = self.spawn("--user", "alice", "--user", "bob.k:PANTU",
                                   env={"PANTU_PASSWORD_ALICE": "s3cret",
                                        "PANTU_PASSWORD_BOB_K": ""})
        self.assertNotIn("s3cret", " ".join(proc.args))
        with Client(port) as c:
            c.connect("VAULT", "alice", "s3cret")
        with Client(port) as c:
            c.connect("PANTU", "bob.k", "")
        # Naming users turns the built-in accounts off.
        for user, password in (("test", "test"), ("LedgerAdmin", "Ledger7"), ("nopassword", "")):
            with self.subTest(user=user), Client(port) as c:
                c.handshake()
                self.assertEqual(c.login("PANTU", user, password)[1], ["Access Denied"])

    def test_demo_users_keep_the_built_in_accounts(self):
        proc, (port,) = self.spawn("--user", "alice", "--demo-users",
                                   env={"PANTU_PASSWORD_ALICE": "s3cret"})
        for user, password in (("alice", "s3cret"), ("test", "test")):
            with self.subTest(user=user), Client(port) as c:
                c.connect("PANTU", user, password)

    def test_a_password_on_the_command_line_is_refused_unrepeated(self):
        env = dict(os.environ)
        env.pop("PANTU_PASSWORD_ALICE", None)
        for args, extra, needle in (
                (["--user", "alice:s3cret"], {}, b"PANTU_PASSWORD_ALICE"),
                # The old form with the variable set: "s3cret" reads as a namespace.
                (["--user", "alice:s3cret"], {"PANTU_PASSWORD_ALICE": "x"}, b"NAME[:NS1,NS2]"),
                (["--user", ":PANTU"], {}, b"needs a name")):
            with self.subTest(args=args, env=extra):
                r = subprocess.run([sys.executable, "-m", "server"] + args, cwd=ROOT,
                                   capture_output=True, timeout=30, env=dict(env, **extra))
                self.assertEqual(r.returncode, 2)
                self.assertIn(needle, r.stderr)
                self.assertNotIn(b"s3cret", r.stderr)

    def test_a_users_file_others_can_read_is_warned_of(self):
        path = os.path.join(self.tmpdir(), "users.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("bob:pw\n")
        for mode, warned in ((0o644, True), (0o600, False)):
            with self.subTest(mode=oct(mode)):
                os.chmod(path, mode)
                proc, _ = self.spawn("--users", path)
                self.assertEqual(b"can be read by other users" in self.stderr_of(proc), warned)

    def test_listening_beyond_loopback_is_warned_of(self):
        cases = ((["--host", "0.0.0.0"], [b"without TLS", b"built-in test accounts"]),
                 (["--host", "0.0.0.0", "--tls", CERT, KEY], [b"built-in test accounts"]),
                 (["--host", "0.0.0.0", "--testing", "--users", os.devnull],
                  [b"without TLS", b"--testing lets any client"]),
                 (["--host", "127.0.0.1", "--testing"], []),
                 (["--host", "localhost"], []))
        for args, warnings in cases:
            with self.subTest(args=args):
                proc, _ = self.spawn(*args)
                err = self.stderr_of(proc)
                for text in (b"without TLS", b"built-in test accounts", b"--testing lets any client"):
                    self.assertEqual(text in err, text in warnings, err)

    def stderr_of(self, proc):
        """Everything the server wrote to standard error, once it stopped."""
        proc.terminate()
        proc.wait(10)
        return proc.stderr.read()

    def test_bad_arguments(self):
        for args in (["--fault", "explode"], ["--tls-ca", CA], ["--chunk-size", "0"],
                     ["--fetch-size", "0"]):
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, "-m", "server"] + args,
                                   cwd=ROOT, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")

    def test_help(self):
        r = subprocess.run([sys.executable, "-m", "server", "--help"],
                           cwd=ROOT, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"--fault", r.stdout)

    def tmpdir(self):
        import tempfile
        d = tempfile.mkdtemp()
        import shutil
        self.addCleanup(shutil.rmtree, d, True)
        return d


class Tls(ChildServer):
    def test_tls_session(self):
        proc, (port,) = self.spawn("--tls", CERT, KEY)
        with Client(port, host="127.0.0.1", tls_context=client_context()) as c:
            self.assertEqual(c.connect()[1], 1)
            self.assertEqual(c.commit()[1].type, 0)

    def test_plain_and_tls_ports(self):
        proc, (plain, secure) = self.spawn("--tls", CERT, KEY, "--tls-port", "0",
                                           lines=2)
        with Client(plain) as c:
            c.connect()
        with Client(secure, tls_context=client_context()) as c:
            c.connect()

    def test_client_certificate_demanded(self):
        proc, (port,) = self.spawn("--tls", CERT, KEY, "--tls-ca", CA)
        with Client(port, tls_context=client_context(with_cert=True)) as c:
            c.connect()
        with self.assertRaises((ssl.SSLError, Closed, ConnectionResetError,
                                BrokenPipeError)):
            with Client(port, tls_context=client_context()) as c:
                c.connect()

    def test_plain_client_on_tls_port(self):
        proc, (port,) = self.spawn("--tls", CERT, KEY)
        with Client(port) as c:
            with self.assertRaises((Closed, ConnectionResetError)):
                c.connect()


if __name__ == "__main__":
    unittest.main()
