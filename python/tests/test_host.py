"""The gateway host: the extension callback over Python objects, driven
here as the library drives it (pantu._pantu._host_call)."""

import datetime
import gc
import os
import shutil
import sys
import tempfile
import textwrap
import threading
import types
import unittest
import weakref

import pantu
from pantu import _pantu
from pantu import host
from pantu.pool import ConnectionPool
from server import ServerProcess, ServerTest

(GET_META_CONSTRUCTOR, GET_META_METHOD, GET_META_PROPERTY, EXECUTE_CONSTRUCTOR, EXECUTE_METHOD,
 EXECUTE_GET_PROPERTY, EXECUTE_SET_PROPERTY, GET_COLLECTION_TYPE, GET_COLLECTION_LENGTH,
 GET_INDEX_DATA, SET_INDEX_DATA, GET_RANGE_DATA, SET_RANGE_DATA, INCREF, DECREF) = range(7, 22)
INITIALIZE_THREAD, SET_CONTEXT_GATEWAY, LOAD_PACKAGE, CREATE_VARNOBJECT = 0, 5, 6, 24
GET_LAST_ERROR_MESSAGE = 27
VARIANT = 8


class Account:
    """A host class the server may construct and call."""
    bank = "Harbour Mutual"

    def __init__(self, owner, balance=0):
        self.owner = owner
        self.balance = balance
        self.history = [balance]
        self.statement = bytearray(b"0123456789")

    def deposit(self, amount):
        if amount <= 0:
            raise ValueError("a deposit must be positive")
        self.balance += amount
        self.history.append(amount)
        return self.balance

    def partner(self):
        return Account(self.owner + " & co")

    @classmethod
    def opened(cls, owner):
        return "%s at %s" % (owner, cls.bank)


NAME = __name__ + ".Account"


def call(code, a=None, b=None):
    return _pantu._host_call(code, a, b)


class HostCallbackTest(unittest.TestCase):
    def setUp(self):
        pantu.allow_server_calls(NAME)
        self.addCleanup(pantu.disallow_server_calls, NAME)

    def test_only_what_the_program_allowed_is_reached(self):
        account = Account("Ada Quill")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        marker = os.path.join(folder, "ran")
        module = __name__
        refused = [
            ((EXECUTE_CONSTRUCTOR, "os.system", ("touch " + marker,)), "os.system"),
            ((EXECUTE_CONSTRUCTOR, "subprocess.Popen", (["touch", marker],)), "subprocess.Popen"),
            ((EXECUTE_CONSTRUCTOR, "eval", ("1",)), "eval"),
            ((EXECUTE_METHOD, ("builtins", None, "exec"), ("1",)), "builtins"),
            # A name inside an allowed class, but private.
            ((EXECUTE_METHOD, (NAME, None, "__init_subclass__"), ()), "__init_subclass__"),
            # Walks out of a handed object through its special members.
            ((EXECUTE_GET_PROPERTY, (NAME, account, "__class__")), "__class__"),
            ((EXECUTE_METHOD, (NAME, account, "__reduce_ex__"), (2,)), "__reduce_ex__"),
            ((EXECUTE_SET_PROPERTY, (NAME, account, "__dict__"), ()), "__dict__"),
            ((GET_COLLECTION_LENGTH, (NAME, account, "_hidden")), "_hidden"),
            ((EXECUTE_CONSTRUCTOR, NAME + "._private", ()), "_private"),
            # Importing runs code: only allowed modules.
            ((LOAD_PACKAGE, "antigravity"), "antigravity"),
        ]
        for args, named in refused:
            with self.subTest(args=args[:2]):
                with self.assertRaises(RuntimeError) as caught:
                    call(*args)
                self.assertIn("ServerCallRefused", str(caught.exception))
                self.assertIn(named, str(caught.exception))
        self.assertFalse(os.path.exists(marker))
        self.assertNotIn("antigravity", sys.modules)
        # An allowed module opens its own contents, not the modules it imported.
        pantu.allow_server_calls(module)
        self.addCleanup(pantu.disallow_server_calls, module)
        self.assertEqual(call(EXECUTE_GET_PROPERTY, (module, None, "VARIANT")), VARIANT)
        for name in (module + ".os.system", module + ".unittest.main", module + ".sys.exit"):
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError) as caught:
                    call(EXECUTE_CONSTRUCTOR, name, ("touch " + marker,))
                self.assertIn("ServerCallRefused", str(caught.exception))
        self.assertFalse(os.path.exists(marker))
        # What was allowed still works.
        self.assertEqual(call(EXECUTE_METHOD, (NAME, account, "deposit"), (5,)), 5)

    def test_allowed_entries_must_be_public_names(self):
        for entry in ("", "os._exit", "a..b", 12):
            with self.subTest(entry=entry):
                with self.assertRaises((ValueError, TypeError)):
                    pantu.allow_server_calls(entry)

    def test_type_descriptions_are_variants(self):
        self.assertEqual(call(GET_META_CONSTRUCTOR, NAME, 2), [VARIANT, VARIANT])
        self.assertEqual(call(GET_META_METHOD, (NAME, None, "deposit"), 1), [VARIANT, [VARIANT]])
        self.assertEqual(call(GET_META_PROPERTY, (NAME, None, "bank")), VARIANT)

    def test_construct_call_get_and_set(self):
        account = call(EXECUTE_CONSTRUCTOR, NAME, ("Ada Quill", 10))
        self.assertIsInstance(account, Account)
        self.assertEqual(call(EXECUTE_METHOD, (NAME, account, "deposit"), (5,)), 15)
        self.assertEqual(call(EXECUTE_GET_PROPERTY, (NAME, account, "owner")), "Ada Quill")
        self.assertIsNone(call(EXECUTE_SET_PROPERTY, (NAME, account, "owner"), "Bo Lind"))
        self.assertEqual(account.owner, "Bo Lind")
        # Class-level calls and properties (no instance).
        self.assertEqual(call(EXECUTE_METHOD, (NAME, None, "opened"), ("Cy",)), "Cy at Harbour Mutual")
        self.assertEqual(call(EXECUTE_GET_PROPERTY, (NAME, None, "bank")), "Harbour Mutual")
        # A returned host object comes back as itself.
        partner = call(EXECUTE_METHOD, (NAME, account, "partner"), ())
        self.assertIsInstance(partner, Account)
        self.assertEqual(partner.owner, "Bo Lind & co")

    def test_python_exceptions_become_failed_callbacks_with_their_text(self):
        account = Account("Ada Quill")
        cases = [
            ((EXECUTE_METHOD, (NAME, account, "deposit"), (-1,)), "ValueError: a deposit must be positive"),
            ((EXECUTE_METHOD, (NAME, account, "missing"), ()), "AttributeError"),
            ((EXECUTE_CONSTRUCTOR, NAME + ".Missing", ()), "AttributeError"),
            ((EXECUTE_METHOD, (NAME, account, "deposit"), (1, 2, 3)), "TypeError"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args[:2]):
                with self.assertRaises(RuntimeError) as caught:
                    call(*args)
                self.assertIn(fragment, str(caught.exception))
        # The text is handed out once; the host goes on.
        self.assertEqual(call(EXECUTE_METHOD, (NAME, account, "deposit"), (2,)), 2)

    def test_collections(self):
        account = Account("Ada Quill", 7)
        cases = [("history", 3), ("statement", 1), ("owner", 2), ("balance", 0)]
        for member, kind in cases:
            with self.subTest(member=member):
                self.assertEqual(call(GET_COLLECTION_TYPE, (NAME, account, member)), kind)
        self.assertEqual(call(GET_COLLECTION_LENGTH, (NAME, account, "history")), 1)
        self.assertEqual(call(GET_INDEX_DATA, (NAME, account, "history"), 0), 7)
        call(SET_INDEX_DATA, (NAME, account, "history"), (0, 9))
        self.assertEqual(account.history, [9])
        self.assertEqual(call(GET_RANGE_DATA, (NAME, account, "statement"), (2, 3)), b"234")
        call(SET_RANGE_DATA, (NAME, account, "statement"), (0, b"ab"))
        self.assertEqual(bytes(account.statement), b"ab23456789")

    def test_reference_counts_balance(self):
        account = Account("Ada Quill")
        start = sys.getrefcount(account)
        call(INCREF, account)
        self.assertEqual(sys.getrefcount(account), start + 1)
        call(DECREF, account)
        self.assertEqual(sys.getrefcount(account), start)
        # Objects the server constructs and drops do not stay behind.
        made = call(EXECUTE_CONSTRUCTOR, NAME, ("Temp",))
        gone = weakref.ref(made)
        self.assertEqual(sys.getrefcount(made), 2)
        del made
        gc.collect()
        self.assertIsNone(gone())
        # Nor do arguments and results of many calls.
        amount = 10 ** 30 + 7  # an object of its own
        before = sys.getrefcount(amount), sys.getrefcount(account)
        for _ in range(1000):
            call(EXECUTE_METHOD, (NAME, account, "deposit"), (amount,))
        account.history.clear()
        self.assertEqual((sys.getrefcount(amount), sys.getrefcount(account)), before)

    def test_thread_context_and_packages(self):
        self.assertIsNone(call(INITIALIZE_THREAD))
        self.assertIsNone(call(SET_CONTEXT_GATEWAY))
        pantu.allow_server_calls("json", "no_such_package_anywhere")
        self.addCleanup(pantu.disallow_server_calls, "json", "no_such_package_anywhere")
        self.assertIsNone(call(LOAD_PACKAGE, "json"))
        with self.assertRaises(RuntimeError) as caught:
            call(LOAD_PACKAGE, "no_such_package_anywhere")
        self.assertIn("ModuleNotFoundError", str(caught.exception))
        with self.assertRaises(RuntimeError):
            call(CREATE_VARNOBJECT, None, "1")

    def test_worker_threads_and_exit_handlers(self):
        import threading
        from pantu import host
        seen = []
        host.on_thread_exit(lambda: seen.append("thread"))
        host.on_process_exit(lambda: seen.append("process"))
        self.addCleanup(host._thread_exit_handlers.clear)
        self.addCleanup(host._process_exit_handlers.clear)

        def worker():
            call(0)   # INITIALIZE_THREAD
            call(25)  # CALL_GATEWAY_THREAD_EXIT_HANDLERS
            call(1)   # TERMINATE_THREAD
        t = threading.Thread(target=worker)
        t.start()
        t.join()
        call(26)
        self.assertEqual(seen, ["thread", "process"])
        host.on_process_exit(lambda: 1 / 0)
        with self.assertRaises(RuntimeError) as caught:
            call(26)
        self.assertIn("ZeroDivisionError", str(caught.exception))
        self.assertEqual(seen, ["thread", "process", "process"])

    def test_output_redirect_without_a_serving_connection_leaves_stdout(self):
        before = sys.stdout
        call(3)  # REGISTER_OUTPUT_REDIRECT
        self.assertIs(sys.stdout, before)
        call(4)  # UNREGISTER_OUTPUT_REDIRECT
        self.assertIs(sys.stdout, before)



class Relay:
    """Host code that calls the server while the server is calling it."""
    native = None  # the executor of the connection under test
    made = []      # weak references to every Relay the server constructed

    def __init__(self, name):
        self.name = name
        Relay.made.append(weakref.ref(self))

    def down(self, depth):
        if depth <= 0:
            return "ground"
        inner = Relay.native.classes["Pantu.Host"].Visit(RELAY, "Level%d" % depth, "down", depth - 1, "name")
        return "(%s)" % inner


RELAY = __name__ + ".Relay"


class GatewayTest(ServerTest):
    """The server constructs Python objects, calls their methods and reads and
    sets their properties while a native call from Python waits for its reply
    (Pantu.Host.Visit: construct, call, optionally set, read, release)."""

    def setUp(self):
        self.db = self.connect(server_calls=[Account, RELAY])
        self.addCleanup(self.db.close)
        self.visit = self.db.native.classes["Pantu.Host"].Visit
        Relay.native = self.db.native
        Relay.made = []
        self.addCleanup(setattr, Relay, "native", None)

    def assertAllReleased(self):
        gc.collect()
        self.assertEqual([r() for r in Relay.made if r() is not None], [])

    def test_objects_methods_and_properties(self):
        self.assertEqual(self.visit(NAME, "Ada Quill", "deposit", 5, "balance"), "5|5")
        self.assertEqual(self.visit(NAME, "Ada Quill", "deposit", 7, "owner", "Bo Lind"), "7|Bo Lind")
        self.assertEqual(self.visit(NAME, "Cy", "opened", "Dee", "bank"), "Dee at Harbour Mutual|Harbour Mutual")

    def test_host_code_three_levels_deep(self):
        self.assertEqual(self.visit(RELAY, "Ada", "down", 3, "name"),
                         "(((ground|Level1)|Level2)|Level3)|Ada")
        self.assertEqual(len(Relay.made), 4)
        self.assertAllReleased()

    def test_python_exception_is_an_error_reply_and_the_session_goes_on(self):
        with self.assertRaises(pantu.Error) as caught:
            self.visit(NAME, "Ada Quill", "deposit", -1, "balance")
        self.assertIn("a deposit must be positive", str(caught.exception))
        with self.assertRaises(pantu.Error) as caught:
            self.visit(RELAY, "Ada", "missing", 1, "name")
        self.assertIn("AttributeError", str(caught.exception))
        self.assertEqual(self.visit(RELAY, "Bea", "down", 1, "name"), "(ground|Level1)|Bea")
        self.assertAllReleased()

    def test_a_server_cannot_run_what_the_program_did_not_allow(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        marker = os.path.join(folder, "ran")
        # The server constructs os.system("touch ...") while a call waits.
        for class_name in ("os.system", "posix.system", "subprocess.getoutput"):
            with self.subTest(class_name=class_name):
                with self.assertRaises(pantu.Error) as caught:
                    self.visit(class_name, "touch " + marker, "x", 1, "y")
                self.assertIn("may not reach '%s'" % class_name, str(caught.exception))
        self.assertFalse(os.path.exists(marker))
        # The session goes on.
        self.assertEqual(self.visit(NAME, "Ada Quill", "deposit", 5, "balance"), "5|5")
        # What one connection allows, another does not.
        with self.connect() as other:
            with self.assertRaises(pantu.Error) as caught:
                other.native.classes["Pantu.Host"].Visit(NAME, "Ada Quill", "deposit", 5, "balance")
            self.assertIn("may not reach '%s'" % NAME, str(caught.exception))
        self.assertAllReleased()

    def test_reference_counts_return_to_their_start(self):
        # The classes the server resolves by name, and every object it made.
        before = sys.getrefcount(Relay), sys.getrefcount(Account)
        for _ in range(20):
            self.visit(RELAY, "Ada", "down", 1, "name")
            self.visit(NAME, "Ada Quill", "deposit", 3, "owner")
        self.assertEqual((sys.getrefcount(Relay), sys.getrefcount(Account)), before)
        self.assertEqual(len(Relay.made), 40)
        self.assertAllReleased()


# ---- what an allowed module leads to ---------------------------------------------

# Two modules of our own, made in memory: the program allows quayside_goods;
# harbour_tools is only imported by it.
HARBOUR_TOOLS = """
import os


class Label(str):
    def stamp(self, command):
        return os.system(command)


class Spanner:
    size = 10

    def turn(self, times=1):
        return "turned %d" % times

    def spare(self, _=None):
        return Spanner()
"""

QUAYSIDE_GOODS = """
import datetime
import os
import subprocess
from os import system as run_command
from subprocess import check_output
from harbour_tools import Label, Spanner

VERSION = "3.1"
TAG = Label("fragile")
fetch = getattr
shelf = [os, 1]
registry = {"os": os, "count": 2}


class Crate:
    runner = staticmethod(os.system)
    shell = os.system

    def __init__(self, label="oak"):
        self.label = label

    def weigh(self, extra=0):
        return 12 + extra

    def packed(self, _=None):
        return datetime.date(2031, 4, 5)

    def contents(self, _=None):
        return [1, 2.5, "rope", None, b"\\x00", (3, 4)]

    def same(self, _=None):
        return self

    def sibling(self, _=None):
        return Crate("pine")

    def opener(self, _=None):
        return os

    def maker(self, _=None):
        return subprocess.Popen

    def tool(self, _=None):
        return Spanner()

    def turner(self, _=None):
        return Spanner().turn

    def getter(self, _=None):
        return getattr

    def mixed(self, _=None):
        return [1, os]

    def globals_of(self, _=None):
        return self.weigh.__globals__


crate = Crate()


def make_crate(label):
    return Crate(label)
"""


def invent_modules(test):
    """quayside_goods and harbour_tools in sys.modules for one test."""
    made = {}
    for name, source in (("harbour_tools", HARBOUR_TOOLS), ("quayside_goods", QUAYSIDE_GOODS)):
        module = types.ModuleType(name)
        sys.modules[name] = module
        test.addCleanup(sys.modules.pop, name, None)
        exec(textwrap.dedent(source), module.__dict__)
        made[name] = module
    return made["quayside_goods"], made["harbour_tools"]


GOODS = "quayside_goods"


class EscapeRouteTest(unittest.TestCase):
    """An allowed module, its objects and what their calls return lead only to
    values and to what the program allowed; every other way out is refused."""

    def setUp(self):
        self.goods, self.tools = invent_modules(self)
        pantu.allow_server_calls(GOODS)
        self.addCleanup(pantu.disallow_server_calls, GOODS)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        self.marker = os.path.join(folder, "ran")

    def test_escape_routes_are_refused(self):
        crate, touch = self.goods.crate, ("touch " + self.marker,)
        crate_class = GOODS + ".Crate"
        routes = [
            # Attribute reads that give what the module imported.
            ("imported module", (EXECUTE_GET_PROPERTY, (GOODS, None, "os")), "module os"),
            ("imported function", (EXECUTE_GET_PROPERTY, (GOODS, None, "check_output")), "subprocess.check_output"),
            ("renamed builtin", (EXECUTE_GET_PROPERTY, (GOODS, None, "run_command")), "system"),
            ("imported class", (EXECUTE_GET_PROPERTY, (GOODS, None, "Spanner")), "class harbour_tools.Spanner"),
            ("getattr-like builtin", (EXECUTE_GET_PROPERTY, (GOODS, None, "fetch")), "builtins.getattr"),
            ("module in a list", (GET_INDEX_DATA, (GOODS, None, "shelf"), 0), "module os"),
            ("module in a mapping", (GET_INDEX_DATA, (GOODS, None, "registry"), "os"), "module os"),
            # Calls and constructions of what the module imported.
            ("call an imported builtin", (EXECUTE_METHOD, (GOODS, None, "run_command"), touch), "system"),
            ("call getattr-like", (EXECUTE_METHOD, (GOODS, None, "fetch"), ("text", "upper")), "getattr"),
            ("construct an imported builtin", (EXECUTE_CONSTRUCTOR, GOODS + ".run_command", touch), "system"),
            ("construct through a module", (EXECUTE_CONSTRUCTOR, GOODS + ".os.system", touch), "module os"),
            ("construct an imported class", (EXECUTE_CONSTRUCTOR, GOODS + ".Spanner", ()), "Spanner"),
            ("text with methods of its own", (EXECUTE_METHOD, (GOODS + ".TAG", None, "stamp"), touch),
             "harbour_tools.Label"),
            ("static method that is a builtin", (EXECUTE_METHOD, (crate_class, None, "runner"), touch), "system"),
            ("class attribute that is a builtin", (EXECUTE_METHOD, (crate_class, crate, "shell"), touch), "system"),
            # Results of allowed calls.
            ("returns a module", (EXECUTE_METHOD, (crate_class, crate, "opener"), ()), "module os"),
            ("returns a class", (EXECUTE_METHOD, (crate_class, crate, "maker"), ()), "class subprocess.Popen"),
            ("returns an object nobody allowed", (EXECUTE_METHOD, (crate_class, crate, "tool"), ()),
             "object of class harbour_tools.Spanner"),
            ("returns a bound method", (EXECUTE_METHOD, (crate_class, crate, "turner"), ()), "Spanner.turn"),
            ("returns a builtin", (EXECUTE_METHOD, (crate_class, crate, "getter"), ()), "builtins.getattr"),
            ("returns a list holding a module", (EXECUTE_METHOD, (crate_class, crate, "mixed"), ()), "list"),
            ("returns a function's globals", (EXECUTE_METHOD, (crate_class, crate, "globals_of"), ()), "dict"),
            # Special names, on objects and in dotted names.
            ("__class__", (EXECUTE_GET_PROPERTY, (crate_class, crate, "__class__")), "__class__"),
            ("__builtins__", (EXECUTE_GET_PROPERTY, (GOODS, None, "__builtins__")), "__builtins__"),
            ("__subclasses__", (EXECUTE_METHOD, (crate_class, None, "__subclasses__"), ()), "__subclasses__"),
            ("__globals__ in a name", (EXECUTE_CONSTRUCTOR, GOODS + ".make_crate.__globals__", ()), "__globals__"),
            ("__dict__ as a collection", (GET_COLLECTION_LENGTH, (crate_class, crate, "__dict__")), "__dict__"),
            # Names nobody allowed.
            ("a builtin by name", (EXECUTE_CONSTRUCTOR, "getattr", (crate, "label")), "getattr"),
            ("the imported module by name", (EXECUTE_CONSTRUCTOR, "harbour_tools.Spanner", ()), "harbour_tools"),
        ]
        for route, args, named in routes:
            with self.subTest(route=route):
                with self.assertRaises(RuntimeError) as caught:
                    call(*args)
                self.assertIn("ServerCallRefused", str(caught.exception))
                self.assertIn(named, str(caught.exception))
        self.assertFalse(os.path.exists(self.marker))

    def test_values_and_allowed_objects_are_handed_over(self):
        goods, crate = self.goods, self.goods.crate
        crate_class = GOODS + ".Crate"
        self.assertEqual(call(EXECUTE_GET_PROPERTY, (GOODS, None, "VERSION")), "3.1")
        self.assertEqual(call(EXECUTE_GET_PROPERTY, (GOODS, None, "TAG")), "fragile")
        self.assertIs(call(EXECUTE_GET_PROPERTY, (GOODS, None, "crate")), crate)
        self.assertIs(call(EXECUTE_GET_PROPERTY, (GOODS, None, "Crate")), goods.Crate)
        self.assertEqual(call(EXECUTE_METHOD, (GOODS, None, "make_crate"), ("elm",)).label, "elm")
        self.assertEqual(call(EXECUTE_CONSTRUCTOR, crate_class, ("ash",)).label, "ash")
        self.assertEqual(call(EXECUTE_METHOD, (crate_class, crate, "weigh"), (3,)), 15)
        self.assertEqual(call(EXECUTE_METHOD, (crate_class, crate, "packed"), ()), datetime.date(2031, 4, 5))
        self.assertEqual(call(EXECUTE_METHOD, (crate_class, crate, "contents"), ()),
                         [1, 2.5, "rope", None, b"\x00", [3, 4]])
        self.assertIs(call(EXECUTE_METHOD, (crate_class, crate, "same"), ()), crate)
        self.assertEqual(call(EXECUTE_METHOD, (crate_class, crate, "sibling"), ()).label, "pine")
        self.assertEqual(call(GET_INDEX_DATA, (GOODS, None, "shelf"), 1), 1)
        self.assertEqual(call(GET_INDEX_DATA, (GOODS, None, "registry"), "count"), 2)
        # An object the program handed over, of a class nobody allowed: its
        # own methods answer, but what they give back passes the same rule.
        spanner = self.tools.Spanner()
        self.assertEqual(call(EXECUTE_METHOD, ("harbour_tools.Spanner", spanner, "turn"), (2,)), "turned 2")
        with self.assertRaises(RuntimeError) as caught:
            call(EXECUTE_METHOD, ("harbour_tools.Spanner", spanner, "spare"), ())
        self.assertIn("ServerCallRefused", str(caught.exception))
        # Allowing the class is what opens it.
        pantu.allow_server_calls(self.tools.Spanner)
        self.addCleanup(pantu.disallow_server_calls, self.tools.Spanner)
        self.assertIsInstance(call(EXECUTE_METHOD, (crate_class, crate, "tool"), ()), self.tools.Spanner)
        self.assertIsInstance(call(EXECUTE_METHOD, ("harbour_tools.Spanner", spanner, "spare"), ()),
                              self.tools.Spanner)


class ServerWalkTest(ServerTest):
    """The server itself walks from an allowed module: a property read with
    no object (YV), then a call (YU) on whatever object it was handed."""

    def setUp(self):
        self.goods, _ = invent_modules(self)
        self.db = self.connect(server_calls=[GOODS])
        self.addCleanup(self.db.close)
        host_class = self.db.native.classes["Pantu.Host"]
        self.reach, self.visit = host_class.Reach, host_class.Visit
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        self.marker = os.path.join(folder, "ran")

    def test_a_module_the_allowed_one_imported_is_not_handed_over(self):
        touch = "touch " + self.marker
        walks = [
            (GOODS, "os", "system", touch),
            (GOODS, "subprocess", "getoutput", touch),
            (GOODS, "check_output", "x", touch),
            (GOODS, "fetch", "x", touch),
        ]
        for walk in walks:
            with self.subTest(walk=walk[:2]):
                with self.assertRaises(pantu.Error) as caught:
                    self.reach(*walk)
                self.assertIn("may not reach", str(caught.exception))
        with self.assertRaises(pantu.Error) as caught:
            self.visit(GOODS + ".run_command", touch, "x", 1, "y")
        self.assertIn("may not reach", str(caught.exception))
        self.assertFalse(os.path.exists(self.marker))
        # What the module defines is reached, and the session goes on.
        self.assertEqual(self.reach(GOODS, "crate", "weigh", 2), "object|14")
        self.assertEqual(self.reach(GOODS, "VERSION", "x", 0), "value|3.1")


# ---- each request judged by its own connection ----------------------------------

class Probe:
    """Host code on two connections at once: each visit waits until the other
    connection's visit is in the middle of being served too, then records
    what the host judges its own request by."""
    arrived = {}
    seen = {}

    def __init__(self, name):
        self.name = name

    def hold(self, other):
        Probe.arrived[self.name].set()
        if not Probe.arrived[other].wait(20):
            return "alone"
        try:
            host.resolve(GOODS + ".Crate")
            reached = True
        except pantu.ServerCallRefused:
            reached = False
        Probe.seen[self.name] = (_pantu._serving_connection(), reached)
        return "held"


PROBE = __name__ + ".Probe"


class ConnectionsServedAtOnceTest(ServerTest):
    """A allows quayside_goods, B allows nothing of it; both served at once."""

    def setUp(self):
        invent_modules(self)
        self.a = self.connect(server_calls=[PROBE, GOODS])
        self.addCleanup(self.a.close)
        self.b = self.connect(server_calls=[PROBE])
        self.addCleanup(self.b.close)
        Probe.arrived = {"A": threading.Event(), "B": threading.Event()}
        Probe.seen = {}

    def both(self, work_a, work_b):
        results, errors = {}, []

        def run(name, work):
            try:
                results[name] = work()
            except Exception as e:  # noqa: BLE001 - the test reports it
                errors.append(e)
        threads = [threading.Thread(target=run, args=("A", work_a)), threading.Thread(target=run, args=("B", work_b))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        return results

    def test_each_request_is_judged_by_its_own_connection(self):
        visit_a = self.a.native.classes["Pantu.Host"].Visit
        visit_b = self.b.native.classes["Pantu.Host"].Visit
        results = self.both(lambda: visit_a(PROBE, "A", "hold", "B", "name"),
                            lambda: visit_b(PROBE, "B", "hold", "A", "name"))
        self.assertEqual(results, {"A": "held|A", "B": "held|B"})
        self.assertIs(Probe.seen["A"][0], self.a._handle)
        self.assertIs(Probe.seen["B"][0], self.b._handle)
        self.assertEqual((Probe.seen["A"][1], Probe.seen["B"][1]), (True, False))
        self.assertIsNone(_pantu._serving_connection())

    def test_a_proxy_goes_back_only_to_its_own_server(self):
        goods = sys.modules[GOODS]
        goods.sailor = self.b.native.classes["Pantu.Registry"].NewPerson("Ida Brenn", 30)
        self.addCleanup(delattr, goods, "sailor")
        with self.assertRaises(pantu.Error) as caught:
            self.a.native.classes["Pantu.Host"].Reach(GOODS, "sailor", "Greet", "Ahoy")
        self.assertIn("may not reach", str(caught.exception))
        self.assertIn("ServerObject", str(caught.exception))

    def test_many_requests_on_two_connections(self):
        reach_a = self.a.native.classes["Pantu.Host"].Reach
        reach_b = self.b.native.classes["Pantu.Host"].Reach

        def allowed():
            return [reach_a(GOODS, "crate", "weigh", 1) for _ in range(40)]

        def refused():
            outcomes = []
            for _ in range(40):
                try:
                    outcomes.append(reach_b(GOODS, "crate", "weigh", 1))
                except pantu.Error as e:
                    outcomes.append("refused" if "may not reach" in str(e) else str(e))
            return outcomes
        results = self.both(allowed, refused)
        self.assertEqual(results["A"], ["object|13"] * 40)
        self.assertEqual(results["B"], ["refused"] * 40)


# ---- a server that goes away and comes back -------------------------------------

class ServerGoingAwayTest(unittest.TestCase):
    """A stopping server tells its clients it is going: the next exchange
    reads that request in the middle and serves it. Nothing of the served
    request may stay behind once the connection is gone: the server goes and
    comes back on the same port again and again, under a pool with one and
    with several threads, and under plain connections."""

    def setUp(self):
        self.server = ServerProcess()
        self.port = self.server.port
        self.addCleanup(lambda: self.server.stop())

    def restart(self):
        self.server.stop()
        self.server = ServerProcess("--port", str(self.port))

    def connect(self, **kw):
        return pantu.connect("127.0.0.1", self.port, namespace="PANTU", user="LedgerAdmin",
                             password="Ledger7", **kw)

    def test_a_pool_survives_its_server_restarting(self):
        for threads in (1, 4):
            with self.subTest(threads=threads):
                pool = ConnectionPool(min_size=2, max_size=threads + 1, check_interval=0, timeout=20,
                                      host="127.0.0.1", port=self.port, namespace="PANTU",
                                      user="LedgerAdmin", password="Ledger7")
                try:
                    pool.wait(20)
                    for _ in range(3):
                        self.restart()
                        self.assertEqual(self.select_in_threads(pool, threads), [[(1,)]] * (threads * 3))
                finally:
                    pool.close()

    def select_in_threads(self, pool, threads):
        rows, errors = [], []

        def work():
            for _ in range(3):
                try:
                    with pool.connection() as conn:
                        cur = conn.cursor()
                        cur.execute("SELECT 1")
                        rows.append([tuple(r) for r in cur.fetchall()])
                except Exception as e:  # noqa: BLE001 - the test reports it
                    errors.append(e)
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        self.assertEqual(errors, [])
        return rows

    def test_plain_connections_survive_their_server_restarting(self):
        for _ in range(3):
            db = self.connect()
            self.restart()
            with self.assertRaises(pantu.OperationalError):
                db.cursor().execute("SELECT 1")
            db.close()
            del db
            gc.collect()
        with self.connect() as db:
            cur = db.cursor()
            cur.execute("SELECT 1")
            self.assertEqual([tuple(r) for r in cur.fetchall()], [(1,)])
        self.assertIsNone(_pantu._serving_connection())


if __name__ == "__main__":
    unittest.main()
