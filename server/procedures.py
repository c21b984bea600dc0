"""Stored procedures of the reference server: a registry of Python functions
with declared parameters, and the procedure messages ("SP", "SU", "SQ", "DS",
"MS", "MR", "SF", "MD").

A procedure declares its parameters (in, out, in-out, each with a type and
optionally a default), whether it returns a value, and the result sets it
makes: none (an update), one (a query) or several.  The function gets the
session and the input values by name and answers a Call: the output values
by name, the return value, the rows of each result set and an update count.

Metadata ("SP"): int kind (0 update, 1 query, 2 update with a return value,
3 query with one; -1 several result sets, -2 several with a return value);
for kinds 1 and 3 the columns of the result set; int parameter count (the
return value counts as the first parameter); per parameter int type, int
precision, int scale, int nullable, name (wide), int mode (1 in, 2 in-out,
4 out, 5 return value).
"""

import collections

from . import sql
from .sql import SqlError

INTEGER, VARCHAR = sql.INTEGER, sql.VARCHAR
# An output parameter that is a result set: its value is a handle the
# client opens with "FR".
RESULTSET = -51

MODE_IN, MODE_INOUT, MODE_OUT, MODE_RETURN = 1, 2, 4, 5
NO_DEFAULT = object()

KIND_UPDATE, KIND_QUERY = 0, 1
KIND_SEVERAL, KIND_SEVERAL_RETURN = -1, -2
# "MS" / "MR": what follows in the reply.
RESULT_SET_FOLLOWS, NO_MORE_RESULTS = -1, -2


class Param:
    __slots__ = ("name", "mode", "code", "default", "columns")

    def __init__(self, name, mode, code, default=NO_DEFAULT, columns=()):
        self.name, self.mode, self.code, self.default = name, mode, code, default
        self.columns = list(columns)  # of a RESULTSET output: [(name, code)]


class Call:
    """What a procedure answers."""

    def __init__(self, outputs=None, returned=None, results=(), count=0):
        self.outputs = outputs or {}
        self.returned = returned
        self.results = list(results)   # one list of row tuples per result set
        self.count = count


class Procedure:
    def __init__(self, name, params, fn, returns=None, result_sets=()):
        self.name = name
        self.params = params
        self.fn = fn
        self.returns = returns              # type code of the return value
        self.result_sets = list(result_sets)  # per result set [(name, code)]
        # The CREATE PROCEDURE text of a procedure defined in SQL.
        self.definition = None

    @property
    def kind(self):
        if len(self.result_sets) > 1:
            return KIND_SEVERAL_RETURN if self.returns else KIND_SEVERAL
        return (KIND_QUERY if self.result_sets else KIND_UPDATE) + \
            (2 if self.returns else 0)

    @property
    def several(self):
        return len(self.result_sets) > 1


REGISTRY = {}


def register(proc):
    REGISTRY[proc.name.upper()] = proc
    return proc


# ------------------------------------------------------------ procedures

def _scale(session, args):
    return Call({"scaled": args["amount"] * args["factor"]}, count=1)


def _swap(session, args):
    return Call({"first": args["second"], "second": args["first"]})


def _next_voucher(session, args):
    session.voucher = getattr(session, "voucher", 1000) + 1
    return Call(returned=session.voucher)


_MEMOS = {"rent": "paid monthly", "coffee": "petty cash"}


def _memo(session, args):
    # Unknown keys return NULL.
    return Call(returned=_MEMOS.get(args["key"]))


def _powers(upto, power):
    if not 0 <= upto <= 100000:
        raise SqlError(sql.SQLCODE_VALUE, "upto must lie in 0..100000, not %d"
                       % upto)
    return [(n, n ** power) for n in range(1, upto + 1)]


def _squares(session, args):
    return Call({"total": sum(n * n for n in range(1, args["upto"] + 1))},
                results=[_powers(args["upto"], 2)])


def _open_squares(session, args):
    return Call({"rows": _powers(args["upto"], 2)})


def _tables(session, args):
    return Call(returned=args["upto"], results=[_powers(args["upto"], 2),
                                                _powers(args["upto"], 3)])


register(Procedure("Ledger.Scale", [
    Param("amount", MODE_IN, INTEGER), Param("factor", MODE_IN, INTEGER, 2),
    Param("scaled", MODE_OUT, INTEGER)], _scale))
register(Procedure("Ledger.Swap", [
    Param("first", MODE_INOUT, VARCHAR),
    Param("second", MODE_INOUT, VARCHAR)], _swap))
register(Procedure("Ledger.SwapBytes", [
    Param("first", MODE_INOUT, sql.VARBINARY),
    Param("second", MODE_INOUT, sql.VARBINARY)], _swap))
register(Procedure("Ledger.NextVoucher", [], _next_voucher, returns=INTEGER))
register(Procedure("Ledger.Memo", [Param("key", MODE_IN, VARCHAR)], _memo,
                   returns=VARCHAR))
register(Procedure("Ledger.Squares", [
    Param("upto", MODE_IN, INTEGER), Param("total", MODE_OUT, INTEGER)],
    _squares, result_sets=[[("n", INTEGER), ("square", INTEGER)]]))
register(Procedure("Ledger.OpenSquares", [
    Param("upto", MODE_IN, INTEGER),
    Param("rows", MODE_OUT, RESULTSET,
          columns=[("n", INTEGER), ("square", INTEGER)])], _open_squares))
register(Procedure("Ledger.Tables", [Param("upto", MODE_IN, INTEGER, 3)],
                   _tables, returns=INTEGER,
                   result_sets=[[("n", INTEGER), ("square", INTEGER)],
                                [("n", INTEGER), ("cube", INTEGER)]]))


# ------------------------------------------------------- metadata, running

class RowList:
    """Rows of a procedure's result set, read like an SQLite cursor."""

    def __init__(self, rows):
        self.rows = collections.deque(rows)

    def fetchmany(self, n):
        return [self.rows.popleft() for _ in range(min(n, len(self.rows)))]

    def close(self):
        self.rows.clear()


def columns_of(described, column_type):
    cols = []
    for name, code in described:
        c = column_type()
        c.name, c.code, c.scale = name, code, 0
        c.precision = 10 if code == INTEGER else sql.UNBOUNDED_LENGTH
        c.nullable, c.table, c.schema = 1, "", ""
        c.flags = "\x00" * 12
        cols.append(c)
    return cols


def parameter_metadata(proc):
    values = []
    params = ([Param("return", MODE_RETURN, proc.returns)]
              if proc.returns else []) + proc.params
    values.append(len(params))
    for p in params:
        precision = 10 if p.code in (INTEGER, RESULTSET) \
            else sql.UNBOUNDED_LENGTH
        values += [p.code, precision, 0, 1, p.name, p.mode]
    return values


class Undefined:
    """An argument the client left undefined (output or defaulted)."""


def run(session, proc, values, hold_rows):
    """Runs the procedure on the client's argument values (one per declared
    parameter, the return value not counted): the Call, and the output list
    (return value first, then every parameter's value after the call)."""
    if len(values) != len(proc.params):
        raise SqlError(sql.SQLCODE_PARAMETERS, "Procedure %s takes %d arguments; "
                       "the call carries %d" % (proc.name, len(proc.params),
                                                len(values)))
    args = {}
    for p, v in zip(proc.params, values):
        if isinstance(v, Undefined) or (v is None and p.mode == MODE_OUT):
            if p.mode == MODE_OUT:
                v = None
            elif p.default is not NO_DEFAULT:
                v = p.default
            else:
                raise SqlError(sql.SQLCODE_PARAMETERS, "Procedure %s: no value "
                               "for %s, which has no default"
                               % (proc.name, p.name))
        if p.code == INTEGER and v is not None and not isinstance(v, int):
            try:
                v = int(v)
            except (TypeError, ValueError):
                raise SqlError(sql.SQLCODE_VALUE, "Procedure %s: %s must be "
                               "an integer, not %r" % (proc.name, p.name, v))
        args[p.name] = v
    call = proc.fn(session, args)
    if len(call.results) != len(proc.result_sets):
        raise SqlError(sql.SQLCODE_GENERAL, "Procedure %s made %d result sets"
                       % (proc.name, len(call.results)))
    out = [call.returned] if proc.returns else []
    for p in proc.params:
        v = call.outputs.get(p.name, args[p.name]) \
            if p.mode != MODE_IN else args[p.name]
        if p.code == RESULTSET and v is not None:
            v = hold_rows(p.columns, v)
        out.append(v)
    return call, out
