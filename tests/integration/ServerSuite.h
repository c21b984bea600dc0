// ServerSuite — a test suite with one reference server of its own and a
// fresh connection per test. `Suite` may declare `serverArguments()` and
// `connectionNamespace()` to start the server or log in differently.
#ifndef PANTU_TEST_SERVERSUITE_H
#define PANTU_TEST_SERVERSUITE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TestCalls.h"
#include "pantucore.h"

namespace pantu_test {

template <class Suite>
class ServerSuite : public ::testing::Test {
public:
    static std::vector<std::string> serverArguments() { return {}; }
    static std::wstring connectionNamespace() { return L"PANTU"; }

protected:
    static void SetUpTestSuite() { s_server = new ServerProcess(Suite::serverArguments()); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        connection = connectTo(s_server->port(), Suite::connectionNamespace());
        ASSERT_NE(connection, nullptr) << lastShown();
    }
    void TearDown() override {
        if (connection) pantucore_decrementReferenceCount(connection);
    }
    // A fresh table name per test: the database is shared by the suite.
    static std::wstring table(const std::wstring& stem) { return stem + std::to_wstring(++s_tables); }

    static inline ServerProcess* s_server = nullptr;
    static inline int s_tables = 0;
    pantu::CoreObject* connection = nullptr;
};

}  // namespace pantu_test

#endif
