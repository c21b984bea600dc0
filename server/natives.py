"""Native calls: globals, locks, transactions, and the server's own code
(class methods, routines, procedures, methods and properties of server
objects), all reached through sysio requests.

Where each argument goes, for every operation (client and server agree on
this; docs/c-binding.md says the same):

    operation                    primary       secondary  args (counted)  post values
    GET_NODE, KILL_NODE, DATA,   global name   -          subscripts      -
      GET_SUBNODES
    SET_NODE                     global name   -          subscripts      the value
    ORDER                        global name   -          subscripts, the last one
                                                          where to start ("" = an end)
                                                                          direction 1 / -1 (default 1)
    INCREMENT                    global name   -          subscripts      amount (default 1)
    LOCK                         global name   -          subscripts      type "E"/"S" (default "E"),
                                                                          time-out in seconds (default: none)
    UNLOCK                       global name   -          subscripts      type (default "E")
    UNLOCK_ALL, TSTART, TCOMMIT,
      TROLLBACK, TROLLBACK_ONE,
      GET_TLEVEL                 -             -          -               -
    VALUE_CLASSMETHOD,           class         method     arguments       -
      VOID_CLASSMETHOD
    VALUE_FUNCTION, VOID_ROUTINE,
      VOID_PROCEDURE             routine       label      arguments       -
    VALUE_METHOD, VOID_METHOD    the object    method     arguments       -
    GET_PROPERTY                 the object    property   -               -
    SET_PROPERTY                 the object    property   -               the value

Replies: status 0, then the return value (value operations only), then the
new value of every argument marked by reference, in argument order.  A
GET_NODE of a node without a value answers status 1009 with no body.  A
failure answers status 1 with the reason.

Server code lives in three small registries of Python functions, filled with
the decorators below; tests and users add their own the same way:

    @class_method("Pantu.Calc", "Add")
    def add(ctx, a, b): ...

A function gets a Context and the arguments as Python values (int, Decimal,
float, str, None, Oref for object references); an argument passed by
reference arrives as a ByRef whose .value the function may change.  It
returns the value (a ServerObject is sent as its reference; a tuple sends its
items one after another, for two-part returns) or raises NativeError.
"""

import decimal
import threading

from . import globals as glb
from . import listelement as le
from . import message as msg
from . import objects as objmod
from .globals import NO_VALUE, GlobalError
from .wire import PeerClosed, ProtocolViolation

# Sysio codes served here (class methods of the gateway class are served by
# the handlers first).
GET_NODE, SET_NODE, KILL_NODE, ORDER, INCREMENT = 1, 2, 3, 5, 6
VALUE_FUNCTION, DATA, GET_SUBNODES = 8, 9, 10
VALUE_CLASSMETHOD, VOID_CLASSMETHOD, VOID_ROUTINE = 11, 12, 13
LOCK, UNLOCK, UNLOCK_ALL = 14, 15, 16
TSTART, TCOMMIT, TROLLBACK, TROLLBACK_ONE, GET_TLEVEL = 17, 18, 19, 20, 21
VOID_PROCEDURE, VALUE_METHOD, VOID_METHOD, GET_PROPERTY, SET_PROPERTY = 26, 27, 28, 29, 30

STATUS_OK = 0
STATUS_NO_VALUE = 1009

NODE_CODES = (GET_NODE, SET_NODE, KILL_NODE, ORDER, INCREMENT, DATA,
              GET_SUBNODES, LOCK, UNLOCK)
BARE_CODES = (UNLOCK_ALL, TSTART, TCOMMIT, TROLLBACK, TROLLBACK_ONE, GET_TLEVEL)
ROUTINE_CODES = (VALUE_FUNCTION, VOID_ROUTINE, VOID_PROCEDURE)
CLASS_CODES = (VALUE_CLASSMETHOD, VOID_CLASSMETHOD)
OBJECT_CODES = (VALUE_METHOD, VOID_METHOD, GET_PROPERTY, SET_PROPERTY)
VALUE_CODES = (VALUE_FUNCTION, VALUE_CLASSMETHOD, VALUE_METHOD, GET_PROPERTY)
# Every code this module serves.
CODES = NODE_CODES + BARE_CODES + ROUTINE_CODES + CLASS_CODES + OBJECT_CODES

OBJECT_AS_SUBSCRIPT = "Object as global subscript not supported"


class NativeError(Exception):
    """A failed native call; the text goes to the client."""


class ByRef:
    """An argument passed by reference: the function may replace .value."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "ByRef(%r)" % (self.value,)


# ------------------------------------------------------------- registries

CLASS_METHODS = {}   # (class, method) -> fn(ctx, *args)
ROUTINES = {}        # (routine, label) -> fn(ctx, *args)
OBJECT_CLASSES = {}  # class -> ObjectClass


class ObjectClass:
    """A class of server objects: property names with their defaults, and
    methods fn(ctx, obj, *args)."""

    def __init__(self, name, properties):
        self.name = name
        self.properties = dict(properties)
        self.methods = {}


def class_method(class_name, method):
    def register(fn):
        CLASS_METHODS[(class_name, method)] = fn
        return fn
    return register


def routine(routine_name, label):
    def register(fn):
        ROUTINES[(routine_name, label)] = fn
        return fn
    return register


def object_class(name, **properties):
    OBJECT_CLASSES[name] = ObjectClass(name, properties)


def object_method(class_name, method):
    def register(fn):
        OBJECT_CLASSES[class_name].methods[method] = fn
        return fn
    return register


# ---------------------------------------------------------- shared state

_store_lock = threading.Lock()


def store_of(server):
    """The server's globals and locks, made on first use (persisted in the
    database file when the server was given one)."""
    with _store_lock:
        state = getattr(server, "_native_state", None)
        if state is None:
            path = getattr(server.config, "db_path", None)
            state = server._native_state = (glb.GlobalStore(path), glb.LockTable())
        return state


class Context:
    """What server code sees of the session that called it."""

    def __init__(self, session):
        self.session = session
        self.store, self.locks = store_of(session.server)
        self.transaction = transaction_of(session)

    def new_object(self, class_name, **properties):
        """A server object; the client holds it once it has been sent."""
        cls = OBJECT_CLASSES.get(class_name)
        if cls is None:
            raise NativeError("Class %s does not exist" % class_name)
        obj = self.session.objects.create(class_name)
        obj.client_refs = 0
        obj.properties = dict(cls.properties)
        obj.properties.update(properties)
        return obj

    def object(self, oref):
        """The server object behind a reference argument."""
        try:
            obj = self.session.objects.get(int(oref))
        except (TypeError, ValueError):
            obj = None
        if obj is None:
            raise NativeError("Object %s does not exist" % (oref,))
        return obj

    def set_global(self, name, path, value):
        self.store.put(name, tuple(path), value, self.transaction.journal)


def transaction_of(session):
    t = getattr(session, "_native_transaction", None)
    if t is None:
        t = session._native_transaction = glb.Transaction(store_of(session.server)[0])
    return t


def end_session(session):
    """A session that ends rolls back what it left open and drops its locks."""
    t = getattr(session, "_native_transaction", None)
    if t is not None:
        t.rollback()
    state = getattr(session.server, "_native_state", None)
    if state is not None:
        state[1].release_all(session)


# --------------------------------------------------------------- requests


class NativeRequest:
    """The parts of a sysio request, checked against the operation's layout."""

    def __init__(self, op, body, codec):
        elements = list(le.iter_elements(body))
        names = 1 if op in NODE_CODES else 0 if op in BARE_CODES else 2
        if op in BARE_CODES and elements:
            raise NativeError("operation %d takes no arguments" % op)
        if len(elements) < names:
            raise NativeError("operation %d needs %d name%s" % (op, names, "s" * (names > 1)))
        self.op = op
        self.codec = codec
        self.names = elements[:names]
        rest = elements[names:]
        self.args = []
        # A property takes no arguments, so nothing is counted: what follows
        # the names is the value to set.
        if rest and op not in (GET_PROPERTY, SET_PROPERTY):
            count_e = rest[0]
            if count_e.type not in (le.ITEM_POSINT, le.ITEM_NEGINT):
                raise NativeError("argument count must be an integer, got element type %d"
                                  % count_e.type)
            count = le.decode_int_data(count_e.type, count_e.data)
            if count < 0 or count > len(rest) - 1:
                raise NativeError("argument count %d does not match the %d elements sent"
                                  % (count, len(rest) - 1))
            self.args = rest[1:1 + count]
            rest = rest[1 + count:]
        self.post = rest

    def name(self, i, what):
        e = self.names[i]
        if e.type not in (le.ITEM_BYTES, le.ITEM_UNICODE) or e.by_reference:
            raise NativeError("%s must be text" % what)
        return le.decode_text_data(e.type, e.data, self.codec)

    def value(self, e):
        return le.decode_value(e, self.codec)

    def post_values(self, most, what):
        if len(self.post) > most:
            raise NativeError("%s takes at most %d value%s after the subscripts"
                              % (what, most, "s" * (most != 1)))
        return [self.value(e) for e in self.post]

    def no_post(self, what):
        self.post_values(0, what)


def _subscripts(req, allow_last_empty=False):
    path = []
    for i, e in enumerate(req.args):
        if e.type in (le.ITEM_OREF_BYTES, le.ITEM_OREF_UNICODE):
            raise NativeError(OBJECT_AS_SUBSCRIPT)
        if e.by_reference:
            raise NativeError("a global subscript cannot be passed by reference")
        v = req.value(e)
        last = i == len(req.args) - 1
        if allow_last_empty and last and (v is None or v == ""):
            path.append("")
            continue
        if v is None:
            raise GlobalError("Null subscript")
        path.append(glb.subscript(v))
    return tuple(path)


def _stored(value):
    """A value as a global keeps it (no null: the empty string)."""
    if value is None:
        return ""
    if isinstance(value, le.Oref):
        raise NativeError(OBJECT_AS_SUBSCRIPT)
    return value


def _serve_node(ctx, req):
    op = req.op
    name = glb.global_name(req.name(0, "global name"))
    store, t = ctx.store, ctx.transaction
    if op == ORDER:
        if not req.args:
            raise NativeError("ORDER needs at least one subscript")
        path = _subscripts(req, allow_last_empty=True)
        (direction,) = req.post_values(1, "ORDER") or [1]
        if direction not in (1, -1):
            raise NativeError("ORDER direction must be 1 or -1, got %r" % (direction,))
        return STATUS_OK, [store.order(name, path[:-1], path[-1], direction)]
    path = _subscripts(req)
    if op == GET_NODE:
        req.no_post("GET_NODE")
        value = store.get(name, path)
        return (STATUS_NO_VALUE, []) if value is NO_VALUE else (STATUS_OK, [value])
    if op == SET_NODE:
        values = req.post_values(1, "SET_NODE")
        if not values:
            raise NativeError("SET_NODE needs the value to set")
        store.put(name, path, _stored(values[0]), t.journal)
        return STATUS_OK, []
    if op == KILL_NODE:
        req.no_post("KILL_NODE")
        store.kill(name, path, t.journal)
        return STATUS_OK, []
    if op == INCREMENT:
        (amount,) = req.post_values(1, "INCREMENT") or [1]
        return STATUS_OK, [store.increment(name, path, _stored(amount), t.journal)]
    if op == DATA:
        req.no_post("DATA")
        return STATUS_OK, [store.data(name, path)]
    if op == GET_SUBNODES:
        req.no_post("GET_SUBNODES")
        items = []
        for sub, value in store.subnodes(name, path):
            items += [sub, None if value is NO_VALUE else value]
        return STATUS_OK, [le.encode_list(items, req.codec, ctx.session.compact_double)]
    if op == LOCK:
        values = req.post_values(2, "LOCK")
        shared = _lock_type(values[0] if values else None)
        timeout = values[1] if len(values) > 1 else None
        if timeout is not None:
            if isinstance(timeout, str) or isinstance(timeout, bool):
                raise NativeError("LOCK time-out must be a number of seconds")
            timeout = None if timeout < 0 else float(timeout)
        got = ctx.locks.acquire(ctx.session, name, path, shared, timeout)
        return STATUS_OK, [1 if got else 0]
    # UNLOCK
    values = req.post_values(1, "UNLOCK")
    ctx.locks.release(ctx.session, name, path, _lock_type(values[0] if values else None))
    return STATUS_OK, []


def _lock_type(value):
    if value in (None, "", "E", "e"):
        return False
    if value in ("S", "s"):
        return True
    raise NativeError('lock type must be "E" (exclusive) or "S" (shared), got %r' % (value,))


def _serve_bare(ctx, op):
    t = ctx.transaction
    if op == UNLOCK_ALL:
        ctx.locks.release_all(ctx.session)
        return STATUS_OK, []
    if op == TSTART:
        return STATUS_OK, [t.start()]
    if op == TCOMMIT:
        return STATUS_OK, [t.commit()]
    if op == TROLLBACK:
        return STATUS_OK, [t.rollback()]
    if op == TROLLBACK_ONE:
        return STATUS_OK, [t.rollback(1)]
    return STATUS_OK, [t.level]


def _arguments(req):
    """The function's arguments: values, ByRef for those passed by reference."""
    args, refs = [], []
    for e in req.args:
        v = req.value(e)
        if e.by_reference:
            ref = ByRef(v)
            refs.append(ref)
            args.append(ref)
        else:
            args.append(v)
    return args, refs


def _outgoing(ctx, value):
    """A reply value: server objects go out as references the client holds."""
    if isinstance(value, tuple):
        return tuple(_outgoing(ctx, v) for v in value)
    if hasattr(value, "oref") and hasattr(value, "class_name"):
        ctx.session.objects.hand_out(value.oref)
        return le.Oref(str(value.oref))
    if isinstance(value, ByRef):
        return _outgoing(ctx, value.value)
    return value


def _run(ctx, req, fn, leading=()):
    args, refs = _arguments(req)
    req.no_post("a call")
    try:
        result = fn(ctx, *leading, *args)
    except (NativeError, PeerClosed, ProtocolViolation):
        raise  # a client gone while host code ran ends the session
    except GlobalError as e:
        raise NativeError(str(e))
    except TypeError as e:
        raise NativeError("wrong arguments: %s" % e)
    except Exception as e:  # server code failing must not end the session
        raise NativeError("<%s> %s" % (e.__class__.__name__, e))
    values = [_outgoing(ctx, result)] if req.op in VALUE_CODES else []
    values += [_outgoing(ctx, r.value) for r in refs]
    return STATUS_OK, values


def _serve_code(ctx, req):
    op = req.op
    if op in CLASS_CODES:
        cls, method = req.name(0, "class name"), req.name(1, "method name")
        fn = CLASS_METHODS.get((cls, method))
        if fn is None:
            if all(c != cls for c, _ in CLASS_METHODS):
                raise NativeError("Class %s does not exist" % cls)
            raise NativeError("Method %s does not exist in %s" % (method, cls))
        return _run(ctx, req, fn)
    if op in ROUTINE_CODES:
        rtn, label = req.name(0, "routine name"), req.name(1, "label")
        fn = ROUTINES.get((rtn, label))
        if fn is None:
            if all(r != rtn for r, _ in ROUTINES):
                raise NativeError("Routine %s does not exist" % rtn)
            raise NativeError("Label %s does not exist in routine %s" % (label, rtn))
        return _run(ctx, req, fn)
    target = req.names[0]
    if target.type not in (le.ITEM_OREF_BYTES, le.ITEM_OREF_UNICODE):
        raise NativeError("the target of an instance call must be an object reference")
    obj = ctx.object(req.value(target))
    member = req.name(1, "member name")
    cls = OBJECT_CLASSES.get(obj.class_name)
    if op in (GET_PROPERTY, SET_PROPERTY):
        if req.args:
            raise NativeError("a property takes no arguments")
        if cls is None or member not in cls.properties:
            raise NativeError("Property %s does not exist in %s" % (member, obj.class_name))
        if op == GET_PROPERTY:
            req.no_post("GET_PROPERTY")
            return STATUS_OK, [_outgoing(ctx, obj.properties.get(member))]
        values = req.post_values(1, "SET_PROPERTY")
        if not values:
            raise NativeError("SET_PROPERTY needs the value to set")
        obj.properties[member] = values[0]
        return STATUS_OK, []
    fn = cls.methods.get(member) if cls is not None else None
    if fn is None:
        raise NativeError("Method %s does not exist in %s" % (member, obj.class_name))
    return _run(ctx, req, fn, (obj,))


def serve(session, op, body):
    """(status, reply values) of one native call; raises NativeError."""
    req = NativeRequest(op, body, session.codec)
    ctx = Context(session)
    try:
        if op in NODE_CODES:
            return _serve_node(ctx, req)
        if op in BARE_CODES:
            return _serve_bare(ctx, op)
        return _serve_code(ctx, req)
    except GlobalError as e:
        raise NativeError(str(e))
    except (decimal.InvalidOperation, ArithmeticError) as e:
        raise NativeError("arithmetic error: %s" % (e.__class__.__name__,))


# ----------------------------------------------------- built-in server code


def _num(v):
    return glb.to_number(v.value if isinstance(v, ByRef) else v)


@class_method("Pantu.Calc", "Add")
def _calc_add(ctx, a, b):
    return glb.add(_num(a), _num(b))


@class_method("Pantu.Calc", "Multiply")
def _calc_multiply(ctx, a, b):
    a, b = _num(a), _num(b)
    return a * b if isinstance(a, int) and isinstance(b, int) else glb.to_number(
        decimal.Decimal(a) * decimal.Decimal(b))


@class_method("Pantu.Calc", "Divide")
def _calc_divide(ctx, a, b):
    a, b = _num(a), _num(b)
    if b == 0:
        raise NativeError("Division by zero in Pantu.Calc.Divide")
    return glb.to_number(decimal.Decimal(a) / decimal.Decimal(b))


@class_method("Pantu.Calc", "DivMod")
def _calc_divmod(ctx, a, b, quotient, remainder):
    """Whole-number division into two by-reference arguments; returns 1."""
    a, b = int(_num(a)), int(_num(b))
    if b == 0:
        raise NativeError("Division by zero in Pantu.Calc.DivMod")
    quotient.value, remainder.value = divmod(a, b)
    return 1


@class_method("Pantu.Calc", "NamedSquare")
def _calc_named_square(ctx, x):
    """A two-part answer: a label and a value."""
    x = _num(x)
    return ("square", x * x)


@class_method("Pantu.Calc", "Fail")
def _calc_fail(ctx, text):
    raise NativeError(str(text))


@class_method("Pantu.Text", "Echo")
def _text_echo(ctx, value=None):
    return value


@class_method("Pantu.Text", "Concat")
def _text_concat(ctx, *parts):
    return "".join("" if p is None else str(p) for p in parts)


@class_method("Pantu.Text", "Upper")
def _text_upper(ctx, text):
    """Upper-cases a by-reference argument in place; returns its length."""
    if not isinstance(text, ByRef):
        raise NativeError("Upper needs its argument by reference")
    text.value = "" if text.value is None else str(text.value).upper()
    return len(text.value)


@class_method("Pantu.Text", "Fill")
def _text_fill(ctx, *refs):
    """Gives the by-reference arguments an integer, a text, a decimal, a
    double and null, in turn (by-value arguments are skipped); returns how
    many it filled."""
    kinds = [42, "filled", decimal.Decimal("2.5"), 0.25, None]
    n = 0
    for r in refs:
        if isinstance(r, ByRef):
            r.value = kinds[n % len(kinds)]
            n += 1
    return n


object_class("Demo.Sailor", Name="", Age=0)


@class_method("Pantu.Registry", "NewPerson")
def _registry_new_person(ctx, name, age=0):
    return ctx.new_object("Demo.Sailor", Name=name or "", Age=_num(age))


@class_method("Pantu.Registry", "Shared")
def _registry_shared(ctx):
    """The same object every time it is asked for, in one session."""
    session = ctx.session
    obj = getattr(session, "_native_shared", None)
    if obj is None or session.objects.get(obj.oref) is None:
        obj = ctx.new_object("Demo.Sailor", Name="Orla Venn", Age=41)
        obj.server_refs = 1  # the session keeps it
        session._native_shared = obj
    return obj


@class_method("Pantu.Registry", "ClassOf")
def _registry_class_of(ctx, obj):
    return ctx.object(obj).class_name


@class_method("Pantu.Registry", "Count")
def _registry_count(ctx):
    """How many server objects the session has open."""
    return len(ctx.session.objects)


@class_method("Pantu.Console", "Written")
def _console_written(ctx):
    """Everything the client sent through %WriteOutput, joined."""
    return "".join("" if v is None else str(v) for v in ctx.session.output)


# ---- host objects, reached while the client waits for a native call ----
#
# The client runs host code for the server in the middle of its own call: the
# server constructs a host object, calls a method, sets and reads a property,
# then lets the object go. A host method may call the server again, which
# answers with host requests of its own, as deep as the host code goes.

HOST_EXCEPTION = msg.code("Y5")
HOST_CONSTRUCT, HOST_METHOD = msg.code("YA"), msg.code("YU")
HOST_GET, HOST_SET = msg.code("YV"), msg.code("YB")


def _host_request(ctx, mtype, *parts):
    """One host request; the decoded reply values, undefined ones as None.
    An EXCEPTION reply fails the native call with the host's text."""
    session = ctx.session
    body = b"".join(parts)
    rtype, reply = session.call_client(mtype, body)
    values = [None if e.type == le.ITEM_UNDEF else le.decode_value(e, session.codec)
              for e in le.iter_elements(reply)]
    if rtype == HOST_EXCEPTION:
        raise NativeError("Host error: %s" % (values[0] if values else ""))
    if rtype != mtype:
        raise NativeError("host answered %d to request %d" % (rtype, mtype))
    return values


def _enc(ctx, value):
    return le.encode_value(value, ctx.session.codec, ctx.session.compact_double)


def _releasing(*orefs):
    return le.encode_int(len(orefs)) + b"".join(le.encode_int(o) for o in orefs)


def _host_value(values):
    """The result of a method or property reply: "value" and the value, or
    "object" and a reference."""
    if len(values) < 2 or values[0] not in ("value", "object"):
        raise NativeError("malformed host reply: %r" % (values,))
    return values[1]


@class_method("Pantu.Host", "Visit")
def _host_visit(ctx, class_name, ctor_arg, method, method_arg, prop, *new_value):
    """Constructs class_name(ctor_arg) on the client, calls method(method_arg),
    sets prop to new_value when one is given, reads prop and releases the
    object. Returns "<method result>|<property value>"."""
    holder = ctx.session.objects.create(objmod.PROXY_CLASS)
    oref = holder.oref
    released = False
    try:
        _host_request(ctx, HOST_CONSTRUCT, _releasing(), le.encode_int(oref),
                      le.encode_text(str(class_name)), le.encode_int(1), _enc(ctx, ctor_arg))
        scope = le.encode_text("%d@%s" % (oref, class_name))
        result = _host_value(_host_request(ctx, HOST_METHOD, _releasing(), scope,
                                           le.encode_text(str(method)),
                                           le.encode_int(1), _enc(ctx, method_arg)))
        if new_value:
            _host_request(ctx, HOST_SET, _releasing(), scope,
                          le.encode_text(str(prop)), _enc(ctx, new_value[0]))
        value = _host_value(_host_request(ctx, HOST_GET, _releasing(), scope,
                                          le.encode_text(str(prop))))
        # The object goes with the release list of the next request.
        released = True
        _host_request(ctx, HOST_METHOD, _releasing(oref), le.encode_text("Utility"),
                      le.encode_text("getGatewayThreadCount"), le.encode_int(0))
        return "|".join("" if v is None else str(v) for v in (result, value))
    finally:
        if not released:
            try:
                _host_request(ctx, HOST_METHOD, _releasing(oref), le.encode_text("Utility"),
                              le.encode_text("getGatewayThreadCount"), le.encode_int(0))
            except NativeError:
                pass
        ctx.session.objects.release([oref])


@class_method("Pantu.Host", "Reach")
def _host_reach(ctx, class_name, prop, method, method_arg):
    """Reads prop of class_name on the client (class-level, no object), and
    when the host hands an object over, calls method(method_arg) on it and
    releases it. Returns "value|<property>" or "object|<method result>":
    how a server would walk from an allowed name to whatever it leads to."""
    scope = le.encode_text(str(class_name))
    values = _host_request(ctx, HOST_GET, _releasing(), scope, le.encode_text(str(prop)))
    held = _host_value(values)
    if values[0] == "value":
        return "value|%s" % ("" if held is None else held)
    oref = int(str(held).split("@")[0])
    try:
        result = _host_value(_host_request(ctx, HOST_METHOD, _releasing(), le.encode_text("%d@%s" % (oref, prop)),
                                           le.encode_text(str(method)), le.encode_int(1), _enc(ctx, method_arg)))
    finally:
        try:
            _host_request(ctx, HOST_METHOD, _releasing(oref), le.encode_text("Utility"),
                          le.encode_text("getGatewayThreadCount"), le.encode_int(0))
        except NativeError:
            pass
    return "object|%s" % ("" if result is None else result)


@object_method("Demo.Sailor", "Greet")
def _person_greet(ctx, obj, greeting="Hello"):
    return "%s, %s!" % (greeting, obj.properties["Name"])


@object_method("Demo.Sailor", "Birthday")
def _person_birthday(ctx, obj):
    obj.properties["Age"] = glb.add(_num(obj.properties["Age"]), 1)
    return obj.properties["Age"]


@object_method("Demo.Sailor", "Rename")
def _person_rename(ctx, obj, new_name, old_name=None):
    """Renames; the previous name comes back through a by-reference argument."""
    if isinstance(old_name, ByRef):
        old_name.value = obj.properties["Name"]
    obj.properties["Name"] = new_name or ""


@routine("PantuMath", "Square")
def _math_square(ctx, n):
    n = _num(n)
    return n * n


@routine("PantuMath", "Swap")
def _math_swap(ctx, a, b):
    if not (isinstance(a, ByRef) and isinstance(b, ByRef)):
        raise NativeError("Swap needs both arguments by reference")
    a.value, b.value = b.value, a.value


@routine("PantuLog", "Add")
def _log_add(ctx, text):
    """Appends text to ^PantuLog(n), n counting from 1."""
    n = ctx.store.increment("PantuLog", (), 1, ctx.transaction.journal)
    ctx.set_global("PantuLog", (n,), "" if text is None else text)
