"""The driver for asyncio: connections, cursors and a pool whose methods are
coroutines.

    import pantu.aio
    async with await pantu.aio.connect(host, port, "PANTU", "ledger", "...") as conn:
        cur = conn.cursor()
        await cur.execute("SELECT id, name FROM notes")
        async for row in cur:
            print(row)

Every connection has a worker thread of its own that runs its calls one after
the other; the event loop never waits on the network. A task cancelled while
it waits for a call gets CancelledError at once; the call itself still runs
to its end on the worker (a connection is never left half-read), so the
connection stays usable, and whatever the call changed belongs to the open
transaction, which the context managers and the pool roll back.
"""

import asyncio
import collections
import queue
import threading

from . import dbapi
from .errors import Error, InterfaceError, OperationalError
from .rows import make_all, tuple_row
from .transaction import Rollback, Transaction
from .failover import check_timeout
from .pool import (PoolClosed, PoolTimeout, TooManyRequests, Stats, check_settings,  # noqa: F401
                   lifetime_end, take_settings)

_ROWS_AHEAD = 100  # rows a query brings back with its execution, saving a trip to the worker


def _settle(future, ok, value):
    if future.cancelled():
        return
    if ok:
        future.set_result(value)
    else:
        future.set_exception(value)


class _Worker:
    """One thread running a connection's calls in the order they come."""

    def __init__(self):
        self._queue = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._run, daemon=True, name="pantu-aio-connection")
        self._thread.start()
        self.stopped = False

    def submit(self, function, *args):
        """A future of ``function(*args)`` run on the worker."""
        if self.stopped:
            raise InterfaceError("Connection is closed")
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self._queue.put((function, args, future, loop))
        return future

    def post(self, function, *args):
        """Run ``function(*args)`` in turn, with nobody waiting for it."""
        if not self.stopped:
            self._queue.put((function, args, None, None))

    def _run(self):
        while True:
            item = self._queue.get()
            if item is None:
                return
            function, args, future, loop = item
            try:
                value, ok = function(*args), True
            except BaseException as e:  # noqa: BLE001 - handed to the awaiting task
                value, ok = e, False
            if future is not None:  # None: posted, nobody waits for it
                try:
                    loop.call_soon_threadsafe(_settle, future, ok, value)
                except RuntimeError:
                    pass  # the loop is closed: nobody waits for this any more
            del item, function, args, future, value

    def stop(self, join=True):
        """End the thread once the calls queued so far are done."""
        if not self.stopped:
            self.stopped = True
            self._queue.put(None)
        if join and self._thread is not threading.current_thread():
            self._thread.join()


async def connect(host="127.0.0.1", port=dbapi.DEFAULT_PORT, namespace="PANTU", user="", password="", **kwargs):
    """Connect and log in on a worker thread of the new connection's own; the
    arguments are those of :func:`pantu.connect` (``hosts``, ``load_balance``,
    ``timeout``, ``autocommit``, ...). Returns an AsyncConnection."""
    # Rows are made on the loop's side, as they are handed out: the
    # connection the worker drives keeps tuples.
    row_factory = kwargs.pop("row_factory", None)
    worker = _Worker()
    try:
        conn = await worker.submit(lambda: dbapi.connect(host, port, namespace, user, password, **kwargs))
    except asyncio.CancelledError:
        worker.stop(join=False)  # ends once the connect it runs is over
        raise
    except BaseException:
        worker.stop()
        raise
    connection = AsyncConnection(conn, worker, bool(kwargs.get("autocommit", False)))
    if row_factory is not None:
        connection.row_factory = row_factory
    return connection


class AsyncConnection:
    """A connection whose calls are coroutines, run on its own worker thread."""

    from .errors import (Warning, Error, InterfaceError, DatabaseError, DataError,  # noqa: E501
                         OperationalError, IntegrityError, InternalError, ProgrammingError,
                         NotSupportedError)

    def __init__(self, conn, worker, autocommit):
        self._conn = conn
        self._worker = worker
        self._autocommit = autocommit
        self._autocommit_changed = False
        self._dirty = False
        self._pool = None       # the pool that lent this connection
        self._entry = None      # ... and its record there, None once given back
        self._cursors = None
        self.row_factory = tuple_row  # what the cursors made from now on make of a row

    def _lend(self, pool, entry):
        """A view of this connection for one borrower of ``pool``."""
        lent = AsyncConnection.__new__(AsyncConnection)
        lent.__dict__.update(self.__dict__)
        lent._pool, lent._entry, lent._cursors = pool, entry, None
        lent._dirty = lent._autocommit_changed = False
        return lent

    # ---- state ----------------------------------------------------------------
    def _live(self):
        if self._pool is not None and self._entry is None:
            raise InterfaceError("the connection was given back to its pool")
        if self._worker.stopped:
            raise InterfaceError("Connection is closed")
        return self._conn

    async def _call(self, function, *args):
        conn = self._live()
        try:
            return await self._worker.submit(function, *args)
        except InterfaceError:
            if conn.closed and not self._worker.stopped:
                raise OperationalError("the connection to the server was lost") from None
            raise

    @property
    def closed(self):
        return self._worker.stopped or self._conn.closed or (self._pool is not None and self._entry is None)

    @property
    def autocommit(self):
        return self._autocommit

    @autocommit.setter
    def autocommit(self, on):
        raise AttributeError("use 'await connection.set_autocommit(on)'")

    async def set_autocommit(self, on):
        await self._call(setattr, self._conn, "autocommit", bool(on))
        self._autocommit = bool(on)
        self._autocommit_changed = True

    @property
    def server_address(self):
        return getattr(self._conn, "server_address", None)

    @property
    def isolation_level(self):
        """The ``pantu.IsolationLevel`` the login asked for."""
        return self._conn.isolation_level

    def transaction(self, savepoint_name=None, force_rollback=False):
        """``async with conn.transaction():`` as Connection.transaction()."""
        self._live()
        return AsyncTransaction(self, savepoint_name, force_rollback)

    # ---- the PEP 249 surface, as coroutines -----------------------------------
    def cursor(self, *, row_factory=None):
        """A new AsyncCursor (made on the worker at its first use);
        ``row_factory`` (default: the connection's) says what its rows are."""
        self._live()
        return AsyncCursor(self, row_factory or self.row_factory)

    async def execute(self, operation, parameters=None, *, row_factory=None):
        """A new cursor that ran ``operation``."""
        cursor = self.cursor(row_factory=row_factory)
        await cursor.execute(operation, parameters)
        return cursor

    async def commit(self):
        await self._call(self._conn.commit)
        self._dirty = False

    async def rollback(self):
        await self._call(self._conn.rollback)
        self._dirty = False

    async def run_sync(self, function, *args):
        """``function(connection, *args)`` on the worker with the blocking
        Connection: for the native API and anything else not wrapped here."""
        self._dirty = True
        return await self._call(function, self._conn, *args)

    async def close(self):
        """Close (a pooled connection goes back to its pool); closing twice is harmless."""
        if self._pool is not None:
            if self._entry is not None:
                await self._pool.putconn(self)
            return
        if self._worker.stopped:
            return
        future = self._worker.submit(self._conn.close)
        self._worker.stop(join=False)
        try:
            await asyncio.shield(future)
        finally:
            if future.done():
                self._worker.stop()

    def _close_soon(self):
        """Close from anywhere without waiting (the worker does it after the queued calls)."""
        if not self._worker.stopped:
            self._worker.post(self._conn.close)
            self._worker.stop(join=False)

    async def __aenter__(self):
        return self

    async def __aexit__(self, kind, value, traceback):
        if self._pool is not None and self._entry is None:
            return False  # given back inside the block
        try:
            if not self._worker.stopped:
                if kind is None:
                    await self._finish()  # OperationalError when the link was lost
                elif self._pool is None and not self._conn.closed:
                    await self.rollback()
        finally:
            await self.close()
        return False

    async def _finish(self):
        """Commit what the block did (no trip when it ran no statement)."""
        if self._dirty and not self._autocommit:
            await self.commit()

    def __del__(self):
        pool, entry = self.__dict__.get("_pool"), self.__dict__.get("_entry")
        if pool is not None:
            if entry is not None:  # dropped while lent: the pool closes it and makes another
                pool._abandoned.append(entry)
            return
        worker = self.__dict__.get("_worker")
        if worker is not None and not worker.stopped:
            self._close_soon()


def _execute(conn, cursor, method, args, ahead):
    """On the worker: run a statement (on a new cursor when there is none yet)
    and bring back what the loop shows."""
    if cursor is None:
        cursor = conn.cursor(row_factory=tuple_row)
    try:
        getattr(cursor, method)(*args)
    except BaseException as e:
        e.pantu_cursor = cursor
        # What the failed statement left (an executemany's sets that worked),
        # unless the cursor cannot tell any more (its link is gone).
        try:
            e.pantu_state = _state(cursor) + (cursor.batch_results,)
        except Exception:
            pass
        raise
    rows = cursor.fetchmany(ahead) if ahead and cursor.description is not None else []
    return cursor, _state(cursor) + (cursor.batch_results,), rows


def _state(cursor):
    return cursor.description, cursor.rowcount, cursor.rownumber


class AsyncCursor:
    """A cursor whose statements and fetches are coroutines; ``async for``
    walks its rows."""

    def __init__(self, connection, row_factory=tuple_row):
        self._connection = connection
        self._row_factory = row_factory
        self._make_row = None   # what row_factory made ...
        self._made_for = None   # ... for this description
        self._cursor = None
        self._rows = collections.deque()  # fetched ahead, not handed out yet
        self._description = None
        self._rowcount = -1
        self._rownumber = None
        self._batch_results = None
        self._closed = False
        # Set while the last statement did not complete (cancelled or
        # failed): the rows the worker may still hold belong to a statement
        # the caller gave up on, so nothing is fetched until the next one.
        self._no_result = False
        self.arraysize = 1

    @property
    def connection(self):
        return self._connection

    @property
    def description(self):
        return self._description

    @property
    def row_factory(self):
        """What a fetched row is made into (``pantu.rows``), called with this cursor."""
        return self._row_factory

    @row_factory.setter
    def row_factory(self, factory):
        self._row_factory = factory
        self._make_row = None

    # Rows travel from the worker as tuples and are made here, as they are
    # handed out: a factory set between fetches applies to the next.
    def _maker(self):
        if self._make_row is None or self._made_for is not self._description:
            self._made_for = self._description
            self._make_row = self._row_factory(self)
        return self._make_row

    def _made(self, row):
        if row is None or self._row_factory is tuple_row:
            return row
        return self._maker()(row)

    def _made_all(self, rows):
        if not rows or self._row_factory is tuple_row:
            return rows
        return make_all(self._maker(), rows)

    @property
    def rowcount(self):
        return self._rowcount

    @property
    def batch_results(self):
        """What the last executemany answered per set (see Cursor.batch_results)."""
        return self._batch_results

    @property
    def rownumber(self):
        if self._rownumber is None:
            return None
        return self._rownumber - len(self._rows)

    @property
    def closed(self):
        return self._closed or self._connection.closed

    def _check(self):
        if self._closed:
            raise InterfaceError("Cursor is closed")

    def _check_result(self):
        self._check()
        if self._no_result:
            raise dbapi.ProgrammingError("no result to fetch: the cursor's last statement was cancelled or "
                                         "failed; execute another")

    def _forget_result(self):
        """Until the statement about to run completes, the cursor shows no
        result, so a cancelled one leaves none behind."""
        self._rows.clear()
        self._description, self._rowcount, self._rownumber = None, -1, None
        self._batch_results = None
        self._no_result = True

    async def _handle(self):
        self._check()
        if self._cursor is None:
            base = self._connection._conn
            self._adopt(await self._connection._call(lambda: base.cursor(row_factory=tuple_row)))
        return self._cursor

    def _adopt(self, cursor):
        if self._cursor is None:
            self._cursor = cursor
            connection = self._connection
            if connection._cursors is None:
                connection._cursors = []
            connection._cursors.append(cursor)

    async def _run(self, method, *args, ahead=0):
        # The cursor is made in the same trip to the worker as the statement.
        self._check()
        connection = self._connection
        connection._dirty = True
        self._forget_result()
        try:
            cursor, state, rows = await connection._call(_execute, connection._conn, self._cursor,
                                                         method, args, ahead)
        except Error as e:
            made = getattr(e, "pantu_cursor", None)
            if made is not None:
                del e.pantu_cursor
                self._adopt(made)
            state = getattr(e, "pantu_state", None)
            if state is not None:
                del e.pantu_state
                self._description, self._rowcount, self._rownumber, self._batch_results = state
            raise
        self._adopt(cursor)
        self._description, self._rowcount, self._rownumber, self._batch_results = state
        self._rows.extend(rows)
        self._no_result = False

    async def execute(self, operation, parameters=None):
        await self._run("execute", operation, parameters, ahead=_ROWS_AHEAD)
        return self

    async def executemany(self, operation, seq_of_parameters):
        """As Cursor.executemany: a batch with failed sets raises after it,
        the sets that worked kept in the transaction."""
        await self._run("executemany", operation, list(seq_of_parameters))
        return self

    async def callproc(self, procname, parameters=()):
        cursor = await self._handle()
        self._connection._dirty = True
        self._forget_result()
        result = await self._connection._call(cursor.callproc, procname, parameters)
        self._description, self._rowcount, self._rownumber = _state(cursor)
        self._no_result = False
        return result

    async def nextset(self):
        self._check_result()
        cursor = await self._handle()
        self._rows.clear()
        more = await self._connection._call(cursor.nextset)
        self._description, self._rowcount, self._rownumber = _state(cursor)
        return more

    async def _fetch(self, method, *args):
        cursor = await self._handle()
        rows = await self._connection._call(getattr(cursor, method), *args)
        self._rownumber = cursor.rownumber
        return rows

    async def fetchone(self):
        self._connection._live()
        self._check_result()
        if self._rows:
            return self._made(self._rows.popleft())
        return self._made(await self._fetch("fetchone"))

    async def fetchmany(self, size=None):
        self._connection._live()
        self._check_result()
        size = self.arraysize if size is None else size
        if not isinstance(size, int) or size < 0:
            raise dbapi.ProgrammingError("fetchmany size must be an int of 0 or more")
        rows = [self._rows.popleft() for _ in range(min(size, len(self._rows)))]
        if len(rows) < size:
            rows += await self._fetch("fetchmany", size - len(rows))
        return self._made_all(rows)

    async def fetchall(self):
        self._connection._live()
        self._check_result()
        rows = list(self._rows)
        self._rows.clear()
        return self._made_all(rows + await self._fetch("fetchall"))

    async def scroll(self, value, mode="relative"):
        self._check_result()
        cursor = await self._handle()
        if mode == "relative" and isinstance(value, int) and self.rownumber is not None:
            value, mode = self.rownumber + value, "absolute"
        self._rows.clear()
        await self._connection._call(cursor.scroll, value, mode)
        self._rownumber = cursor.rownumber

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    async def close(self):
        if self._closed:
            return
        self._closed = True
        self._rows.clear()
        if self._cursor is not None and not self._connection._worker.stopped:
            await self._connection._worker.submit(self._cursor.close)

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self._rows:
            self._connection._live()
            self._check_result()
            if self._cursor is None or self._description is None:
                raise StopAsyncIteration
            rows = await self._fetch("fetchmany", max(self.arraysize, _ROWS_AHEAD))
            if not rows:
                raise StopAsyncIteration
            self._rows.extend(rows)
        return self._made(self._rows.popleft())

    async def __aenter__(self):
        return self

    async def __aexit__(self, kind, value, traceback):
        await self.close()
        return False


class AsyncTransaction:
    """A block of ``AsyncConnection.transaction()``: ``async with`` commits
    at its end, rolls back on an exception, nests as savepoints (see
    :class:`pantu.transaction.Transaction`); its statements run on the
    connection's worker."""

    def __init__(self, connection, savepoint_name=None, force_rollback=False):
        self._connection = connection
        self._tx = Transaction(connection._conn, savepoint_name, force_rollback)

    @property
    def connection(self):
        return self._connection

    @property
    def savepoint_name(self):
        return self._tx.savepoint_name

    @property
    def force_rollback(self):
        return self._tx.force_rollback

    def __repr__(self):
        return repr(self._tx).replace("pantu.Transaction", "pantu.aio.AsyncTransaction")

    async def __aenter__(self):
        connection = self._connection
        connection._dirty = True  # a pool closes a connection given back inside the block
        try:
            await connection._call(self._tx.__enter__)
        except asyncio.CancelledError as e:
            # The block is entered on the worker all the same: leave it there.
            connection._worker.post(self._tx.__exit__, type(e), e, None)
            raise
        return self

    async def __aexit__(self, kind, value, traceback):
        handled = await self._connection._call(self._tx.__exit__, kind, value, traceback)
        if isinstance(value, Rollback) and value.transaction is self:
            return True
        return handled


class _Entry:
    __slots__ = ("conn", "created", "last_used", "retire_at")

    def __init__(self, conn, max_lifetime, now):
        self.conn = conn
        self.created = self.last_used = now
        self.retire_at = lifetime_end(now, max_lifetime)


class AsyncConnectionPool:
    """A pool of AsyncConnections for one event loop; the settings are those of
    :class:`pantu.pool.ConnectionPool`. ``await pool.open()`` or ``async with``
    starts it (the first getconn() does too)."""

    def __init__(self, *, min_size=4, max_size=None, timeout=30.0, max_idle=600.0,
                 max_lifetime=3600.0, check_interval=1.0, max_waiting=0,
                 reconnect_delay=0.1, configure=None, name=None, **connect_kwargs):
        take_settings(self, configure, name, connect_kwargs, min_size=min_size, max_size=max_size,
                      timeout=timeout, max_idle=max_idle, max_lifetime=max_lifetime,
                      check_interval=check_interval, max_waiting=max_waiting,
                      reconnect_delay=reconnect_delay)
        self._idle = collections.deque()
        self._out = set()
        self._waiters = collections.deque()
        self._abandoned = collections.deque()  # lent, then dropped without putconn()
        self._size = 0
        self._opened = 0
        self._stats = Stats()
        self._last_error = None
        self._task = None
        self._wake = None
        self._changed = None
        self._closed = False
        self._opened_once = False

    # ---- life ---------------------------------------------------------------
    async def open(self):
        if self._closed:
            raise PoolClosed("the pool is closed")
        if self._opened_once:
            return
        self._opened_once = True
        self._wake = asyncio.Event()
        self._changed = asyncio.Event()
        self._task = asyncio.get_running_loop().create_task(self._run())

    @property
    def closed(self):
        return self._closed

    async def wait(self, timeout=30.0):
        """Until min_size connections are open; PoolTimeout past ``timeout``."""
        await self.open()
        loop = asyncio.get_running_loop()
        deadline = loop.time() + check_timeout(timeout)
        while self._opened < self.min_size:
            if self._closed:
                raise PoolClosed("the pool is closed")
            left = deadline - loop.time()
            if left <= 0:
                raise PoolTimeout("%d of %d connections open after %g s%s"
                                  % (self._opened, self.min_size, timeout, self._cause()))
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def close(self, timeout=5.0):
        """As ConnectionPool.close(): waiting tasks get PoolClosed, idle
        connections close now, lent ones as they come back or after ``timeout``."""
        timeout = check_timeout(timeout)
        if self._closed:
            return
        self._closed = True
        while self._waiters:
            waiter = self._waiters.popleft()
            if not waiter.done():
                waiter.set_exception(PoolClosed("the pool was closed"))
        idle, self._idle = list(self._idle), collections.deque()
        self._size -= len(idle)
        self._opened -= len(idle)
        if self._task is not None:
            self._wake.set()
            await self._task
        await asyncio.gather(*(entry.conn.close() for entry in idle), return_exceptions=True)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while self._out and loop.time() < deadline:
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), deadline - loop.time())
            except asyncio.TimeoutError:
                break
        late = [entry.conn for entry in self._out]
        await asyncio.gather(*(conn.close() for conn in late), return_exceptions=True)

    async def __aenter__(self):
        await self.open()
        return self

    async def __aexit__(self, kind, value, traceback):
        await self.close()
        return False

    def _cause(self):
        return "; the last connect failed: %s" % self._last_error if self._last_error else ""

    # ---- taking and giving back --------------------------------------------
    def connection(self, timeout=None):
        """``async with pool.connection() as conn``: committed at the end of the
        block (rolled back on an exception), then given back."""
        return _AsyncLease(self, timeout)

    async def getconn(self, timeout=None):
        if not self._opened_once:
            await self.open()
        timeout = self.timeout if timeout is None else check_timeout(timeout)
        loop = asyncio.get_running_loop()
        deadline = None
        self._stats.requests_num += 1
        while True:
            if self._closed:
                raise PoolClosed("the pool is closed")
            if self._idle:
                entry = self._idle.pop()
                self._out.add(entry)
            else:
                if deadline is None:
                    deadline = loop.time() + timeout
                entry = await self._await(loop, deadline, timeout)
            try:
                usable = await self._usable(entry, loop)
            except asyncio.CancelledError:
                # The check goes on on the worker, ahead of the next borrower's calls.
                self._out.discard(entry)
                self._return(entry)
                raise
            if usable:
                return entry.conn._lend(self, entry)
            await self._discard(entry, lost=loop.time() < entry.retire_at)

    async def _await(self, loop, deadline, timeout):
        if self.max_waiting and len(self._waiters) >= self.max_waiting:
            self._stats.requests_errors += 1
            raise TooManyRequests("%d tasks wait already" % len(self._waiters))
        waiter = loop.create_future()
        self._waiters.append(waiter)
        self._stats.requests_queued += 1
        if self._size < self.max_size:
            self._wake.set()
        timer = loop.call_later(max(0.0, deadline - loop.time()), self._expire, waiter, timeout)
        start = loop.time()
        try:
            return await waiter
        except asyncio.CancelledError:
            # Handed a connection in the same turn as the cancellation: give it back.
            if waiter.done() and not waiter.cancelled() and waiter.exception() is None:
                self._out.discard(waiter.result())
                self._return(waiter.result())
            raise
        finally:
            timer.cancel()
            self._stats.requests_wait_ms += (loop.time() - start) * 1000
            if not waiter.done() or waiter.cancelled():
                try:
                    self._waiters.remove(waiter)
                except ValueError:
                    pass

    def _expire(self, waiter, timeout):
        if not waiter.done():
            self._stats.requests_errors += 1
            waiter.set_exception(PoolTimeout("no connection within %g s%s" % (timeout, self._cause())))
            self._waiters.remove(waiter)

    async def _usable(self, entry, loop):
        now = loop.time()
        if now >= entry.retire_at:
            return False
        if self.check_interval is None or now - entry.last_used < self.check_interval:
            return True
        try:
            await entry.conn._call(_ping, entry.conn._conn)
            return True
        except Error:
            return False

    async def putconn(self, conn):
        """Give a connection back (rolled back when it holds a transaction)."""
        if not isinstance(conn, AsyncConnection) or conn._pool is not self:
            raise InterfaceError("the connection does not come from this pool")
        entry = conn._entry
        if entry is None:
            raise InterfaceError("the connection was given back to its pool already")
        conn._entry = None
        base = entry.conn
        roll_back = conn._dirty and (conn._autocommit_changed or not self._autocommit)
        healthy = True
        try:
            if base._worker.stopped:
                healthy = False
            elif roll_back or conn._autocommit_changed or base._conn._transactions:
                healthy = await base._worker.submit(
                    _reset, base._conn, conn._cursors, roll_back,
                    self._autocommit if conn._autocommit_changed else None)
            else:
                # Nothing to wait for: the worker closes the cursors before its next call.
                if conn._cursors:
                    base._worker.post(_reset, None, conn._cursors, False, None)
                healthy = not base._conn.closed
        except Error:
            healthy = False
        finally:
            if not healthy:
                self._stats.returns_bad += 1
            self._out.discard(entry)
            if healthy:
                self._return(entry)
            else:
                await self._discard(entry, lost=True, counted_out=False)

    def _return(self, entry):
        loop = asyncio.get_running_loop()
        now = loop.time()
        if self._closed or now >= entry.retire_at:
            self._size -= 1
            self._opened -= 1
            self._changed.set()
            self._wake.set()
            entry.conn._close_soon()
            return
        entry.last_used = now
        while self._waiters:
            waiter = self._waiters.popleft()
            if not waiter.done():
                self._out.add(entry)
                waiter.set_result(entry)
                return
        self._idle.append(entry)

    async def _discard(self, entry, lost, counted_out=True):
        if counted_out:
            self._out.discard(entry)
        self._size -= 1
        self._opened -= 1
        if lost:
            self._stats.connections_lost += 1
        self._changed.set()
        self._wake.set()
        entry.conn._close_soon()

    # ---- statistics -----------------------------------------------------------
    def get_stats(self):
        """As ConnectionPool.get_stats()."""
        return self._snapshot(False)

    def pop_stats(self):
        return self._snapshot(True)

    def _snapshot(self, reset):
        values = {"pool_min": self.min_size, "pool_max": self.max_size,
                  "pool_size": self._size, "pool_available": len(self._idle),
                  "requests_waiting": sum(1 for w in self._waiters if not w.done())}
        values.update(self._stats.snapshot(reset))
        return values

    # ---- the background task ---------------------------------------------------
    async def _run(self):
        loop = asyncio.get_running_loop()
        limits = [v for v in (self.max_idle, self.max_lifetime) if v is not None]
        period = min(5.0, max(0.05, min(limits) / 4)) if limits else 5.0
        next_sweep = loop.time() + period
        retry_at, delay = 0.0, 0.0
        while not self._closed:
            now = loop.time()
            while self._abandoned:
                entry = self._abandoned.popleft()
                if entry in self._out:
                    await self._discard(entry, lost=False)
            if now >= next_sweep:
                self._sweep(now)
                next_sweep = now + period
            short = self._size < self.min_size or (
                any(not w.done() for w in self._waiters) and self._size < self.max_size)
            if short and now >= retry_at:
                if await self._open_one():
                    delay = 0.0
                else:
                    delay = min(30.0, delay * 2 if delay else self.reconnect_delay)
                    retry_at = loop.time() + delay
                continue
            until = min(next_sweep, retry_at) if short else next_sweep
            self._wake.clear()
            try:
                await asyncio.wait_for(self._wake.wait(), max(0.001, until - now))
            except asyncio.TimeoutError:
                pass

    def _sweep(self, now):
        keep = collections.deque()
        spare = self._size - self.min_size
        for entry in self._idle:
            idle_too_long = (self.max_idle is not None and now - entry.last_used >= self.max_idle
                             and spare > 0)
            if now >= entry.retire_at or idle_too_long:
                spare -= 1
                self._size -= 1
                self._opened -= 1
                entry.conn._close_soon()
            else:
                keep.append(entry)
        if len(keep) != len(self._idle):
            self._idle = keep
            self._changed.set()

    async def _open_one(self):
        self._size += 1
        try:
            conn = await connect(**self._connect_kwargs)
        except Exception as e:  # noqa: BLE001 - counted, retried after a pause
            self._size -= 1
            self._stats.connections_errors += 1
            self._last_error = e
            return False
        try:
            if self._configure is not None:
                await self._configure(conn)
                if not self._autocommit:
                    await conn.rollback()
        except Exception as e:  # noqa: BLE001
            self._size -= 1
            self._stats.connections_errors += 1
            self._last_error = e
            await conn.close()
            return False
        self._stats.connections_num += 1
        self._last_error = None
        if self._closed:
            self._size -= 1
            await conn.close()
            return True
        self._opened += 1
        self._changed.set()
        self._return(_Entry(conn, self.max_lifetime, asyncio.get_running_loop().time()))
        return True


def _ping(conn):
    cursor = conn.cursor()
    try:
        cursor.execute("SELECT 1")
        cursor.fetchall()
    finally:
        cursor.close()


def _reset(conn, cursors, roll_back, autocommit):
    """On the worker, as a connection goes back: close the borrower's cursors,
    restore auto-commit, roll back; False when the connection is broken."""
    for cursor in cursors or ():
        try:
            cursor.close()
        except Error:
            pass
    if conn is None or conn.closed or conn._transactions:
        # Given back inside a transaction block: the block would later end
        # the next borrower's transaction.
        return False
    # Roll back before auto-commit is turned back on, which would commit.
    if roll_back:
        conn.rollback()
    if autocommit is not None:
        conn.autocommit = autocommit
    return True


class _AsyncLease:
    __slots__ = ("pool", "timeout", "conn")

    def __init__(self, pool, timeout):
        self.pool = pool
        self.timeout = timeout
        self.conn = None

    async def __aenter__(self):
        self.conn = await self.pool.getconn(self.timeout)
        return self.conn

    async def __aexit__(self, kind, value, traceback):
        conn, self.conn = self.conn, None
        if conn._entry is None:
            return False
        try:
            if kind is None:
                await conn._finish()
        finally:
            await self.pool.putconn(conn)
        return False
