// Session requests the server refuses must fail with the server's code and
// text. The refusal here is a real one: SQLite refusing to commit a
// transaction that leaves a deferred foreign key unresolved.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../integration/ServerProcess.h"
#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"

using namespace pantu;

namespace {

class ReplyStatus : public ::testing::Test {
protected:
    void SetUp() override {
        connection.reset(Connection::createConnection());
        connection->connect(L"127.0.0.1", server.port(), L"PANTU", L"LedgerAdmin", L"Ledger7", 10, false, L"", L"tcp",
                            true, 0, L"");
    }

    // Pantu.Diagnostics runs `sql` in the session's own transaction.
    void execute(const std::string& sql) { diagnostic("Execute", sql); }
    int64_t inTransaction() { return diagnostic("InTransaction", std::string())->getInt(); }

    BufferReader* diagnostic(const char* method, const std::string& argument) {
        std::lock_guard<std::recursive_mutex> hold(connection->getLock());
        BufferWriter* out = connection->getOutStream()->wire;
        out->writeHeaderSysio(11);
        out->set(std::string("Pantu.Diagnostics"));
        out->set(std::string(method));
        out->set(argument.empty() ? 0L : 1L);
        if (!argument.empty()) out->set(argument);
        int seq = connection->getNewSequenceNumber();
        connection->getOutStream()->send(seq);
        connection->getInStream()->readMessageSysio(seq, 0);
        return connection->getInStream()->wire;
    }

    pantu_test::ServerProcess server;
    std::unique_ptr<Connection> connection;
};

}  // namespace

TEST_F(ReplyStatus, ARefusedCommitFailsWithTheServersCodeAndText) {
    execute("PRAGMA foreign_keys = ON");
    execute("CREATE TABLE ledger_account (id INTEGER PRIMARY KEY)");
    execute("CREATE TABLE ledger_entry (account INTEGER REFERENCES ledger_account(id) DEFERRABLE INITIALLY DEFERRED)");
    std::unique_ptr<Variable> off(Variable::new_bool(false));
    connection->setAutoCommit(off.get());
    execute("INSERT INTO ledger_entry VALUES (42)");  // no account 42: allowed until the commit

    try {
        connection->commit();
        FAIL() << "a commit the database refused was reported as success";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.wwhat(), L"[SQLCODE: <-400>:<SQL error: FOREIGN KEY constraint failed>]");
    }
    // Nothing was committed: the transaction is still open and can be undone.
    EXPECT_EQ(inTransaction(), 1);
    connection->rollback();
    EXPECT_EQ(inTransaction(), 0);
    EXPECT_FALSE(connection->isClosed());
}
