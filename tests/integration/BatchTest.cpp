// Batches through cursors against the reference server, through the public
// header only: one request for every set, failed sets reported row by row
// (and as plain counts on an older protocol), scalar sets, named sets, and
// the argument shapes a batch refuses.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TestCalls.h"
#include "TestCursor.h"
#include "pantucore.h"

using namespace pantu;
using namespace pantu_test;

namespace {

using Cursor = pantu_test::TestCursor;

// The members of a result array as text (INT64 1 as "1", an error as its text).
std::vector<std::string> members(const Variable* result) {
    std::vector<std::string> out;
    if (result == nullptr || result->get_type() != Variable::ARRAY) return out;
    for (size_t i = 0; i < result->get_length(); ++i) out.push_back(shown(result->get_array_item(i)->toString()));
    return out;
}

// One server per protocol: 67 answers batches with their failed sets, 65
// with a count per set.
class BatchSession : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        s_servers[0] = new ServerProcess({"-v"});
        s_servers[1] = new ServerProcess({"-v", "--protocol", "65"});
    }
    static void TearDownTestSuite() {
        for (ServerProcess*& s : s_servers) {
            delete s;
            s = nullptr;
        }
    }
    ServerProcess& server() { return *s_servers[GetParam() == 65 ? 1 : 0]; }
    void SetUp() override {
        connection = connectTo(server().port());
        ASSERT_NE(connection, nullptr) << shown(lastMessage());
    }
    void TearDown() override {
        if (connection) pantucore_decrementReferenceCount(connection);
    }
    static std::wstring table(const std::wstring& stem) { return stem + std::to_wstring(++s_tables); }
    static ServerProcess* s_servers[2];
    static int s_tables;
    CoreObject* connection = nullptr;
};
ServerProcess* BatchSession::s_servers[2] = {nullptr, nullptr};
int BatchSession::s_tables = 0;

}  // namespace

TEST_P(BatchSession, ThreeSetsOfWhichTheSecondFailsInOneRequest) {
    Cursor c(connection);
    const std::wstring t = table(L"ledger");
    c.ok(L"CREATE TABLE " + t + L" (id INTEGER PRIMARY KEY, memo VARCHAR(20) NOT NULL, amount INTEGER)");
    const int before = received(server(), "PU");
    Owned result = c.many(L"INSERT INTO " + t + L" VALUES (?, ?, ?)",
                          list({list({integer(1), text(L"rent"), integer(700)}),
                                list({integer(2), Variable::new_none(), integer(15)}),
                                list({integer(3), text(L"coffee"), integer(4)})}));
    EXPECT_EQ(received(server(), "PU") - before, 1);
    if (GetParam() >= 66) {
        ASSERT_NE(result, nullptr) << shown(lastMessage());
        const std::vector<std::string> got = members(result.get());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], "1");
        EXPECT_EQ(result->get_array_item(0)->get_type(), Variable::INT64);
        EXPECT_EQ(got[1].rfind("Batch Row 2 [ SQLCODE: <-119>:NOT NULL constraint failed", 0), 0u) << got[1];
        EXPECT_EQ(got[1].back(), ']');
        EXPECT_EQ(got[2], "1");
    } else {
        // Plain counts: the failed set is -3, and the call fails with the
        // server's text once the counts are read.
        EXPECT_EQ(result, nullptr);
        EXPECT_NE(shown(lastMessage()).find("NOT NULL constraint failed"), std::string::npos) << shown(lastMessage());
    }
    EXPECT_EQ(c.rowcount(), 2);
    EXPECT_EQ(c.column(L"SELECT memo FROM " + t + L" ORDER BY id"), (std::vector<std::string>{"rent", "coffee"}));
}

TEST_P(BatchSession, ScalarSetsForOneMarkerAndOneElementListsRefused) {
    Cursor c(connection);
    const std::wstring t = table(L"tally");
    c.ok(L"CREATE TABLE " + t + L" (n INTEGER)");
    Owned result = c.many(L"INSERT INTO " + t + L" VALUES (?)", list({integer(1), integer(2), integer(3)}));
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(members(result.get()), (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(c.rowcount(), 3);
    // The same statement again runs under the cached prepare.
    result = c.many(L"INSERT INTO " + t + L" VALUES (?)", list({integer(4), integer(5)}));
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(c.rowcount(), 2);
    EXPECT_EQ(c.column(L"SELECT n FROM " + t + L" ORDER BY n"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));

    const struct {
        const char* what;
        std::wstring statement;
        Variable* sets;
        std::wstring message;
    } refused[] = {
        {"one-element lists", L"INSERT INTO " + t + L" VALUES (?)", list({list({integer(6)}), list({integer(7)})}),
         L"Cannot use list/tuple for single values"},
        {"a list for one marker", L"INSERT INTO " + t + L" VALUES (?)", list({list({integer(6), integer(7)})}),
         L"Parameter mismatch"},
        {"a scalar for two markers", L"UPDATE " + t + L" SET n = ? WHERE n = ?", list({integer(6)}),
         L"Parameter mismatch"},
        {"sets of different sizes", L"UPDATE " + t + L" SET n = ? WHERE n = ?",
         list({list({integer(6), integer(1)}), list({integer(6), integer(1), integer(2)})}),
         L"Parameter count does not match"},
        {"an empty batch with a marker", L"INSERT INTO " + t + L" VALUES (?)", list({}), L"Missing value"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(c.many(r.statement, r.sets), nullptr) << r.what;
        EXPECT_EQ(lastMessage(), r.message) << r.what;
    }
    EXPECT_EQ(c.column(L"SELECT COUNT(*) FROM " + t), (std::vector<std::string>{"5"}));

    // An empty batch of a statement without markers runs it once.
    result = c.many(L"DELETE FROM " + t + L" WHERE n = 1", list({}));
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(members(result.get()), (std::vector<std::string>{"1"}));
    EXPECT_EQ(c.rowcount(), 1);
}

TEST_P(BatchSession, DictionariesInNamedStyle) {
    Cursor c(connection);
    const std::wstring t = table(L"payee");
    c.ok(L"CREATE TABLE " + t + L" (id INTEGER, name VARCHAR(20))");
    Owned kId(text(L"id")), kName(text(L"name"));
    Owned id1(integer(1)), name1(text(L"Orsolya")), id2(integer(2)), name2(text(L""));
    NamedParameterMap first{{kName.get(), name1.get()}, {kId.get(), id1.get()}};
    NamedParameterMap second{{kId.get(), id2.get()}, {kName.get(), name2.get()}};

    EXPECT_EQ(c.many(L"INSERT INTO " + t + L" VALUES (:id, :name)", list({Variable::new_extension_object(&first)})),
              nullptr);
    EXPECT_EQ(lastMessage(), L"Incorrect syntax/unsupported type with batched updates");

    c.named(true);
    Owned result = c.many(L"INSERT INTO " + t + L" VALUES (:id, :name)",
                          list({Variable::new_extension_object(&first), Variable::new_extension_object(&second)}));
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(c.rowcount(), 2);
    NamedParameterMap shorter{{kId.get(), id1.get()}};
    EXPECT_EQ(c.many(L"INSERT INTO " + t + L" VALUES (:id, :name)", list({Variable::new_extension_object(&shorter)})),
              nullptr);
    EXPECT_EQ(lastMessage(), L"Parameter mismatch for batched named parameters");
    c.named(false);
    // The empty string went as the SQL empty string, not as NULL.
    EXPECT_EQ(c.column(L"SELECT COALESCE(name, 'null') FROM " + t + L" ORDER BY id"),
              (std::vector<std::string>{"Orsolya", ""}));
}

TEST_P(BatchSession, ArgumentsABatchRefuses) {
    Cursor c(connection);
    Owned onlyText(list({text(L"SELECT 1")}));
    EXPECT_EQ(c.call(DBAPICode::EXECUTEMANY, onlyText.get()), nullptr);
    EXPECT_EQ(lastMessage(), L"executemany takes the statement and a list of parameter sets");
    Owned notAList(list({text(L"SELECT ?"), integer(1)}));
    EXPECT_EQ(c.call(DBAPICode::EXECUTEMANY, notAList.get()), nullptr);
    EXPECT_EQ(lastMessage(), L"executemany takes the parameter sets as a list");
    Owned number(list({integer(1), list({})}));
    EXPECT_EQ(c.call(DBAPICode::EXECUTEMANY, number.get()), nullptr);
    EXPECT_EQ(lastMessage(), L"Invalid SQL string type");
    EXPECT_EQ(c.call(DBAPICode::EXECUTEMANY, nullptr), nullptr);
    // A statement the server cannot prepare fails as a whole; the cursor goes on.
    EXPECT_EQ(c.many(L"INSERT INTO nowhere_at_all VALUES (?)", list({integer(1), integer(2)})), nullptr);
    EXPECT_NE(shown(lastMessage()).find("no such table"), std::string::npos) << shown(lastMessage());
    EXPECT_EQ(c.column(L"SELECT 7"), (std::vector<std::string>{"7"}));
}

// The server no longer holds the prepared statement: the batch runs again
// directly, every set still in one request.
TEST(BatchForgotten, RunsDirectlyWithTheSameSets) {
    ServerProcess server({"-v", "--forget-prepared"});
    CoreObject* connection = connectTo(server.port());
    ASSERT_NE(connection, nullptr) << shown(lastMessage());
    {
        Cursor c(connection);
        c.ok(L"CREATE TABLE forgotten (n INTEGER PRIMARY KEY)");
        Owned result = c.many(L"INSERT INTO forgotten VALUES (?)", list({integer(1), integer(1), integer(2)}));
        ASSERT_NE(result, nullptr) << shown(lastMessage());
        const std::vector<std::string> got = members(result.get());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[1].rfind("Batch Row 2 [ SQLCODE: <-119>:UNIQUE constraint failed", 0), 0u) << got[1];
        EXPECT_EQ(c.rowcount(), 2);
        EXPECT_EQ(received(server, "DU"), 2);  // the table, then the batch again
        // A batch of calls the server forgot runs again directly ("DS").
        Owned calls = c.many(L"CALL Ledger.Scale(?, ?)", list({list({integer(1), integer(2)}), list({integer(3), integer(4)})}));
        ASSERT_NE(calls, nullptr) << shown(lastMessage());
        EXPECT_EQ(members(calls.get()), (std::vector<std::string>{"1", "1"}));
        EXPECT_EQ(c.rowcount(), 2);
        EXPECT_EQ(received(server, "DS"), 1);
    }
    pantucore_decrementReferenceCount(connection);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BatchSession, ::testing::Values(67, 65),
                         [](const ::testing::TestParamInfo<int>& info) { return "protocol" + std::to_string(info.param); });
