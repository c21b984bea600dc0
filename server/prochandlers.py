"""The stored procedure messages: prepare ("SP"), run ("SU" / "SQ" / "MS"),
prepare and run at once ("DS"), next result ("MR"), more rows ("SF" / "MD")
and a result set handed out as an output value ("FR").  The procedures
themselves are in procedures.py (built in) and userprocs.py (defined in
SQL); the replies share their parts with the statement messages."""

import collections

from . import listelement as le
from . import message as msg
from . import procedures
from . import sql
from . import userprocs
from .fields import Fields
from .replies import SQL_EMPTY, Reply, reply_of
from .sql import SqlError
from .sqlhandlers import (batch_reply, column_metadata,
                          each_set_in_one_savepoint, fetch_data, guarded,
                          not_prepared, reply_rows, statement_id,
                          values_reply)
from .sqlstate import MAX_OPEN_RESULTS, Column, ResultSet


def _procedure_metadata(state, proc):
    """Kind, the columns of a single result set, the parameters."""
    values = [proc.kind]
    if not proc.several and proc.result_sets:
        values += column_metadata(state, _proc_columns(proc, 0))
    return values + procedures.parameter_metadata(proc)


def prepare_procedure(session, request, state):
    """SP: the procedure name.  Reply: the procedure metadata."""
    sid = statement_id(request)
    f = Fields(session, request)
    name = f.text("procedure name")
    f.end()
    proc = userprocs.lookup(name, session)
    state.keep_procedure(sid, proc)
    return values_reply(session, 0, _procedure_metadata(state, proc))


class _Columns:
    __slots__ = ("columns",)

    def __init__(self, columns):
        self.columns = columns


def _proc_columns(proc, n):
    return _Columns(procedures.columns_of(proc.result_sets[n], Column))


def _argument_value(f, field):
    e = f.element(field)
    if e.type == le.ITEM_UNDEF:
        return procedures.Undefined()
    f.reader.offset = e.offset
    return f.value(field)


def _procedure_argument_sets(f, leading, allow_batch=False):
    """The leading integers, then the sets of arguments: [[value, ...]]."""
    for i in range(leading):
        f.int("leading integer %d" % (i + 1))
    sets, count = f.set_counts(1, allow_batch,
                               "%d parameter sets: a procedure runs once")
    values = [[_argument_value(f, "value of parameter %d of set %d" % (i, j)
                               if sets > 1 else "value of parameter %d" % i)
               for i in range(1, count + 1)] for j in range(1, sets + 1)]
    f.end()
    return values


def _procedure_arguments(f, leading):
    return _procedure_argument_sets(f, leading)[0]


def _output_list(session, out):
    return [SQL_EMPTY if v == "" else v for v in out]


def _open_procedure_result(session, state, sid, proc, n, rows):
    rs = ResultSet(procedures.RowList(rows),
                   procedures.columns_of(proc.result_sets[n], Column))
    state.open_result(sid, rs)
    return rs


def _held_procedure(session, state, sid):
    """The procedure prepared under the id, or None (the client prepares it
    again).  One defined in SQL is checked against its stored definition:
    dropped since, the call fails; redefined, the client is told to prepare
    it again, so it never runs an old body or reads old metadata."""
    proc = state.procedures.get(sid)
    if proc is None or proc.definition is None:
        return proc
    current = userprocs.stored_text(session, proc.name)
    if current is None:
        state.procedures.pop(sid, None)
        raise SqlError(sql.SQLCODE_COMPILE, "No such procedure: %s (it has "
                       "been dropped)" % proc.name)
    if current != proc.definition:
        state.procedures.pop(sid, None)
        return None
    return proc


def _refuse_result_sets(proc):
    if proc.result_sets:
        raise SqlError(sql.SQLCODE_GENERAL, "Procedure %s makes result sets: "
                       "run it as a query" % proc.name)


def _run_procedure_batch(session, state, proc, sets, before=()):
    """Every set of a batch of calls in one SQLite savepoint, as a batch of
    updates: a set that fails is recorded and the others go on.  Outputs
    are not returned; each set counts what the procedure reports."""
    outcomes = each_set_in_one_savepoint(
        session, sets,
        lambda values: procedures.run(session, proc, values,
                                      _holder(state))[0].count)
    return batch_reply(session, outcomes, before)


def procedure_update(session, request, state):
    """SU: int 0; int 0; int 0; the arguments.  Reply: the output list, then
    int update count.  Several argument sets (a batch) run one call each and
    are answered as a batch of updates is ("PU")."""
    sid = statement_id(request)
    sets = _procedure_argument_sets(Fields(session, request), 3,
                                    allow_batch=True)
    proc = _held_procedure(session, state, sid)
    if proc is None:
        return not_prepared(session, sid)
    _refuse_result_sets(proc)
    if len(sets) > 1:
        return _run_procedure_batch(session, state, proc, sets)
    call, out = procedures.run(session, proc, sets[0], _holder(state))
    return values_reply(session, 0, _output_list(session, out) + [call.count])


def _query_replies(session, state, sid, proc, values, head=()):
    """The output list (after `head`), then the first rows."""
    call, out = procedures.run(session, proc, values, _holder(state))
    rs = _open_procedure_result(session, state, sid, proc, 0, call.results[0])
    return [values_reply(session, 0, list(head) + _output_list(session, out)),
            reply_rows(session, state, sid, rs)]


def procedure_query(session, request, state):
    """SQ: int 0; int 0; int 0; the arguments.  Two replies: the output list,
    then the first rows (more with "SF")."""
    sid = statement_id(request)
    values = _procedure_arguments(Fields(session, request), 3)
    proc = _held_procedure(session, state, sid)
    if proc is None:
        return not_prepared(session, sid)
    if len(proc.result_sets) != 1:
        raise SqlError(sql.SQLCODE_GENERAL, "Procedure %s does not make one "
                       "result set" % proc.name)
    return _query_replies(session, state, sid, proc, values)


def direct_procedure(session, request, state):
    """DS: the procedure name; int 0; int 0; int 0; the arguments.  Reply:
    the procedure metadata, then - for a procedure without several result
    sets - the output list (and int update count, or a second reply with
    the first rows for a query).  A procedure with several result sets is
    only prepared: the client runs it with "MS" under the same id.  Several
    argument sets (a batch, for a procedure without result sets) are
    answered after the metadata as "SU" answers them."""
    sid = statement_id(request)
    f = Fields(session, request)
    name = f.text("procedure name")
    sets = _procedure_argument_sets(f, 3, allow_batch=True)
    proc = userprocs.lookup(name, session)
    meta = _procedure_metadata(state, proc)
    if len(sets) > 1:
        _refuse_result_sets(proc)
        state.keep_procedure(sid, proc)
        return _run_procedure_batch(session, state, proc, sets, meta)
    values = sets[0]
    if proc.several:
        state.keep_procedure(sid, proc, always=True)
        return values_reply(session, 0, meta)
    state.keep_procedure(sid, proc)
    if proc.result_sets:
        return _query_replies(session, state, sid, proc, values, meta)
    call, out = procedures.run(session, proc, values, _holder(state))
    return values_reply(session, 0,
                        meta + _output_list(session, out) + [call.count])


def _next_result(session, state, sid, lead):
    """lead + int -1, the columns and the first rows of the next pending
    result set; or lead + int -2 when none is left."""
    pending = state.pending_results.get(sid)
    if not pending:
        state.pending_results.pop(sid, None)
        return values_reply(session, 0, lead + [procedures.NO_MORE_RESULTS])
    proc, n, rows = pending.popleft()
    rs = _open_procedure_result(session, state, sid, proc, n, rows)
    head = reply_of(session, 0, lead + [procedures.RESULT_SET_FOLLOWS]
                             + column_metadata(state, _Columns(rs.columns))).body
    rows_reply = reply_rows(session, state, sid, rs)
    return Reply(rows_reply.type, head + rows_reply.body)


def procedure_several(session, request, state):
    """MS: int 0; int 0; the arguments.  Reply: the output list; int -1, the
    first result set's columns and first rows (more with "MD")."""
    sid = statement_id(request)
    values = _procedure_arguments(Fields(session, request), 2)
    proc = _held_procedure(session, state, sid)
    if proc is None:
        return not_prepared(session, sid)
    call, out = procedures.run(session, proc, values,
                                 _holder(state))
    state.pending_results[sid] = collections.deque(
        (proc, n, rows) for n, rows in enumerate(call.results))
    if not call.results:
        return values_reply(session, 0,
                            _output_list(session, out) + [call.count])
    return _next_result(session, state, sid, _output_list(session, out))


def more_results(session, request, state):
    """MR: int 1.  Reply: int -1, the next result set's columns and first
    rows; or int -2 when the procedure made no more."""
    sid = statement_id(request)
    f = Fields(session, request)
    f.int("result request")
    f.end()
    state.close_result(sid)
    return _next_result(session, state, sid, [])


def _holder(state):
    def hold(columns, rows):
        state.next_result_object += 1
        state.result_objects[state.next_result_object] = (columns, rows)
        while len(state.result_objects) > MAX_OPEN_RESULTS:
            state.result_objects.popitem(last=False)
        return state.next_result_object
    return hold


def result_object(session, request, state):
    """FR: the result set's handle (an output value); int 0.  Reply: its
    columns and first rows (more with "SF" under the request's id)."""
    sid = statement_id(request)
    f = Fields(session, request)
    handle = f.int("result set handle")
    f.int("trailing integer")
    f.end()
    held = state.result_objects.pop(handle, None)
    if held is None:
        raise SqlError(sql.SQLCODE_GENERAL,
                       "Result set %d is not held" % handle)
    columns, rows = held
    rs = ResultSet(procedures.RowList(rows),
                   procedures.columns_of(columns, Column))
    state.open_result(sid, rs)
    head = reply_of(session, 0,
                             column_metadata(state, _Columns(rs.columns))).body
    rows_reply = reply_rows(session, state, sid, rs)
    return Reply(rows_reply.type, head + rows_reply.body)


def procedure_fetch(session, request, state):
    """SF / MD: no body.  Reply: the next rows of the procedure's result."""
    return fetch_data(session, request, state)


HANDLERS = {
    msg.code("SP"): guarded(prepare_procedure),
    msg.code("SU"): guarded(procedure_update),
    msg.code("SQ"): guarded(procedure_query),
    msg.code("MS"): guarded(procedure_several),
    msg.code("DS"): guarded(direct_procedure),
    msg.code("MR"): guarded(more_results),
    msg.code("SF"): guarded(procedure_fetch),
    msg.code("MD"): guarded(procedure_fetch),
    msg.code("FR"): guarded(result_object),
}
