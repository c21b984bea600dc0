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
    EXPECT_EQ(TestHost::instance().calls(INITIALIZE_THREAD_DATA), 4);
    EXPECT_EQ(TestHost::instance().leaks(), std::vector<std::string>{});
}

}  // namespace
