"""Connecting to the first of several servers that answers.

A host list is a sequence of ``(host, port)`` pairs. The servers are tried in
the given order (or shuffled with ``load_balance``), all within the one
connect deadline; only failures to reach or log in to a server move on to the
next one. Nothing here ever re-runs a statement: once connected, a lost link
is the caller's to see.
"""

import math
import random
import time

from .errors import OperationalError, ProgrammingError


class ArgumentError(ProgrammingError, ValueError):
    """A bad configuration value: a ProgrammingError and a ValueError both,
    so either ``except`` clause catches it."""


def check_hosts(hosts):
    """The host list as a list of (host, port) tuples; ArgumentError when it is
    empty or an entry is not a host name and a port of 1 to 65535."""
    if isinstance(hosts, (str, bytes)) or not hasattr(hosts, "__iter__"):
        raise ArgumentError("hosts must be a list of (host, port) pairs")
    checked = []
    for entry in hosts:
        if not isinstance(entry, (tuple, list)) or len(entry) != 2:
            raise ArgumentError("host entry %r is not a (host, port) pair" % (entry,))
        host, port = entry
        if not isinstance(host, str) or not host.strip():
            raise ArgumentError("host entry %r: the host must be a non-empty str" % (entry,))
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
            raise ArgumentError("host entry %r: the port must be an int from 1 to 65535" % (entry,))
        checked.append((host, port))
    if not checked:
        raise ArgumentError("hosts must name at least one server")
    return checked


def check_timeout(timeout, name="timeout", allow_none=False):
    """A time-out in seconds: a number of 0 or more (None too when allowed)."""
    if timeout is None and allow_none:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or math.isnan(timeout):
        raise ArgumentError("%s must be a number of seconds, not %r" % (name, timeout))
    if timeout < 0:
        raise ArgumentError("%s must be 0 or more seconds, not %r" % (name, timeout))
    return timeout


def connect_first(hosts, load_balance, timeout, connect_one):
    """``connect_one(host, port, seconds)`` on each server in turn until one
    succeeds; returns ``(result, (host, port))``.

    ``timeout`` (seconds, 0 for none) bounds the whole attempt: each server
    gets what is left of it, to the second and at least one. When every
    server fails, the OperationalError names each failure.
    """
    order = list(hosts)
    if load_balance:
        random.shuffle(order)
    deadline = time.monotonic() + timeout if timeout else None
    failures = []
    last = None
    for host, port in order:
        seconds = 0
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0 and failures:
                failures.append("%s:%d: not tried, the connect time-out ran out" % (host, port))
                continue
            seconds = max(1, int(left))
        try:
            return connect_one(host, port, seconds), (host, port)
        except OperationalError as e:
            failures.append("%s:%d: %s" % (host, port, e))
            last = e
    if len(order) == 1:
        raise last
    error = OperationalError("no server of %d could be reached: %s"
                             % (len(order), "; ".join(failures)),
                             last.code if last is not None else 0)
    raise error from last
