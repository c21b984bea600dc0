"""The gateway host: the extension callback over Python objects, driven
here as the library drives it (pantu._pantu._host_call)."""

import gc
import os
import shutil
import sys
import tempfile
import unittest
import weakref

import pantu
from pantu import _pantu
from server import ServerTest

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


if __name__ == "__main__":
    unittest.main()
