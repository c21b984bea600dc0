// Batches through cursors against the reference server, through the public
// header only: one request for every set, failed sets reported row by row
// (and as plain counts on an older protocol), scalar sets, named sets, sets
// read one at a time from a host's source, and the argument shapes a batch
// refuses.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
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

// A parameter set source over a table of rows: each cell is NONE, an
// integer, a double or text; integers, doubles and texts are written into
// the library's items in place (texts borrowed from the table), NONE cells
// by replacing the item. `failAt` (from 1) makes that set fail: -1, or a
// C++ exception when `throwing`; `leaveOut` replaces that set's first item
// with null.
struct Cell {
    Variable::Type type;
    long long number;
    double real;
    std::string text;
};
Cell none() { return {Variable::NONE, 0, 0, ""}; }
Cell num(long long v) { return {Variable::INT64, v, 0, ""}; }
Cell real(double v) { return {Variable::DOUBLE, 0, v, ""}; }
Cell str(const std::string& v) { return {Variable::CCHARS, 0, 0, v}; }

struct RowSource {
    std::vector<std::vector<Cell>> rows;
    size_t failAt = 0;
    bool throwing = false;
    size_t leaveOut = 0;
    size_t calls = 0;
    ParameterSetSource source;

    RowSource() {
        source.context = this;
        source.next = [](void* context, Variable* set) { return static_cast<RowSource*>(context)->fill(set); };
    }
    Owned sets() { return Owned(Variable::new_extension_object(&source)); }

    int fill(Variable* set) {
        const size_t at = calls++;
        if (at + 1 == failAt) {
            if (throwing) throw std::runtime_error("host failure");
            return -1;
        }
        if (at == rows.size()) return 0;
        if (at + 1 == leaveOut) {
            delete set->set_array_item(0, nullptr);
            return 1;
        }
        for (size_t i = 0; i < rows[at].size(); ++i) {
            const Cell& cell = rows[at][i];
            Variable* item = set->get_array_item(i);
            if (cell.type == Variable::NONE || item == nullptr || item->owns_buffer()) {
                delete set->set_array_item(i, cell.type == Variable::NONE ? Variable::new_none()
                                                                          : Variable::new_integer(0LL));
                item = set->get_array_item(i);
                if (cell.type == Variable::NONE) continue;
            }
            item->m_iType = cell.type;
            item->m_bOwnsBuffer = false;
            if (cell.type == Variable::INT64) item->m_iData = cell.number;
            if (cell.type == Variable::DOUBLE) item->m_dData = cell.real;
            if (cell.type == Variable::CCHARS) {
                item->m_cData = const_cast<char*>(cell.text.data());
                item->m_iLength = cell.text.size();
            }
        }
        return 1;
    }
};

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
        EXPECT_EQ(pantucore_getLastError()->sqlcode, -119);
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

// Sets of mixed kinds and NULLs read one at a time go in one request, as an
// ARRAY of the same sets does.
TEST_P(BatchSession, SetsReadFromASource) {
    Cursor c(connection);
    const std::wstring t = table(L"receipt");
    c.ok(L"CREATE TABLE " + t + L" (id INTEGER PRIMARY KEY, memo VARCHAR(20), amount DOUBLE, note VARCHAR(10))");
    RowSource rows;
    rows.rows = {{num(1), str("rent"), real(700.5), none()},
                 {num(2), none(), real(-1.25), str("late")},
                 {num(3), str(""), none(), str("x")},
                 {num(4), str("Orsolya's"), real(0), none()}};
    const int before = received(server(), "PU");
    Owned sets = rows.sets();
    Owned result = c.many(L"INSERT INTO " + t + L" VALUES (?, ?, ?, ?)", sets.release());
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(members(result.get()), (std::vector<std::string>{"1", "1", "1", "1"}));
    EXPECT_EQ(received(server(), "PU") - before, 1);
    EXPECT_EQ(rows.calls, 5u);  // four sets, then the end
    EXPECT_EQ(c.rowcount(), 4);
    EXPECT_EQ(c.column(L"SELECT COALESCE(memo, 'null') || '|' || COALESCE(CAST(amount AS VARCHAR(20)), 'null') || "
                       L"'|' || COALESCE(note, 'null') FROM " + t + L" ORDER BY id"),
              (std::vector<std::string>{"rent|700.5|null", "null|-1.25|late", "|null|x", "Orsolya's|0.0|null"}));
}

// A source that fails, or leaves a value out, part way: nothing is sent, the
// call fails with a clear text, and the cursor goes on. A source without a
// set runs nothing.
TEST_P(BatchSession, SourceThatFailsOrGivesNothing) {
    Cursor c(connection);
    const std::wstring t = table(L"voucher");
    c.ok(L"CREATE TABLE " + t + L" (id INTEGER, memo VARCHAR(20))");
    const std::wstring insert = L"INSERT INTO " + t + L" VALUES (?, ?)";
    const struct {
        const char* what;
        size_t failAt;
        bool throwing;
        size_t leaveOut;
        std::wstring message;
    } cases[] = {
        {"fails at the third set", 3, false, 0, L"Parameter set source failed at set 3"},
        {"throws at the second set", 2, true, 0, L"Parameter set source failed at set 2"},
        {"fails at once", 1, false, 0, L"Parameter set source failed at set 1"},
        {"leaves a value out", 0, false, 2, L"A parameter set source left a value out"},
    };
    const int before = received(server(), "PU");
    for (const auto& k : cases) {
        RowSource rows;
        rows.rows = {{num(1), str("a")}, {num(2), str("b")}, {num(3), str("c")}, {num(4), str("d")}};
        rows.failAt = k.failAt;
        rows.throwing = k.throwing;
        rows.leaveOut = k.leaveOut;
        Owned sets = rows.sets();
        EXPECT_EQ(c.many(insert, sets.release()), nullptr) << k.what;
        EXPECT_EQ(lastMessage(), k.message) << k.what;
    }
    EXPECT_EQ(received(server(), "PU"), before);
    EXPECT_EQ(c.column(L"SELECT COUNT(*) FROM " + t), (std::vector<std::string>{"0"}));

    RowSource empty;
    Owned sets = empty.sets();
    Owned result = c.many(insert, sets.release());
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(result->get_type(), Variable::ARRAY);
    EXPECT_EQ(result->get_length(), 0u);
    EXPECT_EQ(c.rowcount(), 0);
    EXPECT_EQ(received(server(), "PU"), before);

    // A pointer that is no source, and a procedure call, are refused.
    ParameterSetSource wrongSize;
    wrongSize.structSize = 4;
    wrongSize.next = empty.source.next;
    EXPECT_EQ(c.many(insert, Variable::new_extension_object(&wrongSize)), nullptr);
    EXPECT_EQ(lastMessage(), L"executemany takes the parameter sets as a list or a parameter set source");
    EXPECT_EQ(c.many(L"CALL Ledger.Scale(?, ?)", empty.sets().release()), nullptr);
    EXPECT_EQ(lastMessage(), L"A parameter set source does not serve a procedure call");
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
        // Sets read from a source go again from what was read: the source
        // is read once.
        RowSource rows;
        rows.rows = {{num(10)}, {num(11)}};
        Owned sets = rows.sets();
        result = c.many(L"INSERT INTO forgotten VALUES (?)", sets.release());
        ASSERT_NE(result, nullptr) << shown(lastMessage());
        EXPECT_EQ(members(result.get()), (std::vector<std::string>{"1", "1"}));
        EXPECT_EQ(rows.calls, 3u);
        EXPECT_EQ(received(server, "DU"), 3);
        EXPECT_EQ(c.column(L"SELECT n FROM forgotten WHERE n >= 10 ORDER BY n"),
                  (std::vector<std::string>{"10", "11"}));
    }
    pantucore_decrementReferenceCount(connection);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BatchSession, ::testing::Values(67, 65),
                         [](const ::testing::TestParamInfo<int>& info) { return "protocol" + std::to_string(info.param); });
