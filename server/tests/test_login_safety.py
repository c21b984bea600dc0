"""What a logged-in user, or a guesser, can do to the server and to the other
users' sessions: faults only on a server started for tests, failed logins
slowed per address."""

import unittest

from server import throttle
from server.tests.test_session import ServerCase
from server.throttle import LoginThrottle

REFUSED = 0xFE5F  # -417
FAULTS_OFF = ("Invalid fault request: fault injection is off "
              "(the server was not started with --testing)")


class FaultInjection(ServerCase):
    CONFIG = {"testing": False}

    def login(self, ns, **kw):
        c = self.client()
        c.handshake()
        return c, c.login(ns, **kw)

    def test_logins_cannot_ask_for_faults(self):
        for ns in ("PANTU;fault=close-mid-reply@TC",
                   "PANTU;next-fault=garbage-handshake",
                   "PANTU;fetch-size=4;fault=delay:5@TC"):
            with self.subTest(ns=ns):
                c, (h, values) = self.login(ns)
                self.assertEqual((h.type, values), (REFUSED, [FAULTS_OFF]))
                self.assertClosed(c)
        # Nothing was armed for the next connection: its handshake and
        # commit are answered as usual.
        c = self.client()
        c.connect()
        self.assertEqual(c.commit()[1].type, 0)

    def test_session_settings_are_still_a_logins_choice(self):
        c, (h, _) = self.login("PANTU;fetch-size=4;fast-select")
        self.assertEqual(h.type, 0)

    def test_the_testing_option_allows_them(self):
        self.start(testing=True)
        c, (h, _) = self.login("PANTU;fault=close-mid-reply@TC")
        self.assertEqual(h.type, 0)


class FailedLogins(ServerCase):
    def setUp(self):
        super().setUp()
        # A clock that stands still unless a wait moves it: the waits are
        # written down rather than slept, whatever the machine's pace.
        self.now = 0.0
        self.waits = []
        self.server.login_throttle = LoginThrottle(clock=lambda: self.now, sleep=self.wait)

    def wait(self, seconds):
        self.waits.append(seconds)
        self.now += seconds

    def attempt(self, password, user="LedgerOwner"):
        c = self.client()
        c.handshake()
        h, values = c.login("PANTU", user, password)
        return h.type, values

    def test_a_few_failures_are_answered_at_once_then_each_waits(self):
        for _ in range(throttle.FREE_FAILURES):
            self.assertEqual(self.attempt("not-it"), (REFUSED, ["Access Denied"]))
        self.assertEqual(self.waits, [])
        self.assertEqual(self.attempt("not-it"), (REFUSED, ["Access Denied"]))
        self.assertEqual(self.attempt("still-not-it"), (REFUSED, ["Access Denied"]))
        # The right password still logs in, in its turn; unknown users count
        # as failures too.
        self.assertEqual(self.attempt("Ledger7")[0], 0)
        self.assertEqual(self.waits, [0.5, 1.0, 2.0])
        self.attempt("x", user="nobody-here")
        self.assertEqual(self.server.login_throttle.failures("127.0.0.1"),
                         throttle.FREE_FAILURES + 3)

    def test_a_turn_too_far_ahead_is_refused_unchecked(self):
        for _ in range(40):
            self.server.login_throttle.failed("127.0.0.1")
        for _ in range(5):
            self.server.login_throttle.turn("127.0.0.1")  # others wait already
        self.assertEqual(self.attempt("Ledger7"), (REFUSED, [throttle.TOO_MANY_FAILURES]))


if __name__ == "__main__":
    unittest.main()
