"""Failed logins slowed per peer address, on a clock of the test's own: the
waits are computed, never slept."""

import unittest

from server import throttle
from server.throttle import LoginThrottle


class FakeTime:
    def __init__(self):
        self.now = 1000.0
        self.slept = []

    def clock(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += seconds


def guesser(t, address, guesses, seconds_between=0.01):
    """A peer that fails `guesses` logins one after another (what it was
    made to wait lands in t.slept)."""
    for _ in range(guesses):
        if not t.throttle.wait_turn(address):
            raise AssertionError("refused unchecked")
        t.throttle.failed(address)
        t.now += seconds_between


class LoginThrottleTest(unittest.TestCase):
    def setUp(self):
        self.time = FakeTime()
        self.throttle = LoginThrottle(clock=self.time.clock, sleep=self.time.sleep)
        self.time.throttle = self.throttle

    def test_the_first_failures_are_free(self):
        guesser(self.time, "192.0.2.7", throttle.FREE_FAILURES)
        self.assertEqual(self.time.slept, [])

    def test_each_further_failure_doubles_the_wait_up_to_a_ceiling(self):
        guesser(self.time, "192.0.2.7", throttle.FREE_FAILURES + 8, seconds_between=0)
        self.assertEqual(self.time.slept, [0.5, 1.0, 2.0, 4.0, 8.0, 10.0, 10.0, 10.0])

    def test_three_hundred_guesses_take_most_of_an_hour(self):
        guesser(self.time, "192.0.2.7", 300, seconds_between=0)
        self.assertGreater(sum(self.time.slept), 2800)

    def test_addresses_are_counted_apart(self):
        guesser(self.time, "192.0.2.7", 20)
        slept = len(self.time.slept)
        self.assertTrue(self.throttle.wait_turn("192.0.2.8"))
        self.assertEqual(len(self.time.slept), slept)
        self.assertEqual(self.throttle.failures("192.0.2.8"), 0)

    def test_many_connections_at_once_guess_no_faster_than_one(self):
        guesser(self.time, "192.0.2.7", throttle.FREE_FAILURES, seconds_between=0)
        turns = [self.throttle.turn("192.0.2.7") for _ in range(100)]
        granted = [t for t in turns if t is not None]
        # Turns are spaced out, and those too far ahead are refused at once.
        self.assertEqual(granted, sorted(granted))
        self.assertEqual(len(set(granted)), len(granted))
        self.assertLessEqual(granted[-1], throttle.LONGEST_WAIT)
        self.assertIn(None, turns)

    def test_a_success_does_not_wipe_the_count_but_time_does(self):
        guesser(self.time, "192.0.2.7", throttle.FREE_FAILURES + 2)
        self.assertTrue(self.throttle.wait_turn("192.0.2.7"))  # then logs in
        self.assertEqual(self.throttle.failures("192.0.2.7"), throttle.FREE_FAILURES + 2)
        self.time.now += throttle.FORGET_AFTER + 1
        self.assertEqual(self.throttle.failures("192.0.2.7"), 0)
        slept = len(self.time.slept)
        guesser(self.time, "192.0.2.7", throttle.FREE_FAILURES)
        self.assertEqual(len(self.time.slept), slept)


if __name__ == "__main__":
    unittest.main()
