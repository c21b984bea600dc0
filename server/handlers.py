"""Request handlers, found through tables keyed by message type.

A handler takes (session, request) and returns a Reply, or None when the
message gets no reply.  New messages are added by writing a handler and
registering it in HANDLERS (two-letter types), SYSIO_HANDLERS (sysio codes)
or CLASS_METHODS (class methods reached through a sysio call).
"""

import logging
import sqlite3
import struct

from . import charset
from . import faults as faultmod
from . import listelement as le
from . import message as msg
from . import natives
from . import prochandlers
from . import scramble
from . import sql
from . import sqlhandlers
from .fields import Fields
from .objects import CREATABLE_CLASSES, GATEWAY_CLASS, parse_release_list
from .replies import SQL_EMPTY, Encoded, Reply
from .replies import reply as _reply
from .sql import SqlError
from .sqlstate import state_of
from .throttle import TOO_MANY_FAILURES
from .wire import ProtocolViolation

log = logging.getLogger("server")

# Status of a reply that failed; its text is then fetched with "OE" for SQL
# messages or travels in the body for the others.
SQLCODE_ERROR = -400
# Login refused.
SQLCODE_LOGIN_REFUSED = -417
# Sysio reply status of a failed call (reply type 0xCA00 + status).
SYSIO_STATUS_ERROR = 1

# Login element 10: auto-commit on / off.
AUTOCOMMIT_ON, AUTOCOMMIT_OFF = 1, 2

# Feature options the server grants when asked (redirected output).
SUPPORTED_FEATURE_OPTIONS = 32
# Feature bit of fast select: query rows travel as one element each.
FEATURE_FAST_SELECT = 1


def error_reply(session, request, text, sqlcode=SQLCODE_ERROR):
    """The failure answer that fits the request's family."""
    log.info("job %s: %s failed: %s", session.job, request.type_name, text)
    if msg.is_sysio_request(request.type):
        return _reply(session, msg.sysio_reply_type(SYSIO_STATUS_ERROR), [text])
    session.last_error = (sqlcode, text)
    return _reply(session, msg.status_value(sqlcode), [text])


# ------------------------------------------------------------- handshake


def handshake(session, request):
    """HS: body is the client's protocol version (2 raw bytes).

    Reply body: server protocol version (16-bit), flags (bit 0 Unicode, bit 1
    compact doubles), one unused byte, then the character-set name as an 8-bit
    string element.
    """
    if len(request.body) != 2:
        raise ProtocolViolation("handshake body of %d bytes"
                                % len(request.body))
    config = session.config
    client_version = struct.unpack_from("<H", request.body)[0]
    version = min(client_version, config.protocol_version)
    session.protocol_version = version
    session.codec = charset.codec_for(config.charset)
    unicode_server = session.codec is le.UNICODE
    session.compact_double = (config.compact_double and version
                              >= msg.COMPACT_DOUBLE_SUPPORT_PROTOCOL_VERSION)
    flags = (1 if unicode_server else 0) | (2 if config.compact_double else 0)
    body = struct.pack("<HBB", version, flags, 0) + le.encode_ascii(config.charset)
    return Reply(0, body)


# ----------------------------------------------------------------- login


def _credential(session, e):
    """Unscramble a user name or password element (text, or null when
    empty)."""
    if e.type not in (le.ITEM_BYTES, le.ITEM_UNICODE) or e.by_reference:
        raise le.ListFormatError("a credential must be text, not type %d"
                                 % e.type)
    if session.codec is le.UNICODE:
        return scramble.text_of(scramble.unscramble_units(le.decode_units(e)))
    if e.is_null:
        return ""
    if e.type not in (le.ITEM_BYTES, le.ITEM_UNICODE):
        raise le.ListFormatError("credential of type %d" % e.type)
    raw = e.data if e.type == le.ITEM_BYTES else \
        bytes(u & 0xFF for u in le.decode_units(e))
    return scramble.unscramble_bytes(raw).decode(session.codec, "replace")


def _refuse(session, text):
    log.info("job %s: login refused: %s", session.job, text)
    return _reply(session, msg.status_value(SQLCODE_LOGIN_REFUSED), [text],
                  close_after=True)


def _read_sql_settings(f):
    """The last fields of a login and of "GI": auto-commit mode (1 on, 2 off),
    isolation level, feature options; nothing may follow them."""
    autocommit_code = f.int("auto-commit mode")
    if autocommit_code not in (AUTOCOMMIT_ON, AUTOCOMMIT_OFF):
        raise f.malformed("the auto-commit mode must be 1 or 2, not %d"
                          % autocommit_code)
    isolation = f.int("isolation level")
    features = f.int("feature options")
    f.end()
    return autocommit_code, isolation, features


def login(session, request):
    """CN: namespace, scrambled user and password, client identity, options.

    All twelve elements are required with their types.  Reply on success
    (status 0): version text, delimited identifiers, the auto-commit mode,
    isolation level, job number, the SQL empty string, granted feature
    options.  On refusal: status -417 and the reason.
    """
    f = Fields(session, request, label="login message")
    try:
        raw_ns = f.text_or_null("namespace")
        user = _credential(session, f.element("user name"))
        password = _credential(session, f.element("password"))
        identity = {
            "os_user": f.text_or_null("operating-system user"),
            "machine": f.text_or_null("machine name"),
            "executable": f.text_or_null("executable name"),
        }
        os_info = f.element("operating-system information")
        if os_info.type != le.ITEM_BYTES or len(os_info.data) != 12:
            raise f.malformed("the operating-system information must be 12 "
                              "bytes, not %d bytes of type %d"
                              % (len(os_info.data), os_info.type))
        identity["os_info"] = os_info.data
        shm_host = f.text_or_null("shared-memory host")
        f.null("reserved element")
        autocommit_code, isolation, features = _read_sql_settings(f)
    except SqlError as e:
        return _refuse(session, e.text)
    except (le.ListFormatError, UnicodeDecodeError) as e:
        return _refuse(session, "Malformed login message: %s" % e)

    options = {}
    try:
        ns, own_faults, next_faults = faultmod.split_namespace(raw_ns, options)
    except faultmod.FaultSpecError as e:
        return _refuse(session, "Invalid fault request: %s" % e)
    # A login that could break other users' sessions (next-fault) or its
    # own: only on a server started for tests.
    if (own_faults or next_faults) and not session.config.testing:
        return _refuse(session, "Invalid fault request: fault injection is off "
                                "(the server was not started with --testing)")
    if not session.server.has_namespace(ns):
        return _refuse(session, "Namespace %s does not exist" % ns)
    throttle = session.server.login_throttle
    if not throttle.wait_turn(session.address):
        return _refuse(session, TOO_MANY_FAILURES)
    refusal = session.server.users.check(user, password, ns)
    if refusal is not None:
        throttle.failed(session.address)
        return _refuse(session, refusal)

    session.logged_in = True
    session.namespace = ns.upper()
    session.username = user
    session.client_identity = identity
    session.shm_host = shm_host
    session.isolation_level = max(isolation, 0)
    session.is_admin = session.server.users.is_admin(user)
    session.db = session.server.database.session(
        autocommit_code != AUTOCOMMIT_OFF, ended=session.client_gone)
    state = state_of(session)
    state.fetch_size = options.get("fetch-size", state.fetch_size)
    state.fast_select_offered = options.get("fast-select",
                                            state.fast_select_offered)
    if options.get("forget-prepared"):
        state.keep_statements = False
    _settle_features(session, features)
    _add_sql_functions(session)
    session.faults.extend(own_faults)
    session.server.arm_next_faults(next_faults)
    log.info("job %s: %s logged in to %s", session.job, user, ns)
    return _reply(session, 0, [
        session.version_text(),
        session.config.delimited_ids,
        AUTOCOMMIT_ON if session.autocommit else AUTOCOMMIT_OFF,
        session.isolation_level,
        str(session.job),
        SQL_EMPTY,
        session.feature_options,
    ])


def _settle_features(session, requested):
    """Grants the options asked for that the server has: redirected output,
    and fast select when the server (or the login's namespace) offers it.
    A client that did not ask for fast select gets the column layout and
    no statement-feature integer, whatever the server offers."""
    state = state_of(session)
    session.requested_features = requested
    granted = requested & SUPPORTED_FEATURE_OPTIONS
    if state.fast_select_offered and requested & FEATURE_FAST_SELECT:
        granted |= FEATURE_FAST_SELECT
    session.feature_options = granted
    state.fast_select = bool(granted & FEATURE_FAST_SELECT)


def _add_sql_functions(session):
    """SQL functions a test can call through any client: how many requests
    of a type this session received (all types without an argument)."""
    def requests(*args):
        if not args:
            return session.request_count
        return session.requests_of(str(args[0]))
    session.db.add_function("pantu_requests", 0, requests)
    session.db.add_function("pantu_requests", 1, requests)


def gateway_init(session, request):
    """GI: auto-commit mode, isolation level, feature options.

    Reply (status 0): version text, delimited identifiers, isolation level,
    job number, the SQL empty string, granted feature options.
    """
    f = Fields(session, request)
    try:
        autocommit_code, isolation, features = _read_sql_settings(f)
    except SqlError as e:
        return error_reply(session, request, e.text)
    session.db.set_autocommit(autocommit_code != AUTOCOMMIT_OFF)
    session.isolation_level = max(isolation, 0)
    _settle_features(session, features)
    return _reply(session, 0, [
        session.version_text(),
        session.config.delimited_ids,
        session.isolation_level,
        str(session.job),
        SQL_EMPTY,
        session.feature_options,
    ])


# ------------------------------------------------------------ transactions


def _body_refused(session, request):
    """The error text for a request that must have an empty body, or None."""
    if not request.body:
        return None
    return "Malformed %s request: it carries %d bytes; it has no fields" % (
        request.type_name, len(request.body))


def commit(session, request):
    """TC: commit the open transaction (if any); status 0, empty body."""
    refused = _body_refused(session, request)
    if refused:
        return error_reply(session, request, refused)
    session.db.commit()
    return _reply(session, 0)


def rollback(session, request):
    """TR: roll the open transaction back (if any); status 0, empty body."""
    refused = _body_refused(session, request)
    if refused:
        return error_reply(session, request, refused)
    session.db.rollback()
    return _reply(session, 0)


def _switch_autocommit(session, request, on):
    # No reply exists to refuse a malformed switch with: it is not obeyed,
    # and its error is what "OE" reports next.
    refused = _body_refused(session, request)
    if refused:
        log.warning("job %s: %s", session.job, refused)
        session.last_error = (SQLCODE_ERROR, refused)
        return None
    try:
        session.db.set_autocommit(on)
    except sqlite3.Error as e:
        # The commit that switching on makes was refused: the setting stays
        # as it was, and the reason is what "OE" reports next. No reply: the
        # client reads none, and one sent would answer its next request.
        code, _ = sql.sqlcode_for(e)
        log.warning("job %s: %s refused: %s", session.job, request.type_name, e)
        session.last_error = (code, "SQL error: %s" % e)
    return None


def autocommit_on(session, request):
    """AN: no reply; commits an open transaction."""
    return _switch_autocommit(session, request, True)


def autocommit_off(session, request):
    """AF: no reply."""
    return _switch_autocommit(session, request, False)


def server_error(session, request):
    """OE: body is the status of the failed reply, as its header carried it
    (16 bits, read unsigned); the header carries the statement id of the
    request that failed.  Reply (status 0): the text of the last error."""
    f = Fields(session, request)
    try:
        status = f.int("SQLCODE")
        f.end()
        if not 0 <= status <= 0xFFFF:
            raise f.malformed("the SQLCODE must be a reply status of 16 bits "
                              "(0 to 65535), not %d" % status)
        sid = request.header.statement_id
        if sid != session.last_error_statement_id:
            raise f.malformed("statement id %d is not that of the failed "
                              "request (%d)"
                              % (sid, session.last_error_statement_id))
    except SqlError as e:
        # Not recorded as the last error: a corrected request still gets
        # the text it asks for.
        log.info("job %s: OE refused: %s", session.job, e.text)
        return _reply(session, msg.status_value(SQLCODE_ERROR), [e.text])
    code, text = session.last_error
    return _reply(session, 0, [text or "No error"])


# --------------------------------------------------------------- objects


def create_object(session, request):
    """Y9: integer 1 and a class name; reply (type 0) the new reference in
    decimal, or "error" followed by the reason."""
    f = Fields(session, request)
    try:
        if f.int("object kind") != 1:
            raise f.malformed("the object kind must be 1")
        class_name = f.text("class name")
        f.end()
    except SqlError as e:
        return _reply(session, 0, ["error", e.text])
    if class_name not in CREATABLE_CLASSES:
        return _reply(session, 0, ["error",
                                   "Class %s does not exist" % class_name])
    obj = session.objects.create(class_name)
    return _reply(session, 0, [str(obj.oref)])


# ----------------------------------------------------------------- sysio


class SysioCall:
    """A decoded sysio request: names, counted arguments, extra values."""

    def __init__(self, session, request):
        """Reads class, method, then (when present) the argument count and
        that many arguments, then any post values; a malformed body raises
        SqlError naming the field."""
        f = Fields(session, request)
        self.primary = f.text("class name")
        self.secondary = f.text("method name")
        self.args, self.post = [], []
        if not f.reader.at_end():
            count = f.int("argument count")
            room = len(request.body) - f.reader.offset
            if not 0 <= count <= room:
                raise f.malformed("%d arguments do not fit in the %d bytes "
                                  "left" % (count, room))
            self.args = [f.element("argument %d" % (i + 1))
                         for i in range(count)]
        while not f.reader.at_end():
            self.post.append(f.element("post value %d" % (len(self.post) + 1)))
        self.codec = session.codec

    def arg_value(self, i):
        return le.decode_value(self.args[i], self.codec)


def _sysio_classmethod(session, request, with_value):
    try:
        call = SysioCall(session, request)
    except SqlError as e:
        return error_reply(session, request, e.text)
    if call.primary == DIAGNOSTICS_CLASS and not session.is_admin:
        return error_reply(session, request, "%s is for administrators only"
                           % DIAGNOSTICS_CLASS)
    method = CLASS_METHODS.get((call.primary, call.secondary))
    if method is None:
        if call.primary not in {c for c, _ in CLASS_METHODS}:
            return native_call(session, request)
        return error_reply(session, request, "Method %s does not exist in %s"
                           % (call.secondary, call.primary))
    try:
        value = method(session, call)
    except (ValueError, sqlite3.Error) as e:
        return error_reply(session, request, str(e))
    values = [value] if with_value else []
    # By-reference arguments come back after the return value; the methods
    # here leave them unchanged.
    values += [e_to_bytes(a) for a in call.args if a.by_reference]
    return _reply(session, msg.sysio_reply_type(0), values)


def e_to_bytes(e):
    """Re-encode an argument element as it arrived, without the by-ref mark."""
    if e.type == le.ITEM_UNDEF:
        return Encoded(le.UNDEFINED)
    return Encoded(le.element(e.type, e.data))


def value_classmethod(session, request):
    return _sysio_classmethod(session, request, True)


def void_classmethod(session, request):
    return _sysio_classmethod(session, request, False)


def native_call(session, request):
    """Globals, locks, transactions and server code (natives.py)."""
    op = request.type - msg.SYSIO_REQUEST_BASE
    try:
        status, values = natives.serve(session, op, request.body)
    except natives.NativeError as e:
        return error_reply(session, request, str(e))
    return _reply(session, msg.sysio_reply_type(status), values)


def release_objects(session, call):
    """%ReleaseObjects(",5,9,12"): drop the client's hold on each reference;
    returns the proxies now closed, "5,9" (empty when none)."""
    if len(call.args) != 1:
        raise ValueError("%%ReleaseObjects takes 1 argument, got %d"
                         % len(call.args))
    text = str(call.arg_value(0) or "")
    closed = session.objects.release(parse_release_list(text), text)
    return ",".join(str(o) for o in closed)


def write_output(session, call):
    """%WriteOutput(text): output the client redirected to the server."""
    for i in range(len(call.args)):
        session.output.append(call.arg_value(i))
    return None


# Diagnostics for tests that can only reach the server through the client
# library: what this session has seen, and a way to change data inside the
# session's own transaction before SQL statements are served. Only a user the
# server marks as an administrator may call them.
DIAGNOSTICS_CLASS = "Pantu.Diagnostics"


def _diag_execute(session, call):
    """Execute(sql[, arg...]): run a statement in the session's transaction;
    returns the number of rows it changed."""
    if not call.args:
        raise ValueError("Execute needs an SQL text")
    params = [call.arg_value(i) for i in range(1, len(call.args))]
    cur = session.db.execute(str(call.arg_value(0)), params)
    return max(cur.rowcount, 0)


def _diag_query(session, call):
    """Query(sql[, arg...]): first column of the first row, in the session's
    transaction ("" when there is no row)."""
    if not call.args:
        raise ValueError("Query needs an SQL text")
    params = [call.arg_value(i) for i in range(1, len(call.args))]
    row = session.db.execute(str(call.arg_value(0)), params).fetchone()
    return "" if row is None or row[0] is None else row[0]


DIAGNOSTICS = {
    "ReleaseCalls": lambda s, c: s.objects.release_calls,
    "ReleasedCount": lambda s, c: s.objects.released_total,
    "LastReleaseList": lambda s, c: s.objects.last_release_list,
    "ObjectCount": lambda s, c: len(s.objects),
    "RequestCount": lambda s, c: s.request_count,
    "LastCount": lambda s, c: s.last_count,
    "InTransaction": lambda s, c: 1 if s.db.in_transaction else 0,
    "AutoCommit": lambda s, c: 1 if s.db.autocommit else 0,
    "Job": lambda s, c: s.job,
    "Requests": lambda s, c: s.requests_of(str(c.arg_value(0)))
    if c.args else s.request_count,
    "PreparedCount": lambda s, c: len(state_of(s).prepared),
    "OpenResultSets": lambda s, c: len(state_of(s).results),
    "ForgetPrepared": lambda s, c: state_of(s).forget(),
    "Execute": _diag_execute,
    "Query": _diag_query,
}

CLASS_METHODS = {
    (GATEWAY_CLASS, "%ReleaseObjects"): release_objects,
    (GATEWAY_CLASS, "%WriteOutput"): write_output,
}
CLASS_METHODS.update(((DIAGNOSTICS_CLASS, name), fn)
                     for name, fn in DIAGNOSTICS.items())

SYSIO_HANDLERS = {
    msg.SYSIO_VALUE_CLASSMETHOD: value_classmethod,
    msg.SYSIO_VOID_CLASSMETHOD: void_classmethod,
}
SYSIO_HANDLERS.update((op, native_call) for op in natives.CODES
                      if op not in SYSIO_HANDLERS)

HANDLERS = {
    msg.HS: handshake,
    msg.CN: login,
    msg.GI: gateway_init,
    msg.TC: commit,
    msg.TR: rollback,
    msg.AN: autocommit_on,
    msg.AF: autocommit_off,
    msg.OE: server_error,
    msg.Y9: create_object,
}
HANDLERS.update(sqlhandlers.HANDLERS)
HANDLERS.update(prochandlers.HANDLERS)


def dispatch(session, request):
    if msg.is_sysio_request(request.type):
        op = request.type - msg.SYSIO_REQUEST_BASE
        handler = SYSIO_HANDLERS.get(op)
        if handler is None:
            return error_reply(session, request,
                               "Sysio operation %d is not supported" % op)
        return handler(session, request)
    handler = HANDLERS.get(request.type)
    if handler is None:
        return error_reply(session, request, "Unsupported message type %s"
                           % request.type_name)
    return handler(session, request)
