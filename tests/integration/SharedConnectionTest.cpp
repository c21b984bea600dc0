// Threads sharing one connection, through the public header against the
// reference server: a mixed workload (each thread with its own cursor and
// native executor), the same workload with a close racing it, and a close
// while every thread waits for a reply. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TestCalls.h"
#include "pantucore.h"

using namespace pantu;
using pantu_test::integer;
using pantu_test::lastMessage;
using pantu_test::list;
using pantu_test::Owned;
using pantu_test::ServerProcess;
using pantu_test::shown;
using pantu_test::text;

namespace {

// Both kinds of link a connection may use: the connection library's (the
// default) and the plain socket.
struct LinkKind {
    const char* name;
    const wchar_t* sslconfig;
};
const LinkKind kLinks[] = {{"library", nullptr}, {"socket", L"tcp"}};

CoreObject* openOn(int port, const LinkKind& link, const std::wstring& ns = L"PANTU") {
    return pantucore_createConnection(nullptr, L"127.0.0.1", port, ns.c_str(), L"test", L"test", 10, false, nullptr,
                                      link.sslconfig, true, 0, nullptr);
}

// A failure a call may report once the connection was closed under it.
bool saysClosed() {
    const ErrorDescriptor* e = pantucore_getLastError();
    if (e->errorCode == ERROR_CONNECTION_CLOSED || e->errorCode == ERROR_SERVER_DISCONNECT) return true;
    const std::wstring m = e->errorMessage;
    return m.find(L"Connection closed") != std::wstring::npos || m.find(L"Connection not open") != std::wstring::npos;
}

// What one thread saw.
struct Tally {
    int calls = 0;          // calls that succeeded
    bool cutOff = false;    // a call failed because the connection was closed
    std::string unexpected; // the first other failure or wrong value
};

// One thread's share of the work: its own cursor and executor, then rounds
// of insert, prepared select, global set and read, class method, commit.
// Stops at the first call refused because the connection is closed.
class Worker {
public:
    Worker(CoreObject* connection, int id, const std::wstring& table, Tally& tally)
        : m_connection(connection), m_id(id), m_table(table), m_tally(tally) {}

    void run(int rounds) {
        Owned cursor(pantucore_executeDBAPI(DBAPICode::NEW_CURSOR, m_connection, nullptr));
        if (!check(cursor != nullptr, "new cursor")) return;
        m_cursor = cursor->get_core_object();
        m_varn = pantucore_createVARN(m_connection);
        if (!check(m_varn != nullptr, "new executor")) return;
        for (int r = 0; r < rounds && !m_tally.cutOff && m_tally.unexpected.empty(); ++r) round(r);
        pantucore_decrementReferenceCount(m_varn);
    }

private:
    void round(int r) {
        Owned inserted = sql(DBAPICode::EXECUTE, L"INSERT INTO " + m_table + L" (t, n) VALUES (?, ?)",
                             list({integer(m_id), integer(r)}));
        if (!check(inserted != nullptr, "insert") || !same(inserted->get_int64(), 1, "insert count")) return;

        Owned selected = sql(DBAPICode::EXECUTE, L"SELECT COUNT(*) FROM " + m_table + L" WHERE t = ?",
                             list({integer(m_id)}));
        if (!check(selected != nullptr, "select")) return;
        Owned rows(pantucore_executeDBAPI(DBAPICode::FETCHALL, m_cursor, nullptr));
        if (!check(rows != nullptr, "fetchall")) return;
        if (!same(rows->get_array_item(0)->get_array_item(0)->get_int64(), r + 1, "rows so far")) return;

        const std::wstring global = L"^SharedTally";
        Owned set = native(SET_NODE, MetaType::NONE, text(global), nullptr, list({integer(m_id)}), integer(r * 10));
        if (!check(set != nullptr, "set global")) return;
        Owned got = native(GET_NODE, MetaType::INTEGER, text(global), nullptr, list({integer(m_id)}));
        if (!check(got != nullptr, "get global") || !same(got->get_int64(), r * 10, "global")) return;

        Owned sum = native(VALUE_CLASSMETHOD, MetaType::INTEGER, text(L"Pantu.Calc"), text(L"Add"),
                           list({integer(m_id), integer(r)}));
        if (!check(sum != nullptr, "class method") || !same(sum->get_int64(), m_id + r, "sum")) return;

        Owned committed(pantucore_executeVARNConnection(m_connection, VARNConnectionCode::COMMIT, nullptr));
        check(committed != nullptr, "commit");
    }

    Owned sql(DBAPICode code, const std::wstring& statement, Variable* parameters) {
        Owned arguments(list({text(statement), parameters}));
        return Owned(pantucore_executeDBAPI(code, m_cursor, arguments.get()));
    }

    Owned native(NativeCode code, MetaType type, Variable* primary, Variable* secondary, Variable* args,
                 Variable* post = nullptr) {
        Owned p(primary), s(secondary), a(args), v(post);
        return Owned(pantucore_executeNative(m_varn, code, type, p.get(), s.get(), a.get(), v.get()));
    }

    bool check(bool ok, const char* what) {
        if (ok) {
            ++m_tally.calls;
            return true;
        }
        if (saysClosed()) {
            m_tally.cutOff = true;
        } else if (m_tally.unexpected.empty()) {
            m_tally.unexpected = std::string(what) + ": " + shown(lastMessage());
        }
        return false;
    }

    bool same(int64_t got, int64_t expected, const char* what) {
        if (got == expected) return true;
        if (m_tally.unexpected.empty())
            m_tally.unexpected = std::string(what) + ": " + std::to_string(got) + " != " + std::to_string(expected);
        return false;
    }

    CoreObject* m_connection;
    int m_id;
    std::wstring m_table;
    Tally& m_tally;
    CoreObject* m_cursor = nullptr;
    CoreObject* m_varn = nullptr;
};

class SharedConnection : public ::testing::TestWithParam<LinkKind> {
protected:
    static void SetUpTestSuite() { s_server = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    // A fresh table (t, n) for one run.
    static std::wstring newTable(CoreObject* connection) {
        const std::wstring name = L"shared" + std::to_wstring(++s_tables);
        Owned cursor(pantucore_executeDBAPI(DBAPICode::NEW_CURSOR, connection, nullptr));
        EXPECT_NE(cursor, nullptr);
        Owned arguments(list({text(L"CREATE TABLE " + name + L" (t INTEGER, n INTEGER)")}));
        EXPECT_NE(Owned(pantucore_executeDBAPI(DBAPICode::EXECUTE, cursor->get_core_object(), arguments.get())),
                  nullptr)
            << pantu_test::lastShown();
        return name;
    }

    // `threads` workers on one connection; with `closeAfter`, the main thread
    // closes the connection after that long, whatever the workers are doing.
    static std::vector<Tally> runWorkload(CoreObject* c, int threads, int rounds,
                                          std::chrono::microseconds closeAfter = std::chrono::microseconds(-1)) {
        const std::wstring table = newTable(c);
        std::vector<Tally> tallies(static_cast<size_t>(threads));
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] { Worker(c, t, table, tallies[static_cast<size_t>(t)]).run(rounds); });
        if (closeAfter.count() >= 0) {
            std::this_thread::sleep_for(closeAfter);
            Owned closed(pantucore_executeVARNConnection(c, VARNConnectionCode::DISCONNECT, nullptr));
            EXPECT_NE(closed, nullptr) << pantu_test::lastShown();
        }
        for (std::thread& t : running) t.join();
        return tallies;
    }

    static ServerProcess* s_server;
    static int s_tables;
};
ServerProcess* SharedConnection::s_server = nullptr;
int SharedConnection::s_tables = 0;

}  // namespace

TEST_P(SharedConnection, MixedWorkloadOfTwelveThreads) {
    CoreObject* c = openOn(s_server->port(), GetParam());
    ASSERT_NE(c, nullptr) << pantu_test::lastShown();
    const std::vector<Tally> tallies = runWorkload(c, 12, 15);
    for (size_t t = 0; t < tallies.size(); ++t) {
        EXPECT_EQ(tallies[t].unexpected, "") << "thread " << t;
        EXPECT_FALSE(tallies[t].cutOff) << "thread " << t << ": " << shown(lastMessage());
        EXPECT_EQ(tallies[t].calls, 2 + 15 * 7) << "thread " << t;
    }
    Owned closed(pantucore_executeVARNConnection(c, VARNConnectionCode::GET_IS_CLOSED, nullptr));
    EXPECT_EQ(closed->get_int64(), 0);
    pantucore_decrementReferenceCount(c);
}

// A close at a random moment: each thread's calls succeed until it, and fail
// with "connection closed" after; nothing else, and no thread is left waiting.
TEST_P(SharedConnection, MixedWorkloadWithACloseAtRandomMoments) {
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 60000);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int trial = 0; trial < 6; ++trial) {
        CoreObject* c = openOn(s_server->port(), GetParam());
        ASSERT_NE(c, nullptr) << pantu_test::lastShown();
        const std::vector<Tally> tallies = runWorkload(c, 8, 40, std::chrono::microseconds(moment(random)));
        for (size_t t = 0; t < tallies.size(); ++t) EXPECT_EQ(tallies[t].unexpected, "") << "thread " << t;
        Owned closed(pantucore_executeVARNConnection(c, VARNConnectionCode::GET_IS_CLOSED, nullptr));
        EXPECT_EQ(closed->get_int64(), 1);
        // Whatever was cut off, the connection refuses cleanly from now on.
        EXPECT_EQ(Owned(pantucore_executeVARNConnection(c, VARNConnectionCode::COMMIT, nullptr)), nullptr);
        EXPECT_TRUE(saysClosed()) << shown(lastMessage());
        pantucore_decrementReferenceCount(c);
    }
}

// The server holds every commit's reply for a minute: the close must not
// wait for it. The thread waiting for its reply learns that the connection
// was closed; the threads queued behind it are refused the same way.
TEST_P(SharedConnection, CloseWhileEightThreadsWaitForReplies) {
    CoreObject* c = openOn(s_server->port(), GetParam(), L"PANTU;fault=delay:60000@TC");
    ASSERT_NE(c, nullptr) << pantu_test::lastShown();
    std::vector<ErrorCode> codes(8, ERROR_NO_ERROR);
    std::vector<std::wstring> messages(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            Owned r(pantucore_executeVARNConnection(c, VARNConnectionCode::COMMIT, nullptr));
            if (r == nullptr) {
                codes[static_cast<size_t>(t)] = pantucore_getLastError()->errorCode;
                messages[static_cast<size_t>(t)] = lastMessage();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Owned closed(pantucore_executeVARNConnection(c, VARNConnectionCode::DISCONNECT, nullptr));
    EXPECT_NE(closed, nullptr) << pantu_test::lastShown();
    for (std::thread& t : threads) t.join();
    int cutOff = 0;
    for (size_t t = 0; t < codes.size(); ++t) {
        EXPECT_NE(codes[t], ERROR_NO_ERROR) << "thread " << t << " committed through a closed connection";
        EXPECT_NE(messages[t].find(L"Connection closed."), std::wstring::npos) << shown(messages[t]);
        if (codes[t] == ERROR_CONNECTION_CLOSED) ++cutOff;
    }
    EXPECT_GE(cutOff, 1);
    pantucore_decrementReferenceCount(c);
}

INSTANTIATE_TEST_SUITE_P(Links, SharedConnection, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkKind>& info) { return std::string(info.param.name); });
