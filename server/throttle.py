"""Failed logins slowed per peer address.

An address has a few failed logins free (a mistyped password, a test that
checks the refusal).  From then on the passwords of its logins are checked
one at a time, each check at least a delay after the one before; the delay
doubles with every further failure, up to a ceiling.  Many connections at once
guess no faster than one, and no thread waits long: an attempt whose turn
lies too far ahead is refused without a check.  An address that stops failing
is forgotten after a while.  A successful login does not wipe the count: a
guesser with an account of its own must not be able to reset it.
"""

import threading
import time

# Failed logins an address has before its logins wait.
FREE_FAILURES = 5
# Delay after the first failure past the free ones, doubling with each more.
FIRST_DELAY = 0.5
LONGEST_DELAY = 10.0
# A login whose turn is further away than this is refused at once.
LONGEST_WAIT = 30.0
# An address without a failure for this long starts afresh.
FORGET_AFTER = 600.0
# Addresses remembered at most; past it the stalest are forgotten first.
MOST_ADDRESSES = 10000

TOO_MANY_FAILURES = "Too many failed logins from this address; try again later"


class _Peer:
    __slots__ = ("failures", "last_failure", "last_check")

    def __init__(self):
        self.failures = 0
        self.last_failure = 0.0
        self.last_check = None


class LoginThrottle:
    def __init__(self, free=FREE_FAILURES, first=FIRST_DELAY,
                 longest=LONGEST_DELAY, longest_wait=LONGEST_WAIT,
                 forget_after=FORGET_AFTER, clock=time.monotonic,
                 sleep=time.sleep):
        self.free = free
        self.first = first
        self.longest = longest
        self.longest_wait = longest_wait
        self.forget_after = forget_after
        self._clock = clock
        self._sleep = sleep
        self._lock = threading.Lock()
        self._peers = {}

    def delay(self, failures):
        """The spacing of checks for an address with this many failures."""
        if failures < self.free:
            return 0.0
        return min(self.first * 2 ** (failures - self.free), self.longest)

    def turn(self, address):
        """Seconds this login must wait before its password is checked
        (reserving that turn), or None when it is refused unchecked."""
        with self._lock:
            now = self._clock()
            peer = self._current(address, now)
            if peer is None:
                return 0.0
            start = now
            if peer.last_check is not None:
                start = max(now, peer.last_check + self.delay(peer.failures))
            if start - now > self.longest_wait:
                return None
            peer.last_check = start
            return start - now

    def wait_turn(self, address):
        """Waits for this login's turn; False when it is refused unchecked."""
        seconds = self.turn(address)
        if seconds is None:
            return False
        if seconds > 0:
            self._sleep(seconds)
        return True

    def failed(self, address):
        with self._lock:
            now = self._clock()
            peer = self._current(address, now)
            if peer is None:
                if len(self._peers) >= MOST_ADDRESSES:
                    self._forget_stalest()
                peer = self._peers[address] = _Peer()
                peer.last_check = now
            peer.failures += 1
            peer.last_failure = now

    def failures(self, address):
        with self._lock:
            peer = self._current(address, self._clock())
            return peer.failures if peer is not None else 0

    def _current(self, address, now):
        peer = self._peers.get(address)
        if peer is not None and now - peer.last_failure > self.forget_after:
            del self._peers[address]
            return None
        return peer

    def _forget_stalest(self):
        stalest = sorted(self._peers, key=lambda a: self._peers[a].last_failure)
        for address in stalest[:max(1, len(stalest) // 10)]:
            del self._peers[address]
