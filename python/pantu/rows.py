"""Row factories: what a fetched row becomes.

A row factory is called with the cursor once its result set is known (its
``description`` is set) and returns a callable that makes one row from the
sequence of the row's values:

    cur = conn.cursor(row_factory=pantu.rows.dict_row)
    cur.execute("SELECT id, name FROM sailors")
    cur.fetchone()        # {'id': 1, 'name': 'Ines'}

Give one to ``connect(row_factory=...)``, ``conn.row_factory``,
``conn.cursor(row_factory=...)`` or ``cursor.row_factory``. ``tuple_row`` is
the default, and the fastest: the rows come as the driver reads them.
"""

import collections
import functools
import gc
import itertools
import keyword
import re

from .errors import ProgrammingError

__all__ = ["tuple_row", "dict_row", "namedtuple_row", "class_row", "args_row", "kwargs_row",
           "scalar_row"]


def _names(cursor):
    """The column names of the cursor's result set, or None without one."""
    description = cursor.description
    if description is None:
        return None
    return [column[0] for column in description]


def make_all(make, rows):
    """Every row of ``rows`` (a list of tuples) made by ``make``."""
    many = getattr(make, "many", None)
    if len(rows) < 1000 or not gc.isenabled():
        return many(rows) if many is not None else list(map(make, rows))
    # The collector would walk the growing result again and again while
    # many rows are made (as when the tuples were read).
    gc.disable()
    try:
        return many(rows) if many is not None else list(map(make, rows))
    finally:
        gc.enable()


def _no_result(values):
    raise ProgrammingError("the cursor has no result set to make rows of")


def tuple_row(cursor):
    """Rows as tuples (the default)."""
    return tuple


def dict_row(cursor):
    """Rows as dicts of column name to value (a later column of the same
    name wins)."""
    names = _names(cursor)
    if names is None:
        return _no_result

    def make(values):
        return dict(zip(names, values))
    make.many = lambda rows: list(map(dict, map(zip, itertools.repeat(names), rows)))
    return make


def namedtuple_row(cursor):
    """Rows as named tuples whose fields are the column names (made into
    identifiers: ``COUNT(*)`` becomes ``COUNT___``, ``from`` ``from_``, a
    name taken already ``_N`` after its position)."""
    names = _names(cursor)
    if names is None:
        return _no_result
    row_type = _row_type(tuple(names))

    def make(values):
        return tuple.__new__(row_type, values)
    make.many = lambda rows: list(map(tuple.__new__, itertools.repeat(row_type), rows))
    return make


_NOT_WORD = re.compile(r"\W", re.ASCII)


def _field(name):
    field = _NOT_WORD.sub("_", name)
    if not field or field[0].isdigit():
        field = "f" + field
    if keyword.iskeyword(field):
        field += "_"
    return field


@functools.lru_cache(512)
def _row_type(names):
    # namedtuple() itself names a field it would refuse (a repeated one, one
    # that starts with "_") by its position: "_3".
    return collections.namedtuple("Row", [_field(name) for name in names], rename=True)


def class_row(cls):
    """A factory of rows made by ``cls(**{column name: value})`` (a
    dataclass, a class with those keyword arguments)."""

    factory = kwargs_row(cls)
    factory.__name__ = "class_row(%s)" % getattr(cls, "__name__", repr(cls))
    return factory


def args_row(func):
    """A factory of rows made by ``func(*values)``."""

    def factory(cursor):
        def make(values):
            return func(*values)
        return make
    return factory


def kwargs_row(func):
    """A factory of rows made by ``func(**{column name: value})``."""

    def factory(cursor):
        names = _names(cursor)
        if names is None:
            return _no_result

        def make(values):
            return func(**dict(zip(names, values)))
        return make
    return factory


def scalar_row(cursor):
    """Rows as the value of their first column."""
    if cursor.description is None:
        return _no_result
    if not cursor.description:
        raise ProgrammingError("the result set has no column")

    def make(values):
        return values[0]
    return make
