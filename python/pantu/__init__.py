"""pantu: a DB-API 2.0 driver over libpantucore, with the native API and
the gateway host.

    import pantu
    with pantu.connect("127.0.0.1", port, "PANTU", "demo", "demo") as db:
        cur = db.cursor()
        cur.execute("SELECT ?, ?", (6, "six"))
        cur.fetchall()   # [(6, 'six')]

Parameters: ``?`` markers with a list or tuple (``paramstyle`` qmark), or
``:name`` markers with a dict (named).
"""

from . import _pantu
from .errors import (Warning, Error, InterfaceError, DatabaseError, DataError,  # noqa: F401
                     OperationalError, IntegrityError, InternalError, ProgrammingError,
                     NotSupportedError, classify, CLASSES)
from .types import (Date, Time, Timestamp, DateFromTicks, TimeFromTicks,  # noqa: F401
                    TimestampFromTicks, Binary, STRING, BINARY, NUMBER, DATETIME, ROWID)
from .dbapi import connect, Connection, Cursor, Column, DEFAULT_PORT  # noqa: F401
from . import rows  # noqa: F401
from .transaction import IsolationLevel, Rollback, Transaction  # noqa: F401
from .native import Native, Global, ServerObject, ServerClass, MetaType, Ref  # noqa: F401
from . import host as _host
from .host import allow_server_calls, disallow_server_calls, ServerCallRefused  # noqa: F401

apilevel = "2.0"
# Threads may share the module and connections; a cursor is driven by one
# thread at a time (others wait for it).
threadsafety = 2
paramstyle = "qmark"  # and "named": pass a dict for :name markers

__version__ = "%d.%d.%d" % _pantu.library_version()



def set_release_threshold(count):
    """How many released server objects a connection collects before it
    tells the server unasked (process-wide; the library's default is 100)."""
    _pantu.set_core_option(1, int(count))


def set_prepared_cache_size(count):
    """How many server-prepared statements each connection keeps, least
    recently used dropped first (process-wide; default 1000, 0 keeps none)."""
    _pantu.set_core_option(3, int(count))


_pantu._set_error_classifier(classify, CLASSES)
_pantu._set_host_hooks(_host.make_proxy, _host.dispatch)
