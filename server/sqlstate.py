"""What a session holds for the SQL messages: prepared statements and
procedures, open result sets, streams of long column values, and the byte
budget of streams all sessions share."""

import collections
import sqlite3
import threading

from . import sql
from .sql import SqlError

# Nothing closes a statement on this protocol, so each session keeps a
# bounded number; the oldest go first (a later use of one gets 404 and the
# client runs it again directly).
MAX_PREPARED = 5000
MAX_OPEN_RESULTS = 500
# Streams of long column values a session holds for the client to read:
# the newest first, within a count and a byte budget (an older one then
# reads as an error, never as a missing value). All sessions together hold
# at most the server's --stream-memory (StreamBudget), so many sessions
# re-reading large values cannot multiply the per-session budget.
MAX_STREAMS = 10000
MAX_STREAM_BYTES = 256 << 20


class Column:
    __slots__ = ("name", "code", "precision", "scale", "nullable", "table",
                 "schema", "flags", "sqlite_name", "markers", "from_values")


class Prepared:
    """A statement the session holds: its texts, parameters and columns."""

    __slots__ = ("text", "sqlite_text", "kinds", "formats", "query", "columns",
                 "definition", "named_values", "rows_seen")

    @property
    def param_count(self):
        return len(self.kinds)


class ResultSet:
    """Rows of a running query, handed out a batch at a time.

    One row is read ahead, so a batch says whether it is the last one.
    """

    def __init__(self, cursor, columns):
        self.cursor = cursor
        self.columns = columns
        self.ahead = []
        self.exhausted = False  # SQLite has given its last row
        self.done = False       # ... and every row has been taken

    def take(self, n):
        if not self.exhausted and len(self.ahead) <= n:
            self.ahead += self.cursor.fetchmany(n + 1 - len(self.ahead))
            if len(self.ahead) <= n:
                self.exhausted = True
                self.close()
        rows, self.ahead = self.ahead[:n], self.ahead[n:]
        self.done = self.exhausted and not self.ahead
        return rows

    def give_back(self, rows):
        """Rows taken but not sent: they come first next time."""
        self.ahead = list(rows) + self.ahead
        self.done = False

    def close(self):
        try:
            self.cursor.close()
        except sqlite3.Error:
            pass


class StreamBudget:
    """The bytes of streams all sessions of a server hold together."""

    def __init__(self, limit):
        self.limit = limit
        self.used = 0
        self._lock = threading.Lock()

    def take(self, n):
        with self._lock:
            if self.used + n > self.limit:
                return False
            self.used += n
            return True

    def give(self, n):
        with self._lock:
            self.used -= n


class SqlState:
    """One session's statements and open result sets."""

    def __init__(self, config, budget=None):
        self.budget = budget if budget is not None else StreamBudget(MAX_STREAM_BYTES)
        self.prepared = collections.OrderedDict()
        self.results = collections.OrderedDict()
        self.fetch_size = config.fetch_size
        # Fast select as offered (server option or login namespace), and as
        # granted to the session's client, which must have asked for it.
        self.fast_select_offered = config.fast_select
        self.fast_select = False
        self.keep_statements = not config.forget_prepared
        self.cache_flag = config.prepared_cache
        self.streams = collections.OrderedDict()
        # Prepared procedures by statement id, and the result sets a run of
        # one with several has still to hand out.
        self.procedures = collections.OrderedDict()
        self.pending_results = {}
        # Result sets handed out as output values, by handle ("FR").
        self.result_objects = collections.OrderedDict()
        self.next_result_object = 0
        self.stream_skew = 0  # a fault: contents longer or shorter
        self.stream_bytes = 0
        self.next_stream = 0

    def add_stream(self, content, size):
        """Holds a long value's bytes and its announced size; its id. The
        session's oldest streams make room first; when the other sessions
        hold the server's whole budget the value is refused."""
        n = len(content)
        while self.streams and (len(self.streams) >= MAX_STREAMS or
                                self.stream_bytes + n > MAX_STREAM_BYTES):
            self._drop_oldest_stream()
        while not self.budget.take(n):
            if not self.streams:
                raise SqlError(sql.SQLCODE_GENERAL, "A long value of %d bytes cannot be "
                               "held: the server's sessions hold %d of its %d bytes of "
                               "streams (--stream-memory)" % (n, self.budget.used,
                                                              self.budget.limit))
            self._drop_oldest_stream()
        self.next_stream += 1
        self.streams[self.next_stream] = (content, size)
        self.stream_bytes += n
        return self.next_stream

    def _drop_oldest_stream(self):
        old, _ = self.streams.popitem(last=False)[1]
        self.stream_bytes -= len(old)
        self.budget.give(len(old))

    def stream(self, sid):
        held = self.streams.get(sid)
        if held is None:
            raise SqlError(sql.SQLCODE_GENERAL, "Stream %d is not held: a "
                           "session keeps its last %d streams or %d bytes"
                           % (sid, MAX_STREAMS, MAX_STREAM_BYTES))
        return held

    def keep(self, sid, prepared):
        self.prepared.pop(sid, None)
        if not self.keep_statements:
            return
        self.prepared[sid] = prepared
        while len(self.prepared) > MAX_PREPARED:
            self.prepared.popitem(last=False)

    def keep_procedure(self, sid, proc, always=False):
        """Holds a prepared procedure under the id; with `always` even when
        the session keeps no statements (a "DS" of a procedure with several
        result sets, which the client's "MS" runs next)."""
        self.procedures.pop(sid, None)
        if not (self.keep_statements or always):
            return
        self.procedures[sid] = proc
        while len(self.procedures) > MAX_PREPARED:
            self.procedures.popitem(last=False)

    def forget(self):
        """Drop every prepared statement and procedure (open result sets go
        on)."""
        self.prepared.clear()
        self.procedures.clear()

    def open_result(self, sid, rs):
        old = self.results.pop(sid, None)
        if old is not None:
            old.close()
        self.results[sid] = rs
        while len(self.results) > MAX_OPEN_RESULTS:
            self.results.popitem(last=False)[1].close()

    def close_result(self, sid):
        rs = self.results.pop(sid, None)
        if rs is not None:
            rs.close()

    def close(self):
        for rs in self.results.values():
            rs.close()
        self.results.clear()
        self.prepared.clear()
        self.streams.clear()
        self.budget.give(self.stream_bytes)
        self.stream_bytes = 0


def state_of(session):
    if session.sql is None:
        session.sql = SqlState(session.config, getattr(session.server, "stream_budget", None))
    return session.sql
