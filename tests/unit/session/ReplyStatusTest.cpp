// Sessions against the reference server that must not pass a failure off as
// success: a commit the database refuses (a deferred foreign key left
// unresolved) and a server whose 8-bit character set has no system locale.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../integration/ServerProcess.h"
#include "Diagnostics.h"
#include "core/CoreException.h"
#include "protocol/Connection.h"

using namespace pantu;

namespace {

std::unique_ptr<Connection> logIn(int port) {
    std::unique_ptr<Connection> connection(Connection::createConnection());
    connection->connect(L"127.0.0.1", port, L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, L"", L"tcp", true, 0,
                        L"");
    return connection;
}

}  // namespace

TEST(ReplyStatus, ARefusedCommitFailsWithTheServersCodeAndText) {
    pantu_test::ServerProcess server;
    std::unique_ptr<Connection> connection = logIn(server.port());
    auto execute = [&](const wchar_t* sql) { diagnostics::call(*connection, "Execute", {sql}); };
    auto inTransaction = [&] { return diagnostics::call(*connection, "InTransaction")->getInt(); };

    execute(L"PRAGMA foreign_keys = ON");
    execute(L"CREATE TABLE ledger_account (id INTEGER PRIMARY KEY)");
    execute(L"CREATE TABLE ledger_entry (account INTEGER REFERENCES ledger_account(id) DEFERRABLE INITIALLY DEFERRED)");
    std::unique_ptr<Variable> off(Variable::new_bool(false));
    connection->setAutoCommit(off.get());
    execute(L"INSERT INTO ledger_entry VALUES (42)");  // no account 42: allowed until the commit

    try {
        connection->commit();
        FAIL() << "a commit the database refused was reported as success";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.wwhat(), L"[SQLCODE: <-119>:<SQL error: FOREIGN KEY constraint failed>]");
        EXPECT_EQ(e.sqlcode, -119);
    }
    // Switching auto-commit on commits too, and is refused the same way:
    // the setting stays off and the session stays in step.
    std::unique_ptr<Variable> on(Variable::new_bool(true));
    try {
        connection->setAutoCommit(on.get());
        FAIL() << "a commit the database refused when auto-commit was switched on was reported as success";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.sqlcode, -119);
    }
    EXPECT_FALSE(connection->getAutoCommit());
    // Nothing was committed: the transaction is still open and can be undone.
    EXPECT_EQ(inTransaction(), 1);
    connection->rollback();
    EXPECT_EQ(inTransaction(), 0);
    EXPECT_FALSE(connection->isClosed());
}

// CP1252 has no system locale on this machine; iconv converts it instead.
TEST(EightBitServer, CP1252WithoutASystemLocale) {
    pantu_test::ServerProcess server({"--charset", "CP1252"});
    std::unique_ptr<Connection> connection = logIn(server.port());  // the credentials are narrowed to CP1252
    EXPECT_EQ(connection->information().locale, CP1252);
    // The server decodes what it receives as CP1252 and tells the code points.
    EXPECT_EQ(diagnostics::call(*connection, "Query",
                                {L"SELECT unicode('\u20AC') || ',' || unicode('\u0160') || ',' || unicode('\u017E')"})
                  ->getWideString(),
              L"8364,352,382");
    // It sends them back as CP1252 bytes, decoded to the same characters.
    EXPECT_EQ(diagnostics::call(*connection, "Query", {L"SELECT char(8364, 352, 382)"})->getWideString(),
              L"\u20AC\u0160\u017E");
}
