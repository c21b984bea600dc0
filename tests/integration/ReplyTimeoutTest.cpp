// The reply time-out (SET_TIMEOUT) bounds the whole wait for a reply: a
// server that keeps the call alive by pacing what it sends still runs into
// it. Each server here would take many times the time-out to finish.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ServerProcess.h"
#include "TestCursor.h"
#include "TestHost.h"
#include "pantucore.h"

using namespace pantu;
using pantu_test::ServerProcess;
using pantu_test::TestCursor;
using pantu_test::TestHost;

namespace {

std::string lastText() {
    std::string out;
    for (wchar_t c : pantucore_getLastError()->errorMessage) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

TEST(ReplyTimeout, APacedReplyFailsWithTheTimeOutWhileTheServerStillSends) {
    ServerProcess server;
    TestHost::instance().reset();
    const wchar_t* const faults[] = {
        L"trickle:300@TC",        // the reply's 14 bytes, one every 0.3 s
        L"ping-every:300@TC",     // 50 ping notices first, one every 0.3 s
        L"request-every:300@TC",  // 50 server requests first, each answered at once
        L"empty-chunks:300@TC",   // 50 empty chunks of the reply first
    };
    for (const wchar_t* fault : faults) {
        SCOPED_TRACE(std::string(fault, fault + wcslen(fault)));
        std::wstring ns = std::wstring(L"PANTU;fault=") + fault;
        CoreObject* connection = pantucore_createConnection(reinterpret_cast<void*>(&TestHost::callback), L"127.0.0.1",
                                                            server.port(), ns.c_str(), L"LedgerAdmin", L"Ledger7", 10,
                                                            false, nullptr, L"tcp", true, 0, nullptr);
        ASSERT_NE(connection, nullptr) << lastText();
        std::unique_ptr<Variable> seconds(Variable::new_integer(1L));
        std::unique_ptr<Variable> previous(
            pantucore_executeVARNConnection(connection, VARNConnectionCode::SET_TIMEOUT, seconds.get()));
        ASSERT_NE(previous, nullptr) << lastText();

        std::unique_ptr<Variable> reply(pantucore_executeVARNConnection(connection, VARNConnectionCode::COMMIT, nullptr));
        EXPECT_EQ(reply, nullptr);
        EXPECT_NE(lastText().find("Error code: 110"), std::string::npos) << lastText();
        // The reply was left half-read: the session cannot go on.
        std::unique_ptr<Variable> closed(
            pantucore_executeVARNConnection(connection, VARNConnectionCode::GET_IS_CLOSED, nullptr));
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(closed->get_int64(), 1);
        pantucore_decrementReferenceCount(connection);
    }
    EXPECT_EQ(TestHost::instance().leaks(), std::vector<std::string>{});
}

// Under a time-out every reply is still read whole, however finely the
// server chunks it, and the session goes on.
TEST(ReplyTimeout, RepliesUnderATimeOutAreReadWhole) {
    ServerProcess server;
    TestHost::instance().reset();
    CoreObject* connection = pantucore_createConnection(
        reinterpret_cast<void*>(&TestHost::callback), L"127.0.0.1", server.port(), L"PANTU;fault=chunk:7",
        L"LedgerAdmin", L"Ledger7", 10, false, nullptr, L"tcp", true, 0, nullptr);
    ASSERT_NE(connection, nullptr) << lastText();
    std::unique_ptr<Variable> seconds(Variable::new_integer(30L));
    std::unique_ptr<Variable> previous(
        pantucore_executeVARNConnection(connection, VARNConnectionCode::SET_TIMEOUT, seconds.get()));
    {
        TestCursor c(connection);
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> rows =
                c.column(L"SELECT x FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 700) "
                         L"SELECT x FROM n)");
            ASSERT_EQ(rows.size(), 700u) << lastText();
            EXPECT_EQ(rows.front(), "1");
            EXPECT_EQ(rows.back(), "700");
        }
    }
    pantucore_decrementReferenceCount(connection);
}

}  // namespace
