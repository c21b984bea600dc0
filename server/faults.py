"""Fault injection: misbehaviours a test can ask of the server.

A fault is written  KIND[:ARG][@WHEN].

KIND (ARG) -- what happens to the reply of a matching request:
    delay:MS              wait MS milliseconds, then reply normally
    chunk:SIZE            send the reply as chunks of at most SIZE body bytes
    ping                  send a ping notice (count 0, type YQ) before the reply
    server-request[:XY]   send a server-initiated request (even count, type XY,
                          default YQ, empty body) before the reply
    trickle:MS            send the reply one byte at a time, MS milliseconds
                          apart (the header's bytes too)
    ping-every:MS         before the reply, PACED_STEPS ping notices, MS
                          milliseconds apart
    request-every:MS      before the reply, PACED_STEPS server requests (type
                          YQ), MS milliseconds apart
    empty-chunks:MS       before the reply, PACED_STEPS empty chunks of it
                          (high bit set, no body), MS milliseconds apart
                          (the pacing faults keep a client that bounds only
                          each read waiting far longer than its time-out)
    close-before-reply    close the connection instead of replying
    close-mid-header      send 7 of the 14 header bytes, then close
    close-mid-reply[:K]   send the header and K body bytes (default: half the
                          body), then close; an empty body is announced as 16
                          bytes and 4 of them sent
    wrong-seq[:D]         reply with count = request count + D (default 2)
    oversized[:LEN]       announce a body of LEN bytes (default 2147483647),
                          send the real body, then close
    garbage[:TEXT]        send TEXT (default GARBAGE_TEXT) instead of a reply,
                          then close
    garbage-handshake[:TEXT]  garbage with WHEN defaulting to HS
    malformed             reply with a body that is a broken list element
    malformed-first       the same, but in a request with two replies ("DQ",
                          "SQ", "DS") for the first one (the metadata or the
                          outputs); the rows still follow
    disconnect-notice     send a disconnect notice (count 0, type Y4) instead
                          of the reply, then close
    status:N              reply with the status N (a signed SQLCODE, e.g.
                          -400) and the text "Injected failure N" instead of
                          the real reply; the session goes on
    forget-prepared       before serving the request, drop every prepared
                          statement of the session (the client's next use of
                          one gets status 404)
    stream-skew:D         from this request on, stream contents ("JS") carry
                          D bytes more (D > 0: zero bytes appended) or fewer
                          (D < 0) than their announced size says

WHEN -- which requests it applies to (default: "any"):
    any      every request after the login
    all      every request, the handshake and login included
    XY       every request of message type XY (HS, CN, TC, GI, Y9, ...)
    sysio    every sysio request; sysioN only sysio code N
    N        the N-th request of the connection (the handshake is 1)
    XY#K     the K-th request of type XY
"""

GARBAGE_TEXT = "GARBAGE FROM THE SERVER\r\n"

# Faults that change how the normal reply is sent but still send it.
DECORATING = ("delay", "chunk", "ping", "server-request",
              "trickle", "ping-every", "request-every", "empty-chunks")
# How many notices, requests or empty chunks a pacing fault sends.
PACED_STEPS = 50
# Faults that replace the reply; the first one that matches wins.
REPLACING = ("close-before-reply", "close-mid-header", "close-mid-reply",
             "wrong-seq", "oversized", "garbage", "malformed",
             "malformed-first", "disconnect-notice", "status")

# Faults that act on the session before the request is served.
ACTIONS = ("forget-prepared", "stream-skew")

_INT_ARG = {"delay": None, "chunk": None, "close-mid-reply": -1,
            "trickle": None, "ping-every": None, "request-every": None,
            "empty-chunks": None,
            "wrong-seq": 2, "oversized": 0x7FFFFFFF}
_NO_ARG = ("ping", "close-before-reply", "close-mid-header", "malformed",
           "malformed-first",
           "disconnect-notice", "forget-prepared")


class FaultSpecError(ValueError):
    pass


class Fault:
    __slots__ = ("kind", "arg", "when", "text")

    def __init__(self, kind, arg, when, text):
        self.kind = kind
        self.arg = arg
        self.when = when      # ("any"|"all"|"type"|"sysio"|"index"|"nth", value)
        self.text = text

    def __repr__(self):
        return "Fault(%s)" % self.text

    def matches(self, request_type_name, index, type_index, logged_in):
        kind, value = self.when
        if kind == "any":
            return logged_in
        if kind == "all":
            return True
        if kind == "index":
            return index == value
        if kind == "type":
            return request_type_name == value
        if kind == "nth":
            return request_type_name == value[0] and type_index == value[1]
        if kind == "sysio":
            if not request_type_name.startswith("sysio"):
                return False
            return value is None or request_type_name == "sysio%d" % value
        return False


def _parse_when(text):
    if text in ("any", "all"):
        return (text, None)
    if text.isdigit():
        n = int(text)
        if n < 1:
            raise FaultSpecError("request index must be 1 or more: %s" % text)
        return ("index", n)
    if text.startswith("sysio"):
        rest = text[5:]
        if rest and not rest.isdigit():
            raise FaultSpecError("bad sysio selector: %s" % text)
        return ("sysio", int(rest) if rest else None)
    if "#" in text:
        letters, k = text.split("#", 1)
        if len(letters) != 2 or not k.isdigit() or int(k) < 1:
            raise FaultSpecError("bad selector: %s" % text)
        return ("nth", (letters, int(k)))
    if len(text) == 2:
        return ("type", text)
    raise FaultSpecError("bad selector: %s" % text)


def parse_fault(text):
    """Parse one fault; FaultSpecError with a readable reason if it is bad."""
    written = text.strip()
    body, when_text = written, None
    if "@" in written:
        body, when_text = written.rsplit("@", 1)
    kind, arg_text = body, None
    if ":" in body:
        kind, arg_text = body.split(":", 1)
    if kind not in DECORATING and kind not in REPLACING \
            and kind not in ACTIONS and kind != "garbage-handshake":
        raise FaultSpecError("unknown fault kind: %s" % kind)
    if kind == "garbage-handshake":
        kind = "garbage"
        if when_text is None:
            when_text = "HS"
    if kind in _NO_ARG:
        if arg_text is not None:
            raise FaultSpecError("fault %s takes no argument" % kind)
        arg = None
    elif kind in _INT_ARG:
        if arg_text is None:
            if _INT_ARG[kind] is None:
                raise FaultSpecError("fault %s needs a number" % kind)
            arg = _INT_ARG[kind]
        else:
            try:
                arg = int(arg_text, 0)
            except ValueError:
                raise FaultSpecError("fault %s needs a number, got %r"
                                     % (kind, arg_text))
            if arg < 0 or (kind == "chunk" and arg == 0) or arg > 0xFFFFFFFF:
                raise FaultSpecError("fault %s: %s is out of range"
                                     % (kind, arg_text))
    elif kind == "status":
        try:
            arg = int(arg_text or "", 0)
        except ValueError:
            raise FaultSpecError("fault status needs a number, got %r"
                                 % arg_text)
        if not -0x8000 <= arg <= 0x7FFF:
            raise FaultSpecError("fault status: %s is out of range" % arg_text)
    elif kind == "stream-skew":
        try:
            arg = int(arg_text or "", 0)
        except ValueError:
            raise FaultSpecError("fault stream-skew needs a number, got %r"
                                 % arg_text)
    elif kind == "server-request":
        arg = arg_text or "YQ"
        if len(arg.encode("latin-1", "replace")) != 2:
            raise FaultSpecError("server-request needs a two-letter type")
    else:  # garbage
        arg = arg_text if arg_text is not None else GARBAGE_TEXT
        if not arg:
            raise FaultSpecError("garbage needs some text")
    when = _parse_when(when_text) if when_text is not None else ("any", None)
    return Fault(kind, arg, when, written)


def parse_faults(texts):
    return [parse_fault(t) for t in texts]


# Session settings a login may choose through its namespace: name -> whether
# it takes a positive integer (else it takes no value).
SESSION_OPTIONS = {"fetch-size": True, "fast-select": False,
                   "forget-prepared": False}


def _session_option(option, options):
    name, _, value = option.partition("=")
    if options is None or name not in SESSION_OPTIONS:
        return False
    if SESSION_OPTIONS[name]:
        if not value.isdigit() or not 0 < int(value) <= 1000000:
            raise FaultSpecError("%s needs a number from 1 to 1000000: %s"
                                 % (name, option))
        options[name] = int(value)
    elif value:
        raise FaultSpecError("%s takes no value" % name)
    else:
        options[name] = True
    return True


def split_namespace(ns, options=None):
    """Split "NS;fault=F;next-fault=F" into (NS, faults, next_faults).

    This is how a test that can only choose a login's namespace asks for a
    fault on its own connection (fault=) or on the next connection the server
    accepts (next-fault=; the way to reach the handshake of a connection).
    With an options dictionary, session settings (SESSION_OPTIONS) are
    accepted too and stored in it.
    """
    parts = ns.split(";")
    faults, next_faults = [], []
    for option in parts[1:]:
        if option.startswith("fault="):
            faults.append(parse_fault(option[len("fault="):]))
        elif option.startswith("next-fault="):
            next_faults.append(parse_fault(option[len("next-fault="):]))
        elif _session_option(option, options):
            pass
        elif option:
            raise FaultSpecError("unknown namespace option: %s" % option)
    return parts[0], faults, next_faults


class FaultPlan:
    """The faults of one connection."""

    def __init__(self, faults=()):
        self.faults = list(faults)

    def extend(self, faults):
        self.faults.extend(faults)

    def select(self, request_type_name, index, type_index, logged_in):
        """(decorating faults, the replacing fault or None) for a request."""
        decorating, replacing = [], None
        for f in self.faults:
            if not f.matches(request_type_name, index, type_index, logged_in):
                continue
            if f.kind in DECORATING:
                decorating.append(f)
            elif f.kind in REPLACING and replacing is None:
                replacing = f
        return decorating, replacing

    def actions(self, request_type_name, index, type_index, logged_in):
        """The faults that act on the session before this request."""
        return [f for f in self.faults if f.kind in ACTIONS
                and f.matches(request_type_name, index, type_index, logged_in)]
