// Native calls against the reference server, through the public header only:
// globals, locks, transactions, server code, by-reference arguments and
// objects crossing the link. Arguments follow the host convention of
// docs/c-binding.md (primary / secondary name, counted arguments, post values).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "pantucore.h"

using namespace pantu;
using pantu_test::ServerProcess;

namespace {

using Owned = std::unique_ptr<Variable>;

// ---- a host that counts what the library asks of it ----------------------

struct Host {
    // Counts every callback the library makes, keyed by its code, so tests can check how many
    // proxies were created and how many INCREF calls arrived. SetUp clears it before each test.
    std::map<ExtensionCallbackCode, int> calls;
    // A deque is used because push_back at its end leaves existing elements where they are. The
    // callback hands out the address of the stored string as the proxy, and a vector could move
    // those strings when it grows.
    std::deque<std::wstring> proxies;  // one per CREATE_VARNOBJECT, holding the reference text
};
// A function-local static lets the plain callback function reach the host without captures. SetUp
// replaces it with a fresh Host, so counts cover one test only.
Host& host() {
    static Host h;
    return h;
}

// The library calls this for each host request. For CREATE_VARNOBJECT it records the text sent in
// arg2 and returns an extension object pointing at that stored string, so a proxy's identity is
// its address inside proxies. Every other code gets a NONE.
Variable* callback(ExtensionCallbackCode code, Variable* /*arg1*/, Variable* arg2) {
    host().calls[code]++;
    if (code == CREATE_VARNOBJECT) {
        // A missing arg2 still pushes an empty string, so proxies stays at one entry per creation.
        host().proxies.push_back(arg2 ? arg2->get_wstring() : std::wstring());
        return Variable::new_extension_object(&host().proxies.back());
    }
    return Variable::new_none();
}

std::wstring lastMessage() { return pantucore_getLastError()->errorMessage; }
std::string shown() {
    std::string narrow;
    // Narrows the wide message for gtest output. Each character at or above 128 becomes '?', so
    // "été" prints as "?t?".
    for (wchar_t c : lastMessage()) narrow.push_back(c < 128 ? static_cast<char>(c) : '?');
    return narrow;
}

Variable* str(const char* s) { return Variable::new_string(s); }
Variable* num(long v) { return Variable::new_integer(v); }
// An ARRAY taking the given Variables.
Variable* list(std::initializer_list<Variable*> items) {
    Variable* a = Variable::new_array(items.size());
    size_t i = 0;
    // The array takes each given pointer, and whatever set_array_item returns is freed here.
    // Callers therefore pass freshly made Variables that nothing else holds.
    for (Variable* v : items) delete a->set_array_item(i++, v);
    return a;
}
Owned newReference(Variable* value, MetaType type = MetaType::NONE) {
    // The value is freed when this returns. The new reference is made with no core object, and the
    // optional type is passed with it.
    Owned held(value);
    return Owned(pantucore_executeVARNReference(VARNReferenceCode::NEW, nullptr, type, held.get()));
}
// What a reference holds now, as stored.
Owned valueOf(const Owned& reference) {
    // With MetaType::NONE the value comes back in the kind it is stored as. Other tests pass
    // STRING or INTEGER to have it converted instead.
    return Owned(pantucore_executeVARNReference(VARNReferenceCode::GET_VALUE, reference->get_core_object(),
                                                MetaType::NONE, nullptr));
}
std::wstring textOf(const Variable* v) {
    // "(null)" marks a missing result and "(none)" marks a value that would not convert, so both
    // stay distinct from empty text.
    if (v == nullptr) return L"(null)";
    Owned w(v->convert_to_wstring_variable());
    return w ? w->get_wstring() : L"(none)";
}

class Native : public ::testing::Test {
protected:
    // All tests share one server. Each test uses its own global names (NtTree, NtBal, NtVault,
    // NtObj).
    static void SetUpTestSuite() { s_server = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        host() = Host();
        // If an ASSERT fails here the test stops, but TearDown still runs, which is why it checks
        // each pointer for null.
        connection = connect();
        ASSERT_NE(connection, nullptr) << shown();
        varn = pantucore_createVARN(connection);
        ASSERT_NE(varn, nullptr) << shown();
    }
    void TearDown() override {
        // The executor is released before the connection it was made from, the reverse of creation
        // order.
        if (varn) pantucore_decrementReferenceCount(varn);
        if (connection) pantucore_decrementReferenceCount(connection);
    }
    static CoreObject* connect() {
        // Also used by the lock test to open a second, independent connection that has the same
        // host callback.
        return pantucore_createConnection(reinterpret_cast<void*>(&callback), L"127.0.0.1", s_server->port(), L"PANTU",
                                          L"LedgerAdmin", L"Ledger7", 10, false, nullptr, L"tcp", true, 0, nullptr);
    }

    // One native call; every Variable given is taken (and freed) here.
    Owned call(NativeCode code, MetaType type, Variable* primary, Variable* secondary = nullptr,
               Variable* args = nullptr, Variable* post = nullptr, CoreObject* on = nullptr) {
        // These wrappers free every argument once the library returns, on success or failure. Null
        // arguments stay null.
        Owned p(primary), s(secondary), a(args), v(post);
        // Calls go to the fixture's executor unless `on` names another, as the lock test does for
        // the second connection.
        return Owned(pantucore_executeNative(on ? on : varn, code, type, p.get(), s.get(), a.get(), v.get()));
    }
    Owned method(const char* cls, const char* name, Variable* args, MetaType type = MetaType::VARIANT) {
        // The class name is primary and the method name secondary. VARIANT leaves the result in
        // the kind the server sent.
        return call(VALUE_CLASSMETHOD, type, str(cls), str(name), args);
    }
    // Used to prove that a failed call never reached the server. Each call to it adds one request
    // of its own.
    int64_t requestCount() { return method("Pantu.Diagnostics", "RequestCount", list({}), MetaType::INTEGER)->get_int64(); }

    static ServerProcess* s_server;
    CoreObject* connection = nullptr;
    CoreObject* varn = nullptr;
};
ServerProcess* Native::s_server = nullptr;

}  // namespace

TEST_F(Native, GlobalsSetReadWalkCountAndKill) {
    const char* g = "^NtTree";
    for (long sub : {30L, 4L, 12L}) {
        // Sets the numeric subscripts 30, 4 and 12 to ten times themselves, so 12 holds 120.
        ASSERT_NE(call(SET_NODE, MetaType::NONE, str(g), nullptr, list({num(sub)}), num(sub * 10)), nullptr) << shown();
    }
    // Node beta gets no value of its own, only the child (beta, 1). That is why DATA on beta later
    // reads 10.
    ASSERT_NE(call(SET_NODE, MetaType::NONE, str(g), nullptr, list({str("beta"), num(1)}), str("deep")), nullptr);
    // An empty subscript list addresses the root node of the global itself.
    ASSERT_NE(call(SET_NODE, MetaType::NONE, str(g), nullptr, list({}), str("top")), nullptr) << shown();

    EXPECT_EQ(call(GET_NODE, MetaType::INTEGER, str(g), nullptr, list({num(12)}))->get_int64(), 120);
    EXPECT_EQ(textOf(call(GET_NODE, MetaType::VARIANT, str(g), nullptr, list({})).get()), L"top");
    Owned missing = call(GET_NODE, MetaType::VARIANT, str(g), nullptr, list({num(5)}));
    ASSERT_NE(missing, nullptr) << shown();
    // A node that does not exist comes back as a NONE value, not null. Null is kept for failure.
    EXPECT_EQ(missing->get_type(), Variable::NONE);

    // Numbers first, in numeric order, then strings; "" starts and ends a walk.
    std::vector<std::wstring> walk;
    Owned at(str(""));
    for (;;) {
        // The post value gives the direction: 1 walks forward and -1 walks backward. Starting
        // backward from "" therefore gives the last subscript, beta.
        Owned next = call(ORDER, MetaType::VARIANT, str(g), nullptr, list({at->make_clone_COPY()}), num(1));
        ASSERT_NE(next, nullptr) << shown();
        if (textOf(next.get()).empty()) break;
        walk.push_back(textOf(next.get()));
        // The found subscript becomes the next starting point, and the walk ends when the server
        // returns "".
        at = std::move(next);
    }
    EXPECT_EQ(walk, (std::vector<std::wstring>{L"4", L"12", L"30", L"beta"}));
    EXPECT_EQ(textOf(call(ORDER, MetaType::STRING, str(g), nullptr, list({str("")}), num(-1)).get()), L"beta");

    // 11 means the root has both a value and descendants. beta's 10 means descendants only.
    EXPECT_EQ(call(DATA, MetaType::INTEGER, str(g), nullptr, list({}))->get_int64(), 11);
    EXPECT_EQ(call(DATA, MetaType::INTEGER, str(g), nullptr, list({str("beta")}))->get_int64(), 10);
    // Node 4 held 40, so incrementing it by 5 gives 45. With no post value, the missing node 99 is
    // incremented by 1 from nothing, giving 1.
    EXPECT_EQ(call(INCREMENT, MetaType::INTEGER, str(g), nullptr, list({num(4)}), num(5))->get_int64(), 45);
    EXPECT_EQ(call(INCREMENT, MetaType::INTEGER, str(g), nullptr, list({num(99)}))->get_int64(), 1);

    Owned sub = call(GET_SUBNODES, MetaType::VARNLIST, str(g), nullptr, list({str("beta")}));
    ASSERT_NE(sub, nullptr) << shown();
    ASSERT_EQ(sub->get_type(), Variable::VARNLIST);
    CoreObject* l = sub->get_core_object();
    // beta has one child, (beta, 1), and the list holds its subscript and its value, hence two
    // entries.
    EXPECT_EQ(Owned(pantucore_executeVARNList(VARNListCode::COUNT, l, MetaType::NONE, nullptr, nullptr))->get_int64(), 2);
    Owned second(num(2));  // positions count from 1: subscript, value
    EXPECT_EQ(textOf(Owned(pantucore_executeVARNList(VARNListCode::GET, l, MetaType::STRING, second.get(), nullptr)).get()),
              L"deep");

    // Killing beta also removes its child, so DATA on (beta, 1) reads 0. Killing with an empty
    // list then removes the whole global.
    ASSERT_NE(call(KILL_NODE, MetaType::NONE, str(g), nullptr, list({str("beta")})), nullptr);
    EXPECT_EQ(call(DATA, MetaType::INTEGER, str(g), nullptr, list({str("beta"), num(1)}))->get_int64(), 0);
    ASSERT_NE(call(KILL_NODE, MetaType::NONE, str(g), nullptr, list({})), nullptr);
    EXPECT_EQ(call(DATA, MetaType::INTEGER, str(g), nullptr, list({}))->get_int64(), 0);
}

TEST_F(Native, EveryKindOfServerCode) {
    // new_decimal(25, -1) is 25 × 10^-1 = 2.5, and 2 + 2.5 gives 4.5.
    EXPECT_EQ(textOf(method("Pantu.Calc", "Add", list({num(2), Variable::new_decimal(25, -1)})).get()), L"4.5");
    // A successful void call returns a NONE value rather than null.
    EXPECT_EQ(call(VOID_CLASSMETHOD, MetaType::NONE, str("Pantu.Text"), str("Echo"), list({str("x")}))->get_type(),
              Variable::NONE);
    // For this call the argument is a bare number, not a list.
    EXPECT_EQ(call(VALUE_FUNCTION, MetaType::INTEGER, str("PantuMath"), str("Square"), num(-7))->get_int64(), 49);
    ASSERT_NE(call(VOID_ROUTINE, MetaType::NONE, str("PantuLog"), str("Add"), list({str("opened")})), nullptr) << shown();
    EXPECT_EQ(textOf(call(GET_NODE, MetaType::STRING, str("PantuLog"), nullptr, list({num(1)})).get()), L"opened");

    Owned a = newReference(num(1)), b = newReference(str("two"));
    // Clones are passed because call frees its arguments. a and b still read the swapped values
    // afterwards, so each clone names the same reference as its original.
    ASSERT_NE(call(VOID_PROCEDURE, MetaType::NONE, str("PantuMath"), str("Swap"),
                   list({a->make_clone_COPY(), b->make_clone_COPY()})),
              nullptr)
        << shown();
    EXPECT_EQ(textOf(valueOf(a).get()), L"two");
    EXPECT_EQ(valueOf(b)->get_int64(), 1);

    // Asked for as TUPLE, the result arrives as an ARRAY of name and value: ("square", 36).
    Owned tuple = method("Pantu.Calc", "NamedSquare", list({num(6)}), MetaType::TUPLE);
    ASSERT_EQ(tuple->get_type(), Variable::ARRAY);
    EXPECT_EQ(textOf(tuple->get_array_item(0)), L"square");
    EXPECT_EQ(tuple->get_array_item(1)->get_int64(), 36);

    // A server object: its methods and properties, with the proxy as the target.
    Owned person = method("Pantu.Registry", "NewPerson", list({str("Tamsin Roe"), num(30)}));
    ASSERT_NE(person, nullptr) << shown();
    ASSERT_EQ(person->get_type(), Variable::EXT_OBJECT);
    // Builds a new target for each call, since call frees its primary. Each one wraps the same
    // proxy pointer that person holds.
    auto target = [&] { return Variable::new_extension_object(person->get_pointer()); };
    EXPECT_EQ(textOf(call(VALUE_METHOD, MetaType::STRING, target(), str("Greet"), list({str("Hi")})).get()),
              L"Hi, Tamsin Roe!");
    ASSERT_NE(call(VOID_METHOD, MetaType::NONE, target(), str("Birthday"), list({})), nullptr) << shown();
    // Age went from 30 to 31 through the Birthday call above.
    EXPECT_EQ(call(GET_PROPERTY, MetaType::INTEGER, target(), str("Age"))->get_int64(), 31);
    // The new property value travels as the post argument, and args stays null.
    ASSERT_NE(call(SET_PROPERTY, MetaType::NONE, target(), str("Name"), nullptr, str("T. Roe")), nullptr) << shown();
    EXPECT_EQ(textOf(call(GET_PROPERTY, MetaType::STRING, target(), str("Name")).get()), L"T. Roe");
    // old starts as NONE, and Rename stores the previous name in it.
    Owned old = newReference(Variable::new_none());
    ASSERT_NE(call(VOID_METHOD, MetaType::NONE, target(), str("Rename"), list({str("Tam"), old->make_clone_COPY()})),
              nullptr);
    EXPECT_EQ(textOf(valueOf(old).get()), L"T. Roe");
}

TEST_F(Native, ByReferenceArgumentsOfEveryKind) {
    // Fill gives its references an integer, a text, a decimal, a double and
    // null, in turn; each went out holding a value of another kind.
    std::vector<Owned> refs;
    // Each reference starts with a value of a different kind from the one Fill will give it. For
    // example, refs[2] starts as the double 1.5 and ends as the decimal 2.5, while refs[3] starts
    // as the decimal 3.14 and ends as the double 0.25.
    refs.push_back(newReference(str("was text")));
    refs.push_back(newReference(num(7)));
    refs.push_back(newReference(Variable::new_double(1.5)));
    refs.push_back(newReference(Variable::new_decimal(314, -2)));
    refs.push_back(newReference(Variable::new_string(L"\u00e9t\u00e9")));
    Variable* args = Variable::new_array(refs.size() + 1);
    delete args->set_array_item(0, refs[0]->make_clone_COPY());
    delete args->set_array_item(1, num(0));  // by value in between: not updated, not counted
    // The references after the first are shifted one slot right, to 2..5, to make room for the
    // by-value 0 at slot 1.
    for (size_t i = 1; i < refs.size(); ++i) delete args->set_array_item(i + 1, refs[i]->make_clone_COPY());
    Owned filled = method("Pantu.Text", "Fill", args, MetaType::INTEGER);
    ASSERT_NE(filled, nullptr) << shown();
    EXPECT_EQ(filled->get_int64(), 5);
    EXPECT_EQ(valueOf(refs[0])->get_int64(), 42);
    EXPECT_EQ(textOf(valueOf(refs[1]).get()), L"filled");
    EXPECT_EQ(textOf(valueOf(refs[2]).get()), L"2.5");
    EXPECT_EQ(valueOf(refs[2])->get_type(), Variable::DECIMAL);
    EXPECT_EQ(valueOf(refs[3])->get_double(), 0.25);
    EXPECT_EQ(valueOf(refs[4])->get_type(), Variable::NONE);

    // One reference as the whole argument list; text in and out.
    Owned word = newReference(Variable::new_string(L"gr\u00fcn"));
    EXPECT_EQ(method("Pantu.Text", "Upper", word->make_clone_COPY(), MetaType::INTEGER)->get_int64(), 4);
    EXPECT_EQ(textOf(valueOf(word).get()), L"GR\u00dcN");

    // The reference's own operations.
    CoreObject* r = refs[0]->get_core_object();
    // Converting on read gives text "42" and leaves the stored integer as it was.
    Owned asText(pantucore_executeVARNReference(VARNReferenceCode::GET_VALUE, r, MetaType::STRING, nullptr));
    EXPECT_EQ(textOf(asText.get()), L"42");
    // After SET_TYPE, GET_TYPE reports STRING and a plain read returns narrow text (CCHARS).
    EXPECT_EQ(Owned(pantucore_executeVARNReference(VARNReferenceCode::SET_TYPE, r, MetaType::STRING, nullptr))->get_type(),
              Variable::NONE);
    EXPECT_EQ(Owned(pantucore_executeVARNReference(VARNReferenceCode::GET_TYPE, r, MetaType::NONE, nullptr))->get_int64(),
              static_cast<int>(MetaType::STRING));
    EXPECT_EQ(Owned(pantucore_executeVARNReference(VARNReferenceCode::GET_VALUE, r, MetaType::NONE, nullptr))->get_type(),
              Variable::CCHARS);
    Owned seven(num(7));
    // The result is wrapped in a temporary so that it is freed at once.
    Owned(pantucore_executeVARNReference(VARNReferenceCode::SET_VALUE, r, MetaType::NONE, seven.get()));
    EXPECT_EQ(Owned(pantucore_executeVARNReference(VARNReferenceCode::GET_VALUE, r, MetaType::INTEGER, nullptr))->get_int64(),
              7);
    // A code made by casting a raw integer is refused with null.
    EXPECT_EQ(pantucore_executeVARNReference(static_cast<VARNReferenceCode>(9), r, MetaType::NONE, nullptr), nullptr);
    // varn is an executor, not a reference, so this fails with ERROR_BAD_ARG.
    EXPECT_EQ(pantucore_executeVARNReference(VARNReferenceCode::GET_VALUE, varn, MetaType::NONE, nullptr), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_BAD_ARG);
}

TEST_F(Native, AServerObjectReturnedTwiceIsOneHostProxy) {
    Owned first = method("Pantu.Registry", "Shared", list({}));
    Owned second = method("Pantu.Registry", "Shared", list({}));
    ASSERT_NE(first, nullptr) << shown();
    ASSERT_EQ(first->get_type(), Variable::EXT_OBJECT);
    // The same server object comes back as the same host pointer. There is one CREATE_VARNOBJECT,
    // but one INCREF for each time the object is returned.
    EXPECT_EQ(first->get_pointer(), second->get_pointer());
    EXPECT_EQ(host().calls[CREATE_VARNOBJECT], 1);
    EXPECT_EQ(host().calls[INCREF], 2);
    // The proxy's reference text, as the library sent it at creation. It is used to find the
    // object in the dumped maps.
    const std::wstring oref = host().proxies.front();
    std::wstring maps = Owned(pantucore_executeVARNConnection(connection, VARNConnectionCode::DUMP_PROXY_MAPS, nullptr))
                            ->get_wstring();
    EXPECT_NE(maps.find(L"VARNObjectMap:" + oref + L" = "), std::wstring::npos) << maps.c_str();
    EXPECT_NE(maps.find(L"PendingReleaseList:" + oref), std::wstring::npos);

    // Asked for as text, an object is not wanted and is queued for release.
    Owned asText = method("Pantu.Registry", "NewPerson", list({str("Ivo Stray")}), MetaType::STRING);
    ASSERT_NE(asText, nullptr) << shown();
    maps = Owned(pantucore_executeVARNConnection(connection, VARNConnectionCode::DUMP_PROXY_MAPS, nullptr))->get_wstring();
    EXPECT_NE(maps.find(L"PendingReleaseList:" + oref + L"," + textOf(asText.get())), std::wstring::npos);
    EXPECT_EQ(host().calls[CREATE_VARNOBJECT], 1);
}

TEST_F(Native, HostObjectsGoOutAsServerProxiesButNeverAsSubscripts) {
    int hostObject = 0;
    // Passing a host object makes the library call INCREF once and register the object.
    EXPECT_EQ(textOf(method("Pantu.Registry", "ClassOf", list({Variable::new_extension_object(&hostObject)})).get()),
              L"%Ruv.Uzoror.Object");
    EXPECT_EQ(host().calls[INCREF], 1);
    EXPECT_EQ(host().calls[ADDED_TO_OBJECT_REGISTRY], 1);

    // Taken before the failing calls. Afterwards only the second requestCount itself should have
    // added a request.
    const int64_t before = requestCount();
    for (NativeCode code : {SET_NODE, GET_NODE, LOCK}) {
        // Object subscripts are refused by the library for SET_NODE, GET_NODE and LOCK alike, each
        // with ERROR_GENERAL.
        Owned none = call(code, MetaType::NONE, str("NtObj"), nullptr, list({Variable::new_extension_object(&hostObject)}),
                          str("v"));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_GENERAL);
        EXPECT_EQ(lastMessage(), L"Object as global subscript not supported");
    }
    // An object given as the value to store is refused as well.
    EXPECT_EQ(call(SET_NODE, MetaType::NONE, str("NtObj"), nullptr, list({num(1)}), Variable::new_extension_object(&hostObject)),
              nullptr);
    // Nothing reached the server: only the count request itself is new.
    EXPECT_EQ(requestCount(), before + 1);
}

TEST_F(Native, AServerErrorIsTheLastErrorAndTheNextCallWorks) {
    EXPECT_EQ(method("Pantu.Calc", "Fail", list({str("ledger closed for audit")})), nullptr);
    // The server's own message becomes the last error. A later good call, 40 + 2, shows that the
    // executor still works.
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_GENERAL);
    EXPECT_EQ(lastMessage(), L"ledger closed for audit");
    EXPECT_EQ(method("Pantu.Nowhere", "Go", list({})), nullptr);
    EXPECT_EQ(lastMessage(), L"Class Pantu.Nowhere does not exist");
    EXPECT_EQ(method("Pantu.Calc", "Add", list({num(40), num(2)}), MetaType::INTEGER)->get_int64(), 42);
}

TEST_F(Native, TransactionsRollBackGlobalChanges) {
    ASSERT_NE(call(SET_NODE, MetaType::NONE, str("NtBal"), nullptr, list({num(1)}), num(100)), nullptr);
    // TSTART returns the new transaction level: 1 here and 2 when nested.
    EXPECT_EQ(call(TSTART, MetaType::INTEGER, nullptr)->get_int64(), 1);
    ASSERT_NE(call(SET_NODE, MetaType::NONE, str("NtBal"), nullptr, list({num(1)}), num(40)), nullptr);
    ASSERT_NE(call(SET_NODE, MetaType::NONE, str("NtBal"), nullptr, list({num(2)}), num(60)), nullptr);
    EXPECT_EQ(call(TSTART, MetaType::INTEGER, nullptr)->get_int64(), 2);
    ASSERT_NE(call(KILL_NODE, MetaType::NONE, str("NtBal"), nullptr, list({})), nullptr);
    // Rolling back one level undoes only the inner KILL. Node 2 keeps 60 and the level drops to 1.
    EXPECT_EQ(call(TROLLBACK_ONE, MetaType::INTEGER, nullptr)->get_int64(), 1);
    EXPECT_EQ(call(GET_NODE, MetaType::INTEGER, str("NtBal"), nullptr, list({num(2)}))->get_int64(), 60);
    EXPECT_EQ(call(GET_TLEVEL, MetaType::INTEGER, nullptr)->get_int64(), 1);
    // A full rollback returns level 0 and undoes the outer changes too. Node 1 is back to 100 and
    // node 2 is gone.
    EXPECT_EQ(call(TROLLBACK, MetaType::INTEGER, nullptr)->get_int64(), 0);
    EXPECT_EQ(call(GET_NODE, MetaType::INTEGER, str("NtBal"), nullptr, list({num(1)}))->get_int64(), 100);
    EXPECT_EQ(call(DATA, MetaType::INTEGER, str("NtBal"), nullptr, list({num(2)}))->get_int64(), 0);

    // Asked for as NONE, TSTART gives a NONE value instead of the level.
    EXPECT_EQ(call(TSTART, MetaType::NONE, nullptr)->get_type(), Variable::NONE);
    ASSERT_NE(call(SET_NODE, MetaType::NONE, str("NtBal"), nullptr, list({num(3)}), num(1)), nullptr);
    EXPECT_EQ(call(TCOMMIT, MetaType::INTEGER, nullptr)->get_int64(), 0);
    // A second commit has no open transaction and fails with the server's message.
    EXPECT_EQ(call(TCOMMIT, MetaType::INTEGER, nullptr), nullptr);
    EXPECT_EQ(lastMessage(), L"TCOMMIT without an open transaction");
    EXPECT_EQ(call(GET_NODE, MetaType::INTEGER, str("NtBal"), nullptr, list({num(3)}))->get_int64(), 1);
}

TEST_F(Native, TwoConnectionsContendForALock) {
    CoreObject* other = connect();
    ASSERT_NE(other, nullptr) << shown();
    // The second executor is made through the connection operation CREATE_VARN, not
    // pantucore_createVARN.
    Owned otherVarn(pantucore_executeVARNConnection(other, VARNConnectionCode::CREATE_VARN, nullptr));
    ASSERT_NE(otherVarn, nullptr) << shown();
    CoreObject* v2 = otherVarn->get_core_object();
    auto lock = [&](CoreObject* on, double seconds) {
        // The post list carries the lock mode "E" and a timeout in seconds. The result is 1 when
        // the lock is acquired and 0 when it is not.
        return call(LOCK, MetaType::INTEGER, str("^NtVault"), nullptr, list({num(1)}),
                    list({str("E"), Variable::new_double(seconds)}), on)
            ->get_int64();
    };
    EXPECT_EQ(lock(varn, 0), 1);
    // With a zero timeout the second executor gives up at once while the first holds the lock.
    EXPECT_EQ(lock(v2, 0), 0);
    // Atomic because the waiter thread writes it and the main thread reads it after join.
    std::atomic<int64_t> waited{-1};
    std::thread waiter([&] { waited = lock(v2, 10); });
    // The pause gives the waiter time to start waiting up to 10 seconds before the lock is freed,
    // so that it acquires the lock only after the unlock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_NE(call(UNLOCK, MetaType::NONE, str("^NtVault"), nullptr, list({num(1)}), str("E")), nullptr) << shown();
    waiter.join();
    EXPECT_EQ(waited.load(), 1);
    // The waiter now holds the lock, so the first executor is refused until UNLOCK_ALL on v2
    // releases it.
    EXPECT_EQ(lock(varn, 0), 0);
    ASSERT_NE(call(UNLOCK_ALL, MetaType::NONE, nullptr, nullptr, nullptr, nullptr, v2), nullptr);
    EXPECT_EQ(lock(varn, 0), 1);
    // The second executor is released before its connection.
    otherVarn.reset();
    pantucore_decrementReferenceCount(other);
}

TEST_F(Native, RedirectedOutputReachesTheServer) {
    Owned line(Variable::new_string(L"balance checked\n"));
    pantucore_writeRedirectedOutput(varn, 0, line.get());
    pantucore_writeRedirectedOutput(varn, 0, line.get());
    // Both writes reach the server in order, so the line appears twice.
    EXPECT_EQ(textOf(method("Pantu.Console", "Written", list({}), MetaType::STRING).get()),
              L"balance checked\nbalance checked\n");
}

TEST_F(Native, ExecutorsNeedAnOpenConnection) {
    EXPECT_EQ(pantucore_createVARN(nullptr), nullptr);
    // Given an executor instead of a connection, it returns null with ERROR_BAD_ARG.
    EXPECT_EQ(pantucore_createVARN(varn), nullptr);  // not a connection
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_BAD_ARG);
    // The disconnect result is freed at once. TearDown still releases the connection handle
    // afterwards.
    Owned(pantucore_executeVARNConnection(connection, VARNConnectionCode::DISCONNECT, nullptr));
    EXPECT_EQ(pantucore_createVARN(connection), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_CONNECTION_CLOSED);
    EXPECT_EQ(pantucore_executeVARNConnection(connection, VARNConnectionCode::CREATE_VARN, nullptr), nullptr);
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_CONNECTION_CLOSED);
    // The executor made before still answers, with a clear failure.
    EXPECT_EQ(method("Pantu.Calc", "Add", list({num(1), num(1)})), nullptr);
    // Only a failure of some kind is required here, not a particular code.
    EXPECT_NE(pantucore_getLastError()->errorCode, ERROR_NO_ERROR);
}
