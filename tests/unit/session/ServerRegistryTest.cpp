// Object references against the reference server: server-side proxies for
// exported host objects, and batched release. What the server received is
// asked from the server itself (Pantu.Diagnostics), never taken from the
// library's own bookkeeping.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "../../integration/ServerProcess.h"
#include "Diagnostics.h"
#include "FakeHost.h"
#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"
#include "transport/Device.h"

using namespace pantu;
using fakehost::Event;

namespace {

using Owned = std::unique_ptr<Variable>;

// Runs one reference server for the whole suite and gives each test a freshly logged-in
// connection. Members are built in declaration order, so `host` installs the fake callback before
// `connection` logs in, and it is removed only after the connection has been destroyed.
class ServerRegistry : public ::testing::Test {
protected:
    // Every test shares this server, and the expectations assume each new session's diagnostic
    // counters start at zero.
    static void SetUpTestSuite() { s_server = new pantu_test::ServerProcess(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override {
        connection.reset(Connection::createConnection());
        connection->connect(L"127.0.0.1", s_server->port(), L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, L"", L"tcp",
                            true, 0, L"");
    }

    // Each helper is a full request and reply on the connection itself; `count` reads an integer
    // return value and `text` reads a wide string.
    BufferReader* diagnostic(const char* method) { return diagnostics::call(*connection, method); }
    int64_t count(const char* method) { return diagnostic(method)->getInt(); }
    std::wstring text(const char* method) { return diagnostic(method)->getWideString(); }

    static pantu_test::ServerProcess* s_server;
    fakehost::Installed host;
    std::unique_ptr<Connection> connection;
};
pantu_test::ServerProcess* ServerRegistry::s_server = nullptr;

}  // namespace

TEST_F(ServerRegistry, ReleaseWaitsForTheThresholdThenSendsOneBatch) {
    // The test assumes a threshold of 100: the loop closes 99 references (1000 to 1098), one
    // short, so the unforced release must send nothing.
    ASSERT_EQ(Connection::closed_proxy_update_threshold.load(), 100u);
    std::wstring expected;
    for (uint64_t r = 1000; r < 1099; ++r) {
        connection->close_unused_OREF(r);
        // The server reports the list with a comma before each reference, for example
        // ",1000,1001".
        expected += L"," + std::to_wstring(r);
    }
    connection->release_closed_OREFs(false);
    EXPECT_EQ(connection->pendingReleaseCount(), 99u);
    EXPECT_EQ(count("ReleaseCalls"), 0);

    // The hundredth reference reaches the threshold, so one call carries all 100 and empties the
    // pending list.
    connection->close_unused_OREF(1099);
    expected += L",1099";
    connection->release_closed_OREFs(false);
    EXPECT_EQ(connection->pendingReleaseCount(), 0u);
    EXPECT_EQ(count("ReleaseCalls"), 1);
    EXPECT_EQ(count("ReleasedCount"), 100);
    EXPECT_EQ(text("LastReleaseList"), expected);

    // Forced, a single reference goes at once; an empty list sends nothing.
    connection->close_unused_OREF(7);
    connection->release_closed_OREFs(true);
    // The list is already empty here, so `ReleaseCalls` stays at 2.
    connection->release_closed_OREFs(true);
    EXPECT_EQ(count("ReleaseCalls"), 2);
    EXPECT_EQ(text("LastReleaseList"), L",7");
}

TEST_F(ServerRegistry, OneObjectUnderTwoTypesHasTwoServerProxies) {
    int object = 0;
    Owned asArgument(Variable::new_extension_object(&object));
    Owned stringType(Variable::new_string(L"%String"));
    // The same host pointer is asked for twice, once with no type (null) and once typed `%String`.
    // Each must get its own nonzero reference.
    uint64_t untyped = connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(asArgument.get(), nullptr);
    uint64_t typed =
        connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(asArgument.get(), stringType.get());
    EXPECT_NE(untyped, 0u);
    EXPECT_NE(typed, 0u);
    EXPECT_NE(untyped, typed);
    EXPECT_EQ(count("ObjectCount"), 2);
    // Asked again, both are found without a new proxy.
    EXPECT_EQ(connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(asArgument.get(), nullptr), untyped);
    EXPECT_EQ(connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(asArgument.get(), stringType.get()),
              typed);
    EXPECT_EQ(count("ObjectCount"), 2);

    // Releasing the creation holds closes both proxies on the server, and the
    // host hears of each.
    fakehost::events().clear();
    // The holds taken when the two proxies were created are pending release, so a forced release
    // sends them.
    connection->release_closed_OREFs(true);
    EXPECT_EQ(count("ObjectCount"), 0);
    EXPECT_EQ(fakehost::events(), (std::vector<Event>{{DECREF, &object},
                                                      {REMOVED_FROM_OBJECT_REGISTRY, &object},
                                                      {DECREF, &object},
                                                      {REMOVED_FROM_OBJECT_REGISTRY, &object}}));
    // Once released, the untyped reference no longer resolves to a host object.
    EXPECT_EQ(connection->registry_NetRemoteObject_get_object_from_oref(untyped), nullptr);
}

TEST_F(ServerRegistry, AFailedBatchKeepsItsReferences) {
    // The third request (after HS and CN) gets an unreadable reply.
    // A connection that was open logs in again as a new session (numbered from 1).
    connection->connect(L"127.0.0.1", s_server->port(), L"PANTU;fault=malformed@3", L"LedgerAdmin", L"Ledger7", 10, false,
                        L"", L"tcp", true, 0, L"");
    // After the handshake and the login, this batch is the third request, so its reply is the one
    // made unreadable.
    connection->close_unused_OREF(5);
    EXPECT_THROW(connection->release_closed_OREFs(true), CoreException);
    // The failed batch leaves reference 5 pending, so the retry sends it again.
    EXPECT_EQ(connection->pendingReleaseCount(), 1u);
    connection->release_closed_OREFs(true);
    EXPECT_EQ(connection->pendingReleaseCount(), 0u);
    // A count of 2 means the server received and counted the batch whose reply was broken, and the
    // retry sent ",5" again.
    EXPECT_EQ(count("ReleaseCalls"), 2);
    EXPECT_EQ(text("LastReleaseList"), L",5");
}

TEST_F(ServerRegistry, ARefusedProxyFailsWithTheServersCodeAndRegistersNothing) {
    connection->connect(L"127.0.0.1", s_server->port(), L"PANTU;fault=status:-400@Y9", L"LedgerAdmin", L"Ledger7", 10,
                        false, L"", L"tcp", true, 0, L"");
    int object = 0;
    Owned asArgument(Variable::new_extension_object(&object));
    try {
        connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(asArgument.get(), nullptr);
        ADD_FAILURE() << "a refused proxy was taken for a reference";
    } catch (const CoreException& e) {
        // The exception carries the server's code and text in the form "[SQLCODE: <code>:<text>]".
        EXPECT_EQ(e.wwhat(), L"[SQLCODE: <-400>:<Injected failure -400>]");
    }
    EXPECT_EQ(connection->pendingReleaseCount(), 0u);
    // Both maps and the pending list are empty, so the refused proxy left neither a registry entry
    // nor a release to send.
    EXPECT_EQ(connection->dump_proxy_maps(), L"NetRemoteObjectMap:\nVARNObjectMap:\nPendingReleaseList:");
}

// A positive port goes through the connection library, also for "tcp".
TEST_F(ServerRegistry, APositivePortGoesThroughLibvarnconnect) {
    // Checked first, so that a missing device fails here rather than dereferencing null on the
    // next line.
    ASSERT_NE(connection->getDevice(), nullptr);
    EXPECT_TRUE(connection->getDevice()->usesVarnconnect());
}
