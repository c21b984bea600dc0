"""A thread-safe pool of connections.

    from pantu.pool import ConnectionPool
    with ConnectionPool(hosts=[("127.0.0.1", port)], user="ledger", password="...",
                        min_size=2, max_size=8) as pool:
        with pool.connection() as conn:       # committed at the end, rolled back on an error
            conn.cursor().execute("INSERT INTO notes VALUES (?)", ("hello",))

One background thread opens connections (up to ``min_size``, and beyond it
while callers wait, up to ``max_size``), replaces broken and worn-out ones,
and closes those idle too long. A caller never opens a connection itself: it
takes an idle one or waits for one handed to it, at most ``timeout`` seconds.
"""

import collections
import inspect
import math
import random
import threading
import time

from . import dbapi
from .errors import Error, InterfaceError, OperationalError
from .failover import ArgumentError, check_hosts, check_timeout
from .transaction import check_isolation

_now = time.monotonic


class PoolTimeout(OperationalError):
    """No connection could be had within the time-out."""


class PoolClosed(OperationalError):
    """The pool is closed (or closing)."""


class TooManyRequests(OperationalError):
    """More callers wait than the pool's ``max_waiting`` allows."""


def check_sizes(min_size, max_size):
    """(min_size, max_size) checked: ints, 0 <= min_size <= max_size, max_size >= 1."""
    for name, value in (("min_size", min_size), ("max_size", max_size)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise ArgumentError("%s must be an int, not %r" % (name, value))
    if min_size < 0:
        raise ArgumentError("min_size must be 0 or more, not %d" % min_size)
    if max_size < 1 or max_size < min_size:
        raise ArgumentError("max_size must be 1 or more and at least min_size (%d), not %d"
                            % (min_size, max_size))
    return min_size, max_size


def check_settings(s):
    """The pool settings shared by the thread and the asyncio pools, checked in place."""
    s["min_size"], s["max_size"] = check_sizes(
        s["min_size"], s["min_size"] if s["max_size"] is None else s["max_size"])
    s["timeout"] = check_timeout(s["timeout"])
    for name in ("max_idle", "max_lifetime"):
        value = check_timeout(s[name], name, allow_none=True)
        if value == 0:
            raise ArgumentError("%s must be more than 0 seconds (None: no limit)" % name)
        s[name] = value
    s["check_interval"] = check_timeout(s["check_interval"], "check_interval", allow_none=True)
    s["reconnect_delay"] = check_timeout(s["reconnect_delay"], "reconnect_delay")
    if isinstance(s["max_waiting"], bool) or not isinstance(s["max_waiting"], int) or s["max_waiting"] < 0:
        raise ArgumentError("max_waiting must be an int of 0 (no limit) or more")
    kw = s["connect_kwargs"]
    check_connect_kwargs(kw)
    if "hosts" in kw and kw["hosts"] is not None:
        kw["hosts"] = check_hosts(kw["hosts"])
    if "timeout" in kw:
        check_timeout(kw["timeout"], "the connect timeout")
    if "isolation" in kw:
        check_isolation(kw["isolation"])
    return s


# The arguments of pantu.connect() a pool passes on that must have one type.
_CONNECT_TYPES = {"host": (str,), "namespace": (str,), "user": (str,), "password": (str,),
                  "port": (int,), "isolation": (int, type(None)), "tls": (str, type(None)),
                  "logfile": (str, type(None))}


def check_connect_kwargs(kw):
    """The keyword arguments a pool passes to pantu.connect(), checked when
    the pool is made: a misspelt setting or a value of the wrong type is a
    TypeError there, never a failure of every later connect."""
    names = inspect.signature(dbapi.connect).parameters
    for key, value in kw.items():
        if key not in names:
            raise TypeError("unexpected keyword argument %r: neither a pool setting (%s) nor an "
                            "argument of pantu.connect()" % (key, ", ".join(SETTINGS + _OWN)))
        types = _CONNECT_TYPES.get(key)
        if key in ("host", "port") and kw.get("hosts") is not None:
            types = types + (type(None),)  # the list of servers stands for them
        if types is not None and (isinstance(value, bool) or not isinstance(value, types)):
            raise TypeError("%s must be %s, not %r" % (key, " or ".join(
                "None" if t is type(None) else t.__name__ for t in types), value))


SETTINGS = ("min_size", "max_size", "timeout", "max_idle", "max_lifetime", "check_interval",
            "max_waiting", "reconnect_delay")


# The pool arguments that are not settings of the table above.
_OWN = ("configure", "name")


def take_settings(pool, configure, name, connect_kwargs, **settings):
    """Checks a pool's settings and sets them on it (the thread and the asyncio pools alike)."""
    if configure is not None and not callable(configure):
        raise TypeError("configure must be a callable taking the new connection, not %r" % (configure,))
    s = check_settings(dict(settings, connect_kwargs=connect_kwargs))
    for key in SETTINGS:
        setattr(pool, key, s[key])
    pool.name = name
    pool._configure = configure
    pool._connect_kwargs = connect_kwargs
    pool._autocommit = bool(connect_kwargs.get("autocommit", False))


def lifetime_end(created, max_lifetime):
    """When a connection made at ``created`` is retired: a little early, at random,
    so connections made together are not all replaced at once."""
    if max_lifetime is None:
        return math.inf
    return created + max_lifetime * random.uniform(0.9, 1.0)


class Stats:
    """The counters behind get_stats()."""

    NAMES = ("requests_num", "requests_queued", "requests_wait_ms", "requests_errors",
             "returns_bad", "connections_num", "connections_errors", "connections_lost")

    def __init__(self):
        for name in self.NAMES:
            setattr(self, name, 0)

    def snapshot(self, reset):
        values = {name: getattr(self, name) for name in self.NAMES}
        values["requests_wait_ms"] = int(values["requests_wait_ms"])
        if reset:
            self.__init__()
        return values


class _Entry:
    """A pooled connection and its times."""

    __slots__ = ("conn", "created", "last_used", "retire_at")

    def __init__(self, conn, max_lifetime):
        self.conn = conn
        self.created = self.last_used = _now()
        self.retire_at = lifetime_end(self.created, max_lifetime)


class _Waiter:
    """A caller waiting for a connection; the pool hands one over or fails it."""

    __slots__ = ("event", "entry", "error")

    def __init__(self):
        self.event = threading.Event()
        self.entry = None
        self.error = None


class ConnectionPool:
    """Connections to share between threads.

    Keyword arguments the pool does not know are passed to
    :func:`pantu.connect` (``hosts``, ``load_balance``, ``host``, ``port``,
    ``namespace``, ``user``, ``password``, ``autocommit``, ...).

    - ``min_size``/``max_size``: connections kept open / at most (max_size
      defaults to min_size).
    - ``timeout``: seconds getconn() waits before PoolTimeout.
    - ``max_idle``: seconds an idle connection beyond min_size is kept.
    - ``max_lifetime``: seconds after which a connection is replaced.
    - ``check_interval``: a connection idle longer than this is checked with
      a round trip before it is handed out (0: always, None: never).
    - ``max_waiting``: callers that may wait at once (0: any number).
    - ``reconnect_delay``: the first pause after a failed connect; it doubles
      up to 30 s while the servers stay away.
    - ``configure``: called with each new connection before first use.
    """

    def __init__(self, *, min_size=4, max_size=None, timeout=30.0, max_idle=600.0,
                 max_lifetime=3600.0, check_interval=1.0, max_waiting=0,
                 reconnect_delay=0.1, configure=None, name=None, open=True, **connect_kwargs):
        take_settings(self, configure, name, connect_kwargs, min_size=min_size, max_size=max_size,
                      timeout=timeout, max_idle=max_idle, max_lifetime=max_lifetime,
                      check_interval=check_interval, max_waiting=max_waiting,
                      reconnect_delay=reconnect_delay)

        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)      # the worker's
        self._changed = threading.Condition(self._lock)   # wait() and close()'s
        self._idle = collections.deque()   # right end: most recently returned
        self._out = set()                  # entries handed out
        self._waiters = collections.deque()
        self._abandoned = collections.deque()  # lent, then dropped without putconn()
        self._size = 0                     # open, handed out or being opened
        self._opened = 0                   # open (idle or out)
        self._retry_at = 0.0
        self._delay = 0.0
        self._last_error = None
        self._stats = Stats()
        self._closed = True
        self._worker = None
        if open:
            self.open()

    # ---- life ---------------------------------------------------------------
    def open(self):
        """Start the pool (done by the constructor unless ``open=False``)."""
        with self._lock:
            if not self._closed:
                return
            if self._worker is not None:
                raise PoolClosed("a closed pool cannot be opened again")
            self._closed = False
            self._worker = threading.Thread(target=self._run, daemon=True,
                                            name="pantu-pool-%s" % (self.name or id(self)))
            self._worker.start()

    @property
    def closed(self):
        return self._closed

    def wait(self, timeout=30.0):
        """Block until min_size connections are open; PoolTimeout past ``timeout``."""
        deadline = _now() + check_timeout(timeout)
        with self._lock:
            while self._opened < self.min_size:
                if self._closed:
                    raise PoolClosed("the pool is closed")
                left = deadline - _now()
                if left <= 0:
                    raise PoolTimeout("%d of %d connections open after %g s%s"
                                      % (self._opened, self.min_size, timeout, self._cause()))
                self._changed.wait(left)

    def close(self, timeout=5.0):
        """Close the pool: waiting callers get PoolClosed, idle connections are
        closed, and those handed out are closed as they come back; those not back
        within ``timeout`` seconds are closed under their users."""
        timeout = check_timeout(timeout)
        with self._lock:
            if self._closed:
                return
            self._closed = True
            idle, self._idle = list(self._idle), collections.deque()
            self._size -= len(idle)
            self._opened -= len(idle)
            while self._waiters:
                waiter = self._waiters.popleft()
                waiter.error = PoolClosed("the pool was closed")
                waiter.event.set()
            self._wake.notify_all()
            self._changed.notify_all()
        for entry in idle:
            self._close_quietly(entry.conn)
        deadline = _now() + timeout
        with self._lock:
            while self._out:
                left = deadline - _now()
                if left <= 0:
                    break
                self._changed.wait(left)
            late = list(self._out)
        for entry in late:
            self._close_quietly(entry.conn)
        if self._worker is not None and self._worker is not threading.current_thread():
            self._worker.join()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close()
        return False

    # ---- taking and giving back --------------------------------------------
    def connection(self, timeout=None):
        """A context manager lending a connection: at the end of the block its
        transaction is committed (rolled back on an exception) and it goes back."""
        return _Lease(self, timeout)

    def getconn(self, timeout=None):
        """A connection for this caller alone until putconn(); PoolTimeout when
        none can be had within ``timeout`` (the pool's by default) seconds."""
        timeout = self.timeout if timeout is None else check_timeout(timeout)
        deadline = None
        counted = False
        while True:
            with self._lock:
                if self._closed:
                    raise PoolClosed("the pool is closed")
                if not counted:
                    self._stats.requests_num += 1
                    counted = True
                if self._idle:
                    entry = self._idle.pop()
                    self._out.add(entry)
                    waiter = None
                else:
                    if self.max_waiting and len(self._waiters) >= self.max_waiting:
                        self._stats.requests_errors += 1
                        raise TooManyRequests("%d callers wait already" % len(self._waiters))
                    waiter = _Waiter()
                    self._waiters.append(waiter)
                    self._stats.requests_queued += 1
                    if self._size < self.max_size:
                        self._wake.notify()
            if waiter is not None:
                if deadline is None:
                    deadline = _now() + timeout
                entry = self._await(waiter, deadline, timeout)
            if self._usable(entry):
                return PooledConnection(self, entry)
            self._discard(entry, lost=_now() < entry.retire_at)

    def _await(self, waiter, deadline, timeout):
        start = _now()
        waiter.event.wait(max(0.0, deadline - start))
        with self._lock:
            self._stats.requests_wait_ms += (_now() - start) * 1000
            if waiter.entry is None and waiter.error is None:
                self._waiters.remove(waiter)
                self._stats.requests_errors += 1
                raise PoolTimeout("no connection within %g s%s" % (timeout, self._cause()))
        if waiter.error is not None:
            raise waiter.error
        return waiter.entry

    def _cause(self):
        return "; the last connect failed: %s" % self._last_error if self._last_error else ""

    def _usable(self, entry):
        """Whether a connection taken from the pool may be handed out: not past
        its lifetime, and answering when it lay idle longer than check_interval."""
        now = _now()
        if now >= entry.retire_at:
            return False
        if self.check_interval is None or now - entry.last_used < self.check_interval:
            return True
        return self._ping(entry.conn)

    @staticmethod
    def _ping(conn):
        try:
            cursor = conn.cursor()
            try:
                cursor.execute("SELECT 1")
                cursor.fetchall()
            finally:
                cursor.close()
            return True
        except Error:
            return False

    def putconn(self, conn):
        """Give a connection back: an open transaction is rolled back; a broken
        connection is closed and replaced in the background."""
        if not isinstance(conn, PooledConnection) or conn._pool is not self:
            raise InterfaceError("the connection does not come from this pool")
        entry, dirty, autocommit_changed = conn._detach()
        healthy = self._reset(entry.conn, dirty, autocommit_changed)
        if not healthy:
            self._stats.returns_bad += 1
        self._give_back(entry, healthy)

    def _reset(self, conn, dirty, autocommit_changed):
        """Roll back what the user left open and restore the pool's auto-commit
        setting; False when the connection is broken."""
        try:
            if conn.closed or conn._transactions:
                # Given back inside a transaction() block: the block would
                # later end the next borrower's transaction.
                return False
            # Roll back before auto-commit is turned back on, which would commit.
            if dirty and (autocommit_changed or not self._autocommit):
                conn.rollback()
            if autocommit_changed:
                conn.autocommit = self._autocommit
            return True
        except Error:
            return False

    def _give_back(self, entry, healthy):
        now = _now()
        with self._lock:
            self._out.discard(entry)
            if healthy and not self._closed and now < entry.retire_at:
                entry.last_used = now
                self._hand_over(entry)
                return
        self._discard(entry, lost=not healthy, counted_out=False)

    def _hand_over(self, entry):
        """Gives a usable connection to the longest waiter, or keeps it idle (lock held)."""
        if self._waiters:
            self._out.add(entry)
            waiter = self._waiters.popleft()
            waiter.entry = entry
            waiter.event.set()
        else:
            self._idle.append(entry)

    def _discard(self, entry, lost, counted_out=True):
        with self._lock:
            if counted_out:
                self._out.discard(entry)
            self._size -= 1
            self._opened -= 1
            if lost:
                self._stats.connections_lost += 1
            self._wake.notify()
            self._changed.notify_all()
        self._close_quietly(entry.conn)

    @staticmethod
    def _close_quietly(conn):
        try:
            conn.close()
        except Error:
            pass

    # ---- statistics -----------------------------------------------------------
    def get_stats(self):
        """A dict: pool_min, pool_max, pool_size (open or opening),
        pool_available (idle), requests_waiting, and the counters since the
        start or the last pop_stats(): requests_num, requests_queued,
        requests_wait_ms, requests_errors (time-outs and refusals),
        returns_bad, connections_num, connections_errors, connections_lost."""
        return self._snapshot(False)

    def pop_stats(self):
        """get_stats(), resetting the counters."""
        return self._snapshot(True)

    def _snapshot(self, reset):
        with self._lock:
            values = {"pool_min": self.min_size, "pool_max": self.max_size,
                      "pool_size": self._size, "pool_available": len(self._idle),
                      "requests_waiting": len(self._waiters)}
            values.update(self._stats.snapshot(reset))
        return values

    # ---- the background thread ------------------------------------------------
    def _sweep_period(self):
        limits = [v for v in (self.max_idle, self.max_lifetime) if v is not None]
        return min(5.0, max(0.05, min(limits) / 4)) if limits else 5.0

    def _run(self):
        period = self._sweep_period()
        next_sweep = _now() + period
        while True:
            stale = []
            with self._lock:
                while True:
                    if self._closed:
                        return
                    now = _now()
                    if self._abandoned:
                        stale = self._take_abandoned()
                        break
                    if now >= next_sweep:
                        stale = self._take_stale(now)
                        next_sweep = now + period
                        if stale:
                            break
                    short = self._size < self.min_size or (self._waiters and self._size < self.max_size)
                    if short and now >= self._retry_at:
                        self._size += 1
                        break
                    until = next_sweep if not short else min(next_sweep, self._retry_at)
                    self._wake.wait(max(0.001, until - now))
            if stale:
                for entry in stale:
                    self._close_quietly(entry.conn)
                continue
            self._open_one()

    def _take_abandoned(self):
        """Connections whose borrower dropped them: they may hold anything, so
        they are closed, not lent again."""
        taken = []
        while self._abandoned:
            entry = self._abandoned.popleft()
            if entry in self._out:
                self._out.discard(entry)
                self._size -= 1
                self._opened -= 1
                taken.append(entry)
        self._changed.notify_all()
        return taken

    def _take_stale(self, now):
        """Idle entries past their lifetime, or idle past max_idle beyond min_size."""
        stale = []
        keep = collections.deque()
        spare = self._size - self.min_size
        for entry in self._idle:  # oldest returned first
            idle_too_long = (self.max_idle is not None and now - entry.last_used >= self.max_idle
                             and spare > 0)
            if now >= entry.retire_at or idle_too_long:
                stale.append(entry)
                spare -= 1
            else:
                keep.append(entry)
        if stale:
            self._idle = keep
            self._size -= len(stale)
            self._opened -= len(stale)
            self._changed.notify_all()
        return stale

    def _open_one(self):
        conn = None
        try:
            conn = dbapi.connect(**self._connect_kwargs)
            if self._configure is not None:
                self._configure(conn)
                if not self._autocommit and not conn.closed:
                    conn.rollback()
        except Exception as e:  # noqa: BLE001 - a failed connect or configure is counted and retried
            if conn is not None:
                self._close_quietly(conn)
            with self._lock:
                self._size -= 1
                self._stats.connections_errors += 1
                self._last_error = e
                self._delay = min(30.0, self._delay * 2 if self._delay else self.reconnect_delay)
                self._retry_at = _now() + self._delay
            return
        entry = _Entry(conn, self.max_lifetime)
        with self._lock:
            self._stats.connections_num += 1
            self._delay = 0.0
            self._retry_at = 0.0
            self._last_error = None
            if self._closed:
                self._size -= 1
            else:
                self._opened += 1
                self._changed.notify_all()
                self._hand_over(entry)
                return
        self._close_quietly(conn)


class _Lease:
    """``with pool.connection() as conn``: commit or roll back, then give back."""

    __slots__ = ("pool", "timeout", "conn")

    def __init__(self, pool, timeout):
        self.pool = pool
        self.timeout = timeout
        self.conn = None

    def __enter__(self):
        self.conn = self.pool.getconn(self.timeout)
        return self.conn

    def __exit__(self, kind, value, traceback):
        conn, self.conn = self.conn, None
        if conn._entry is None:  # given back inside the block
            return False
        try:
            if kind is None:
                conn._finish()
        finally:
            self.pool.putconn(conn)
        return False


class PooledConnection:
    """A connection lent by a pool. It behaves as a Connection until it goes
    back; after that every use raises InterfaceError. ``close()`` gives it
    back. A call on a connection whose server went away raises
    OperationalError."""

    def __init__(self, pool, entry):
        self._pool = pool
        self._entry = entry
        self._conn = entry.conn
        self._dirty = False
        self._autocommit_changed = False
        self._cursors = None
        self.row_factory = entry.conn.row_factory  # this borrower's, not kept for the next

    def __del__(self):
        # Dropped while lent: the pool's thread closes it and makes another. No
        # lock may be taken here (the collector may run while this thread holds it).
        entry = self.__dict__.get("_entry")
        if entry is not None:
            self._pool._abandoned.append(entry)

    # ---- state ----------------------------------------------------------------
    def _live(self):
        conn = self._conn
        if conn is None:
            raise InterfaceError("the connection was given back to its pool")
        return conn

    def _call(self, method, *args):
        conn = self._live()
        try:
            return method(*args)
        except InterfaceError:
            if conn.closed:
                raise OperationalError("the pool was closed" if self._pool._closed
                                       else "the connection to the server was lost") from None
            raise

    def _detach(self):
        entry = self._entry
        if entry is None:
            raise InterfaceError("the connection was given back to its pool already")
        self._entry = self._conn = None
        for cursor in self._cursors or ():
            try:
                cursor.close()
            except Error:
                pass
        self._cursors = None
        return entry, self._dirty, self._autocommit_changed

    def _finish(self):
        """Commit what the block did (nothing to do when it ran no statement)."""
        if self._dirty and not self._live().closed and not self._autocommit_now():
            self.commit()
        elif self._dirty and self._conn.closed:
            raise OperationalError("the connection to the server was lost")

    def _autocommit_now(self):
        return self._pool._autocommit if not self._autocommit_changed else self._conn.autocommit

    @property
    def closed(self):
        return self._conn is None or self._conn.closed

    @property
    def server_address(self):
        return getattr(self._live(), "server_address", None)

    # ---- the Connection surface -------------------------------------------
    def cursor(self, *, row_factory=None):
        conn = self._live()
        cursor = _PooledCursor(self, self._call(lambda: conn.cursor(row_factory=row_factory or self.row_factory)))
        if self._cursors is None:
            self._cursors = []
        self._cursors.append(cursor._cursor)
        return cursor

    def execute(self, operation, parameters=None, *, row_factory=None):
        """Run one statement on a new cursor and return that cursor."""
        return self.cursor(row_factory=row_factory).execute(operation, parameters)

    def transaction(self, savepoint_name=None, force_rollback=False):
        """As Connection.transaction(); given back inside the block, the
        connection is closed rather than lent again."""
        self._dirty = True
        return self._call(self._live().transaction, savepoint_name, force_rollback)

    def commit(self):
        self._call(self._live().commit)
        self._dirty = False

    def rollback(self):
        self._call(self._live().rollback)
        self._dirty = False

    def close(self):
        """Give the connection back to its pool (harmless when given back already)."""
        if self._entry is not None:
            self._pool.putconn(self)

    @property
    def autocommit(self):
        return self._call(lambda: self._live().autocommit)

    @autocommit.setter
    def autocommit(self, on):
        conn = self._live()
        self._call(setattr, conn, "autocommit", on)
        self._autocommit_changed = True

    @property
    def native(self):
        self._dirty = True  # native calls may change data: roll back on return
        return self._call(lambda: self._live().native)

    @property
    def server_version(self):
        return self._call(lambda: self._live().server_version)

    def __getattr__(self, name):
        # Whatever else a Connection offers, while the connection is lent.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._live(), name)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if self._entry is None:
            return False
        try:
            if kind is None:
                self._finish()
        finally:
            self.close()
        return False

    # Exceptions as attributes, as on Connection.
    from .errors import (Warning, Error, InterfaceError, DatabaseError, DataError,  # noqa: E501,F811
                         OperationalError, IntegrityError, InternalError, ProgrammingError,
                         NotSupportedError)


class _PooledCursor:
    """A cursor of a pooled connection: usable while the connection is lent."""

    def __init__(self, owner, cursor):
        self._owner = owner
        self._cursor = cursor

    @property
    def connection(self):
        return self._owner

    def _run(self, name, *args):
        owner = self._owner
        return owner._call(getattr(self._cursor, name), *args)

    def execute(self, operation, parameters=None):
        self._owner._dirty = True
        self._run("execute", operation, parameters)
        return self

    def executemany(self, operation, seq_of_parameters):
        self._owner._dirty = True
        self._run("executemany", operation, seq_of_parameters)
        return self

    def callproc(self, procname, parameters=()):
        self._owner._dirty = True
        return self._run("callproc", procname, parameters)

    def fetchone(self):
        return self._run("fetchone")

    def fetchmany(self, size=None):
        return self._run("fetchmany", size)

    def fetchall(self):
        return self._run("fetchall")

    def nextset(self):
        return self._run("nextset")

    def scroll(self, value, mode="relative"):
        return self._run("scroll", value, mode)

    def close(self):
        self._cursor.close()

    @property
    def row_factory(self):
        return self._cursor.row_factory

    @row_factory.setter
    def row_factory(self, factory):
        self._cursor.row_factory = factory

    @property
    def arraysize(self):
        return self._cursor.arraysize

    @arraysize.setter
    def arraysize(self, value):
        self._cursor.arraysize = value

    def __getattr__(self, name):
        # description, rowcount, rownumber, closed, setinputsizes, ...
        self._owner._live()
        return getattr(self._cursor, name)

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close()
        return False
