// Requests the reference server sends on a client connection while the
// library waits for a reply: each is served by the connection's gateway on
// the waiting thread, answered, and the wait goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ServerProcess.h"
#include "TestHost.h"
#include "pantucore.h"

using namespace pantu;
using pantu_test::ServerProcess;
using pantu_test::TestHost;

namespace {

CoreObject* connectWithFault(int port, const std::wstring& fault) {
    std::wstring ns = L"PANTU;fault=" + fault;
    return pantucore_createConnection(reinterpret_cast<void*>(&TestHost::callback), L"127.0.0.1", port, ns.c_str(),
                                      L"LedgerAdmin", L"Ledger7", 10, false, nullptr, L"tcp", true, 0, nullptr);
}

std::string lastText() {
    std::string out;
    for (wchar_t c : pantucore_getLastError()->errorMessage) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

TEST(Reentrancy, ServerRequestsDuringACommitAreServedAndTheWaitGoesOn) {
    ServerProcess server;
    TestHost::instance().reset();
    struct Case {
        const wchar_t* fault;
        bool served;
    };
    const Case cases[] = {
        {L"ping@TC", true},                   // a ping with count 0
        {L"server-request:YQ@TC", true},      // a ping the server numbers itself
        {L"server-request:YU@TC", true},      // a method call with no body: answered with EXCEPTION
        {L"server-request:Y6@TC", true},      // SHUTDOWN: refused, the client process lives on
        {L"disconnect-notice@TC", false},     // answered, then the session is over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault, c.fault + wcslen(c.fault)));
        CoreObject* connection = connectWithFault(server.port(), c.fault);
        ASSERT_NE(connection, nullptr) << lastText();
        std::unique_ptr<Variable> first(pantucore_executeVARNConnection(connection, VARNConnectionCode::COMMIT, nullptr));
        if (c.served) {
            EXPECT_NE(first, nullptr) << lastText();
            // The exchange is still in step: the next request gets its own reply.
            std::unique_ptr<Variable> second(pantucore_executeVARNConnection(connection, VARNConnectionCode::COMMIT, nullptr));
            EXPECT_NE(second, nullptr) << lastText();
        } else {
            EXPECT_EQ(first, nullptr);
            EXPECT_NE(lastText().find("Connection closed"), std::string::npos) << lastText();
            std::unique_ptr<Variable> closed(pantucore_executeVARNConnection(connection, VARNConnectionCode::GET_IS_CLOSED, nullptr));
            ASSERT_NE(closed, nullptr);
            EXPECT_EQ(closed->get_int64(), 1);
        }
        pantucore_decrementReferenceCount(connection);
    }
    // The gateway of the waiting thread was made once per connection.
    EXPECT_EQ(TestHost::instance().calls(INITIALIZE_THREAD_DATA), 5);
    EXPECT_EQ(TestHost::instance().leaks(), std::vector<std::string>{});
}

// A request served in the middle of an exchange tells the host which
// connection it serves, and puts the previous context back on every way out:
// also when the request was the server saying it is going, which ends the
// connection. A context left behind would name a connection that is gone.
TEST(Reentrancy, TheServingContextIsRestoredWhenTheServerSaysItIsGoing) {
    ServerProcess server;
    TestHost::instance().reset();
    for (const wchar_t* fault : {L"ping@TC", L"disconnect-notice@TC", L"server-request:YU@TC"}) {
        SCOPED_TRACE(std::string(fault, fault + wcslen(fault)));
        CoreObject* connection = connectWithFault(server.port(), fault);
        ASSERT_NE(connection, nullptr) << lastText();
        std::unique_ptr<Variable> reply(pantucore_executeVARNConnection(connection, VARNConnectionCode::COMMIT, nullptr));
        EXPECT_EQ(TestHost::servingContext(), nullptr);
        pantucore_decrementReferenceCount(connection);
    }
    EXPECT_EQ(TestHost::instance().leaks(), std::vector<std::string>{});
}

// A host may register no extension callback when it has no objects. The
// server's notices still get their answers, and a request that would run host
// code an error reply: neither costs the host its session.
TEST(Reentrancy, AHostWithoutACallbackAnswersPingsAndRefusesHostCalls) {
    ServerProcess server;
    const wchar_t* const faults[] = {
        L"ping@TC",                // a ping notice, count 0
        L"server-request:YQ@TC",   // a ping the server numbers itself
        L"server-request:YU@TC",   // a method call: refused with an error reply
    };
    for (const wchar_t* fault : faults) {
        SCOPED_TRACE(std::string(fault, fault + wcslen(fault)));
        std::wstring ns = std::wstring(L"PANTU;fault=") + fault;
        CoreObject* connection = pantucore_createConnection(nullptr, L"127.0.0.1", server.port(), ns.c_str(),
                                                            L"LedgerAdmin", L"Ledger7", 10, false, nullptr, L"tcp",
                                                            true, 0, nullptr);
        ASSERT_NE(connection, nullptr) << lastText();
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<Variable> reply(
                pantucore_executeVARNConnection(connection, VARNConnectionCode::COMMIT, nullptr));
            EXPECT_NE(reply, nullptr) << lastText();
        }
        std::unique_ptr<Variable> closed(
            pantucore_executeVARNConnection(connection, VARNConnectionCode::GET_IS_CLOSED, nullptr));
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(closed->get_int64(), 0);
        pantucore_decrementReferenceCount(connection);
    }
}

}  // namespace

namespace {

// A connection with TestHost behind it and its native executor.
struct HostedClient {
    explicit HostedClient(int port)
        : connection(pantucore_createConnection(reinterpret_cast<void*>(&TestHost::callback), L"127.0.0.1", port,
                                                L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, nullptr, L"tcp",
                                                true, 0, nullptr)),
          varn(connection ? pantucore_createVARN(connection) : nullptr) {}
    ~HostedClient() {
        if (varn) pantucore_decrementReferenceCount(varn);
        if (connection) pantucore_decrementReferenceCount(connection);
    }
    // A class method of the server with text and integer arguments; its
    // result as text, or null with the last error set.
    std::unique_ptr<Variable> method(const char* cls, const char* name, std::vector<Variable*> args) {
        std::unique_ptr<Variable> c(Variable::new_string(cls)), m(Variable::new_string(name));
        std::unique_ptr<Variable> list(Variable::new_array(args.size()));
        for (size_t i = 0; i < args.size(); ++i) delete list->set_array_item(i, args[i]);
        return std::unique_ptr<Variable>(
            pantucore_executeNative(varn, VALUE_CLASSMETHOD, MetaType::STRING, c.get(), m.get(), list.get(), nullptr));
    }
    // The server constructs a Demo.Sailor named `name` on this client, calls
    // `member`(argument), reads Name and lets the person go.
    std::unique_ptr<Variable> visit(const char* name, const char* member, Variable* argument) {
        return method("Pantu.Host", "Visit",
                      {Variable::new_string("Demo.Sailor"), Variable::new_string(name), Variable::new_string(member),
                       argument, Variable::new_string("Name")});
    }
    CoreObject* connection;
    CoreObject* varn;
};

std::string text(const std::unique_ptr<Variable>& v) { return v ? pantu_test::textOf(v.get()) : "(null)"; }

}  // namespace

TEST(Reentrancy, HostCodeThreeLevelsDeepDuringANativeCall) {
    ServerProcess server;
    TestHost::instance().reset();
    {
        HostedClient client(server.port());
        ASSERT_NE(client.varn, nullptr) << lastText();
        // Relay(3) calls the server, which calls Relay(2) on another person,
        // and so on: every level answers from inside the wait of the one above.
        auto deep = client.visit("Ada", "Relay", Variable::new_integer(3));
        EXPECT_EQ(text(deep), "(((ground|Level1)|Level2)|Level3)|Ada") << lastText();
        EXPECT_EQ(TestHost::instance().objectsOf("Demo.Sailor").size(), 4u);
        EXPECT_EQ(TestHost::instance().calls(EXECUTE_CONSTRUCTOR), 4);
        EXPECT_EQ(TestHost::instance().calls(EXECUTE_GET_PROPERTY), 4);

        // A property set on the way, then read back.
        auto renamed = client.method("Pantu.Host", "Visit",
                                     {Variable::new_string("Demo.Sailor"), Variable::new_string("Ada"),
                                      Variable::new_string("Greet"), Variable::new_string("Bea"),
                                      Variable::new_string("Name"), Variable::new_string("Cleo")});
        EXPECT_EQ(text(renamed), "Hello, Bea, I am Ada|Cleo") << lastText();

        // A host failure becomes the error of the native call; the object is
        // still let go and the connection goes on.
        auto broken = client.visit("Ada", "Fail", Variable::new_none());
        EXPECT_EQ(broken, nullptr);
        EXPECT_NE(lastText().find("Demo failure in Demo.Sailor"), std::string::npos) << lastText();
        auto after = client.visit("Dee", "Relay", Variable::new_integer(1));
        EXPECT_EQ(text(after), "(ground|Level1)|Dee") << lastText();
    }
    EXPECT_EQ(TestHost::instance().leaks(), std::vector<std::string>{});
    EXPECT_EQ(TestHost::instance().negativeCounts(), 0);
}

TEST(Reentrancy, HostOutputDuringANativeCallReachesTheServer) {
    ServerProcess server;
    TestHost::instance().reset();
    {
        HostedClient client(server.port());
        ASSERT_NE(client.varn, nullptr) << lastText();
        EXPECT_EQ(text(client.visit("Ada", "Say", Variable::new_string("first line\n"))), "|Ada") << lastText();
        EXPECT_EQ(text(client.visit("Bea", "Say", Variable::new_string(L"zweite Zeile \u00e4\n"))), "|Bea");
        auto written = client.method("Pantu.Console", "Written", {});
        ASSERT_NE(written, nullptr) << lastText();
        EXPECT_EQ(written->get_wstring(), L"first line\nzweite Zeile \u00e4\n");
    }
    EXPECT_EQ(TestHost::instance().leaks(), std::vector<std::string>{});
}
