"""Transaction blocks and isolation levels.

    with conn.transaction():
        cur.execute("INSERT ...")           # committed at the end of the block
        with conn.transaction():            # a savepoint
            cur.execute("DELETE ...")       # undone alone on an exception here

The outermost block of a connection with nothing pending commits at its end
and rolls back on an exception; with auto-commit on it opens a transaction
first. When statements of the connection's transaction are pending already,
the outermost block is a savepoint too, and their transaction stays open for
``commit()``. Raising ``Rollback`` undoes a block and leaves it quietly.
"""

import enum
import re

from .errors import ProgrammingError

__all__ = ["IsolationLevel", "Rollback", "Transaction", "check_isolation"]


class IsolationLevel(enum.IntEnum):
    """The isolation levels a login may ask for; DEFAULT leaves the choice
    to the server."""

    DEFAULT = 0
    READ_UNCOMMITTED = 1
    READ_COMMITTED = 2
    REPEATABLE_READ = 4
    SERIALIZABLE = 8


def check_isolation(level):
    """The IsolationLevel of ``level`` (None is DEFAULT); ProgrammingError
    for anything else."""
    if level is None:
        return IsolationLevel.DEFAULT
    if isinstance(level, int) and not isinstance(level, bool):
        try:
            return IsolationLevel(level)
        except ValueError:
            pass
    raise ProgrammingError("isolation must be one of %s (or None for the server's default), not %r"
                           % (", ".join("IsolationLevel.%s (%d)" % (m.name, m.value) for m in IsolationLevel),
                              level))


class Rollback(Exception):
    """Raised in a transaction block: undoes the block (or the block of the
    transaction given, and every block inside it) and ends it quietly."""

    def __init__(self, transaction=None):
        super().__init__(transaction)
        self.transaction = transaction

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.transaction)


_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,127}\Z")


def check_savepoint_name(name):
    """The name, when it is a plain identifier (it is written into the
    statement text)."""
    if name is None:
        return None
    if not isinstance(name, str) or not _NAME.match(name):
        raise ProgrammingError("a savepoint name is a letter followed by letters, digits and '_' "
                               "(at most 128), not %r" % (name,))
    return name


class Transaction:
    """A block of ``conn.transaction()``; its methods run statements of the
    connection, so it is used by the thread that uses the connection."""

    def __init__(self, connection, savepoint_name=None, force_rollback=False):
        self._conn = connection
        self._name = check_savepoint_name(savepoint_name)
        self.force_rollback = bool(force_rollback)
        self._outer = False      # whether the block ends the connection's transaction
        self._entered = False
        self._done = False

    @property
    def connection(self):
        return self._conn

    @property
    def savepoint_name(self):
        """The block's savepoint, None for an outermost block that ends the transaction."""
        return self._name

    def __repr__(self):
        state = "active" if self._entered and not self._done else ("done" if self._done else "new")
        return "<pantu.Transaction %s %s>" % (self._name or "(outermost)", state)

    # ---- entering -------------------------------------------------------------
    def __enter__(self):
        if self._entered:
            raise ProgrammingError("a transaction block cannot be entered twice")
        conn = self._conn
        stack = conn._transactions
        outer = not stack and not (conn._work_pending and not conn.autocommit)
        name = self._name
        if name is None and not outer:
            name = "pantu_savepoint_%d" % (len(stack) + 1)
        started = False
        try:
            if outer and conn.autocommit:
                self._run("START TRANSACTION")
                started = True
            if name is not None:
                self._run("SAVEPOINT %s" % name)
        except BaseException:
            if started:
                conn._end_transaction(commit=False)
            raise
        self._outer, self._name, self._entered = outer, name, True
        stack.append(self)
        return self

    def _run(self, text):
        cursor = self._conn._open().cursor()
        try:
            cursor.execute(text)
        finally:
            cursor.close()

    # ---- leaving --------------------------------------------------------------
    def __exit__(self, kind, value, traceback):
        if not self._entered or self._done:
            return False
        stack = self._conn._transactions
        if self in stack:
            # Blocks left without their exit (a cancelled task's) end with this one.
            del stack[stack.index(self):]
        self._done = True
        if kind is None and not self.force_rollback:
            self._commit()
            return False
        try:
            self._rollback()
        except Exception:  # noqa: BLE001
            if kind is None:
                raise
            # The block's own error says what went wrong; a connection that
            # cannot roll back is broken and says so at its next use.
            return False
        if isinstance(value, Rollback):
            # Ours (or one naming no block): handled here. One naming an
            # outer block goes on, undoing every block on its way.
            return value.transaction is None or value.transaction is self
        return False

    def _commit(self):
        conn = self._conn
        if self._outer:
            if self._name is not None:
                self._run("RELEASE SAVEPOINT %s" % self._name)
            conn._end_transaction(commit=True)
        else:
            self._run("RELEASE SAVEPOINT %s" % self._name)

    def _rollback(self):
        if self._outer:
            self._conn._end_transaction(commit=False)
        else:
            self._run("ROLLBACK TO SAVEPOINT %s" % self._name)
            self._run("RELEASE SAVEPOINT %s" % self._name)
