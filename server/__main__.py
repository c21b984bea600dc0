"""python3 -m server: run the reference server.

The first line written to standard output is the port the server listens on
(a second line follows with the TLS port when --tls-port is given), flushed at
once, so that a test harness can start the server on port 0 and read where it
went.  Everything else goes to standard error.
"""

import argparse
import ipaddress
import logging
import os
import signal
import socket
import sys
import threading

from . import charset
from .faults import FaultSpecError, parse_fault
from .server import DEFAULT_INSTALL_DIR, Config, Server
from .users import DEFAULT_NAMESPACES, Users, UsersError

log = logging.getLogger("server")


def build_parser():
    p = argparse.ArgumentParser(
        prog="python3 -m server",
        description="Reference server for libpantucore tests, benchmarks and "
                    "the demo (SQLite behind it).")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0,
                   help="port to listen on; 0 picks a free one (default 0)")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                   help="speak TLS with this certificate and key (PEM)")
    p.add_argument("--tls-ca", metavar="CAFILE",
                   help="with --tls: demand client certificates signed by CAFILE")
    p.add_argument("--tls-port", type=int, metavar="N",
                   help="with --tls: keep --port plain TCP and listen for TLS on "
                        "N as well (0 picks a free one)")
    p.add_argument("--db", metavar="PATH",
                   help="SQLite database file (default: a private temporary "
                        "database removed at exit)")
    p.add_argument("--users", metavar="FILE",
                   help="users file, one name:password[:NS1,NS2] per line; "
                        "replaces the built-in users")
    p.add_argument("--user", action="append", default=[], metavar="NAME[:NS1,NS2]",
                   help="add a user whose password is in the environment "
                        "variable PANTU_PASSWORD_<NAME> (repeatable); "
                        "replaces the built-in users")
    p.add_argument("--demo-users", action="store_true",
                   help="keep the built-in accounts beside --users and --user")
    p.add_argument("--namespace", action="append", default=[], metavar="NAME",
                   help="add a namespace to %s (repeatable)"
                        % ", ".join(DEFAULT_NAMESPACES).replace("%", "%%"))
    p.add_argument("--charset", default="UNICODE", choices=sorted(charset.CHARSETS),
                   help="character set the server announces (default UNICODE)")
    p.add_argument("--protocol", type=int, default=67, metavar="N",
                   help="highest protocol version to answer (default 67)")
    p.add_argument("--no-compact-double", action="store_true",
                   help="do not offer compact doubles")
    p.add_argument("--no-delimited-ids", action="store_true",
                   help="report delimited identifiers off")
    p.add_argument("--install-dir", default=DEFAULT_INSTALL_DIR, metavar="DIR",
                   help="installation directory reported to clients "
                        "(default: the directory holding server/)")
    p.add_argument("--fault", action="append", default=[], metavar="FAULT",
                   help="inject a fault on every connection (repeatable); "
                        "see server/README.md")
    p.add_argument("--testing", action="store_true",
                   help="let logins ask for faults (namespace options fault= "
                        "and next-fault=); for test harnesses only")
    p.add_argument("--chunk-size", type=int, metavar="N",
                   help="send every reply in chunks of at most N body bytes")
    p.add_argument("--max-message", type=int, default=64 << 20, metavar="BYTES",
                   help="largest request body accepted (default 64 MiB)")
    p.add_argument("--session-memory", type=int, default=16 << 20, metavar="BYTES",
                   help="most bytes one connection may make the server keep "
                        "(clients' answers; default 16 MiB); past it the "
                        "connection is closed")
    p.add_argument("--stream-memory", type=int, default=512 << 20, metavar="BYTES",
                   help="most bytes of long values (streams) all sessions "
                        "together keep for clients to read (default 512 MiB)")
    p.add_argument("--max-sessions", type=int, default=200, metavar="N",
                   help="sessions served at once (default 200); further "
                        "connections are refused")
    p.add_argument("--login-timeout", type=float, default=30.0, metavar="SECONDS",
                   help="time a connection has to log in (default 30; 0: none)")
    p.add_argument("--statement-timeout", type=float, default=30.0,
                   metavar="SECONDS",
                   help="longest SQLite may work on one request (default 30; 0: none)")
    p.add_argument("--admin", action="append", default=[], metavar="NAME",
                   help="treat this user as an administrator too (repeatable; "
                        "LedgerAdmin always is)")
    p.add_argument("--lenient-seq", action="store_true",
                   help="accept requests whose sequence numbers do not run "
                        "1, 3, 5, ...")
    p.add_argument("--fetch-size", type=int, default=100, metavar="ROWS",
                   help="rows per reply of a query (default 100)")
    p.add_argument("--fast-select", action="store_true",
                   help="grant fast select at login: query rows travel as "
                        "one element each")
    p.add_argument("--forget-prepared", action="store_true",
                   help="keep no prepared statement: every prepared "
                        "execution gets status 404")
    p.add_argument("--no-prepared-cache", action="store_true",
                   help="tell clients not to cache prepared statements")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (the parent died)")
    p.add_argument("--verbose", "-v", action="store_true",
                   help="log every message to standard error")
    return p


def users_from_args(args, namespaces):
    """The users the options name; the built-in accounts when they name
    none, or with --demo-users."""
    if not args.users and not args.user:
        return Users()
    users = Users.from_file(args.users) if args.users else Users((), admins=())
    if args.users:
        warn_if_readable(args.users, "the users file")
    known = {n.upper() for n in namespaces}
    for entry in args.user:
        name, password, allowed = Users.parse_user_option(entry)
        if allowed is not None and any(n.upper() not in known for n in allowed):
            # Not repeated: an old-style NAME:PASSWORD lands here.
            raise UsersError("--user %s: a namespace in its list does not exist "
                             "(the form is NAME[:NS1,NS2]; the password is "
                             "read from %s)" % (name, Users.password_variable(name)))
        users.add(name, password, allowed)
    if args.demo_users:
        users.add_builtin()
    return users


def warn_if_readable(path, what):
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    if mode & 0o077:
        log.warning("warning: %s %s can be read by other users (chmod 600)",
                    what, path)


def exposure_warnings(config, builtin_users):
    """What an operator should hear before leaving the server reachable from
    other machines."""
    if is_loopback(config.host):
        return []
    warnings = []
    plain = config.tls_cert is None or config.tls_port is not None
    if plain:
        warnings.append(
            "warning: listening on %s without TLS: logins (their passwords only "
            "scrambled, which anyone can undo) and data cross the network "
            "readable; use --tls, or --host 127.0.0.1" % (config.host or "every interface"))
    if builtin_users:
        warnings.append(
            "warning: the built-in test accounts (known passwords) can log in "
            "from other machines; name the users with --users or --user")
    if config.testing:
        warnings.append(
            "warning: --testing lets any client that logs in break other "
            "clients' sessions (fault injection); it is for test harnesses")
    return warnings


def is_loopback(host):
    if not host:
        return False  # every interface
    try:
        addresses = {info[4][0] for info in
                     socket.getaddrinfo(host, None, socket.AF_INET)}
    except (OSError, UnicodeError):
        return False
    return bool(addresses) and all(ipaddress.ip_address(a).is_loopback
                                   for a in addresses)


def config_from_args(args):
    namespaces = list(DEFAULT_NAMESPACES) + args.namespace
    users = users_from_args(args, namespaces)
    if args.chunk_size is not None and args.chunk_size < 1:
        raise ValueError("--chunk-size must be at least 1")
    for name in args.admin:
        users.make_admin(name)
    if args.session_memory < 0 or args.max_sessions < 1 or args.stream_memory < 0:
        raise ValueError("--session-memory and --stream-memory must be 0 or more, "
                         "--max-sessions 1 or more")
    if args.login_timeout < 0 or args.statement_timeout < 0:
        raise ValueError("time-outs must be 0 or more")
    if args.fetch_size < 1:
        raise ValueError("--fetch-size must be at least 1")
    if args.tls_ca and not args.tls:
        raise ValueError("--tls-ca needs --tls")
    if args.tls_port is not None and not args.tls:
        raise ValueError("--tls-port needs --tls")
    return Config(
        host=args.host, port=args.port, tls_port=args.tls_port,
        tls_cert=args.tls[0] if args.tls else None,
        tls_key=args.tls[1] if args.tls else None,
        tls_ca=args.tls_ca, db_path=args.db, users=users,
        namespaces=namespaces, testing=args.testing,
        charset=args.charset, protocol_version=args.protocol,
        compact_double=not args.no_compact_double,
        delimited_ids=0 if args.no_delimited_ids else 1,
        install_dir=args.install_dir,
        faults=[parse_fault(f) for f in args.fault],
        chunk_size=args.chunk_size, max_message=args.max_message,
        lenient_sequence=args.lenient_seq,
        session_memory=args.session_memory, max_sessions=args.max_sessions,
        stream_memory=args.stream_memory,
        login_timeout=args.login_timeout,
        statement_seconds=args.statement_timeout, fetch_size=args.fetch_size,
        fast_select=args.fast_select, forget_prepared=args.forget_prepared,
        prepared_cache=not args.no_prepared_cache)


def main(argv=None):
    args = build_parser().parse_args(argv)
    logging.basicConfig(stream=sys.stderr,
                        level=logging.INFO if args.verbose else logging.WARNING,
                        format="server: %(message)s")
    try:
        config = config_from_args(args)
    except (FaultSpecError, UsersError, ValueError, OSError) as e:
        print("server: %s" % e, file=sys.stderr)
        return 2
    for text in exposure_warnings(config, not (args.users or args.user) or args.demo_users):
        log.warning("%s", text)
    server = Server(config)
    try:
        ports = server.start()
    except (OSError, ValueError) as e:
        print("server: cannot listen: %s" % e, file=sys.stderr)
        server.stop(notify=False)
        return 1
    # The handlers only raise a flag. Setting a threading.Event from a signal
    # handler can deadlock: the handler runs in the main thread, which may be
    # holding the Event's own lock inside wait() at that moment. They are in
    # place before the port is printed, so a parent that stops us as soon as
    # it has read the port is always heard.
    stop_requested = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop_requested.append(True))
    for port in ports:
        sys.stdout.write("%d\n" % port)
    sys.stdout.flush()

    stdin_closed = threading.Event()
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            stdin_closed.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    while not stop_requested and not stdin_closed.wait(0.2):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
