// The cursor against the reference server on sessions that ask for the
// fast options (which the public connect does not offer), and on sessions
// whose server forgets statements or fails them on purpose.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../integration/ServerProcess.h"
#include "core/CoreException.h"
#include "dbapi/Cursor.h"
#include "dbapi/DataRow.h"
#include "protocol/Connection.h"
#include "ShownValue.h"

using namespace pantu;

namespace {

using pantu_test::shown;

using Owned = std::unique_ptr<Variable>;

Variable* list(std::initializer_list<Variable*> values) {
    Variable* array = Variable::new_array(values.size());
    size_t i = 0;
    for (Variable* v : values) array->set_array_item(i++, v);
    return array;
}
Owned sql(const std::wstring& text) { return Owned(list({Variable::new_string(text)})); }


// A session that asks for `requested` feature options, and a cursor on it.
class Session {
public:
    Session(int port, const std::wstring& ns, int requested = 32) {
        connection = Connection::createConnection();
        connection->requestFeatureOptions(requested);
        connection->connect(L"127.0.0.1", port, ns, L"LedgerAdmin", L"Ledger7", 10, false, L"", nullptr, true, 0,
                            L"");
        cursor = new Cursor(connection);
    }
    ~Session() {
        cursor->decrement_reference_count();
        connection->decrement_reference_count();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int64_t direct(const std::wstring& text) { return Owned(cursor->directExecute(sql(text).get()))->get_int64(); }
    int64_t prepared(const std::wstring& text) { return Owned(cursor->execute(sql(text).get()))->get_int64(); }
    std::string all() { return shown(Owned(cursor->fetchall()).get()); }
    template <typename F>
    std::wstring failureOf(F&& call) {
        try {
            call();
        } catch (const CoreException& e) {
            return e.wwhat();
        }
        return L"(no failure)";
    }

    Connection* connection = nullptr;
    Cursor* cursor = nullptr;
};

}  // namespace

// Each kind of direct statement on a server that offers fast select, for
// clients that ask for no fast option, for fast select, for fast insert
// and for both: every count is the statement's (-1 for a definition), and each statement ran
// once. Queries read fast-select rows exactly when the client asked for
// them and the server offers them.
TEST(ReferenceReplies, EveryDirectStatementKindWhateverTheFastOptions) {
    for (bool offered : {true, false}) {
        pantu_test::ServerProcess server(offered ? std::vector<std::string>{"--fast-select"}
                                                 : std::vector<std::string>{});
        for (int requested : {32, 33, 34, 35}) {
            SCOPED_TRACE("offered " + std::to_string(offered) + ", requested " + std::to_string(requested));
            Session s(server.port(), L"PANTU", requested);
            const std::wstring t = L"ledger_kind" + std::to_wstring(requested);
            EXPECT_EQ(s.direct(L"CREATE TABLE " + t + L" (id INTEGER, memo VARCHAR(20))"), -1);
            EXPECT_EQ(s.direct(L"INSERT INTO " + t + L" VALUES (7, 'rent')"), 1);
            EXPECT_EQ(s.direct(L"INSERT INTO " + t + L" VALUES (8, 'fee')"), 1);
            EXPECT_EQ(s.direct(L"UPDATE " + t + L" SET memo = 'dues' WHERE id = 8"), 1);
            EXPECT_EQ(s.direct(L"INSERT INTO " + t + L" VALUES (9, 'void')"), 1);
            EXPECT_EQ(s.direct(L"DELETE FROM " + t + L" WHERE id = 9"), 1);
            EXPECT_EQ(s.prepared(L"SELECT id, memo FROM " + t + L" ORDER BY id"), -1);
            const int64_t fast = offered && (requested & 1) ? 1 : 0;
            EXPECT_EQ(s.cursor->getStatementFeatureOption(), fast);
            EXPECT_EQ(s.all(), "[[7, rent], [8, dues]]");
            EXPECT_EQ(s.direct(L"SELECT memo, id FROM " + t + L" WHERE id > 7"), -1);
            EXPECT_EQ(s.cursor->getStatementFeatureOption(), fast);
            EXPECT_EQ(s.all(), "[[dues, 8]]");
            EXPECT_EQ(s.direct(L"DROP TABLE " + t), -1);
        }
    }
}

// The server reads "OE" strictly; the text of every kind of failure still
// reaches the caller as the server wrote it.
TEST(ReferenceReplies, FailureTextsThroughTheStrictErrorRequest) {
    pantu_test::ServerProcess server;
    Session s(server.port(), L"PANTU");
    EXPECT_EQ(s.failureOf([&] { s.direct(L"DROP TABLE ledger_none"); }), L"no such table: ledger_none");
    EXPECT_EQ(s.failureOf([&] { s.direct(L"SELECT id FROM ledger_none"); }), L"no such table: ledger_none");
    EXPECT_EQ(s.failureOf([&] { s.prepared(L"SELECT id FROM ledger_none"); }), L"no such table: ledger_none");
    EXPECT_EQ(s.direct(L"CREATE TABLE ledger_once (id INTEGER PRIMARY KEY)"), -1);
    EXPECT_EQ(s.direct(L"INSERT INTO ledger_once VALUES (1)"), 1);
    EXPECT_EQ(s.failureOf([&] { s.prepared(L"INSERT INTO ledger_once VALUES (1)"); }),
              L"UNIQUE constraint failed: ledger_once.id");
}

// 404 in place of a direct query's rows: run again once under a new id;
// a server that answers every run so fails with its text.
TEST(ReferenceReplies, ADirectQueryForgottenBeforeItsRows) {
    pantu_test::ServerProcess server;
    {
        Session s(server.port(), L"PANTU;fault=status:404@DQ#1");
        EXPECT_EQ(s.direct(L"SELECT 7 AS n UNION ALL SELECT 8"), -1);
        EXPECT_EQ(s.all(), "[[7], [8]]");
    }
    {
        Session s(server.port(), L"PANTU;fault=status:404@DQ");
        EXPECT_EQ(s.failureOf([&] { s.direct(L"SELECT 7 AS n"); }), L"Injected failure 404");
    }
}

// 404 in place of a procedure's further rows, of its one result set ("SF")
// or of one of several ("MD"): the call is not run again.
TEST(ReferenceReplies, AProcedureFetchTheServerForgot) {
    pantu_test::ServerProcess server;
    const struct {
        const wchar_t* fault;
        const wchar_t* call;
    } cases[] = {
        {L"SF", L"{call Ledger.Squares(?, ?)}"},
        {L"MD", L"{? = call Ledger.Tables(?)}"},
    };
    for (const auto& k : cases) {
        Session s(server.port(), std::wstring(L"PANTU;fetch-size=2;fault=status:404@") + k.fault);
        Owned arguments(list({Variable::new_string(k.call), list({Variable::new_integer(5L), Variable::new_none()})}));
        if (std::wstring(k.fault) == L"MD")
            arguments.reset(list({Variable::new_string(k.call), list({Variable::new_integer(5L)})}));
        Owned(s.cursor->callproc(arguments.get()));
        EXPECT_EQ(s.failureOf([&] { s.all(); }), L"Unable to fetch more data") << shown(arguments.get());
        EXPECT_EQ(s.direct(L"SELECT 4"), -1);
        EXPECT_EQ(s.all(), "[[4]]");
    }
}

// A batch of calls, prepared ("SU") or, when the server forgot the call,
// run directly ("DS"): its failed sets from protocol 66 on, a count per set
// before (a failed set fails the batch with the server's text).
TEST(ReferenceReplies, BatchesOfCallsByProtocol) {
    const std::wstring refused = L"Procedure Ledger.Scale: amount must be an integer, not 'x'";
    for (const char* protocol : {"67", "65"}) {
        pantu_test::ServerProcess server({"--protocol", protocol});
        const bool sets = std::string(protocol) == "67";
        for (const wchar_t* ns : {L"PANTU", L"PANTU;fault=forget-prepared@SU"}) {
            SCOPED_TRACE(std::string(protocol) + (std::wstring(ns) == L"PANTU" ? "" : ", forgotten"));
            Session s(server.port(), ns);
            auto batch = [&](Variable* second) {
                Owned arguments(list({Variable::new_string(L"CALL Ledger.Scale(?, ?)"),
                                      list({list({Variable::new_integer(1L), Variable::new_integer(2L)}),
                                            list({second, Variable::new_integer(2L)})})}));
                return shown(Owned(s.cursor->executemany(arguments.get())).get());
            };
            EXPECT_EQ(batch(Variable::new_integer(3L)), "[1, 1]");
            EXPECT_EQ(s.cursor->get_rowcount(), 2);
            if (sets) {
                EXPECT_EQ(batch(Variable::new_string(L"x")),
                          "[1, Batch Row 2 [ SQLCODE: <-104>:" + shown(Owned(Variable::new_string(refused)).get()) +
                              "]]");
                EXPECT_EQ(s.cursor->get_rowcount(), 1);
            } else {
                EXPECT_EQ(s.failureOf([&] { batch(Variable::new_string(L"x")); }), refused);
            }
            // Each batch ran through "DS" when the server had forgotten it.
            EXPECT_EQ(s.direct(L"SELECT pantu_requests('DS')"), -1);
            EXPECT_EQ(s.all(), std::wstring(ns) == L"PANTU" ? "[[0]]" : "[[2]]");
        }
    }
}

// Fast-select rows over several replies, for a client that asked: absent
// trailing values, dates, and scrolling back to a row of an earlier reply.
TEST(ReferenceReplies, FastSelectRowsOverSeveralReplies) {
    pantu_test::ServerProcess server;
    Session s(server.port(), L"PANTU;fast-select;fetch-size=3", 33);
    EXPECT_EQ(s.direct(L"CREATE TABLE ledger_fast (id INTEGER, name VARCHAR(20), note VARCHAR(20), day DATE)"), -1);
    for (int i = 1; i <= 7; ++i) {
        const std::wstring note = i % 2 ? L"NULL" : L"'even'";
        const std::wstring day = i % 3 ? L"NULL" : L"'2020-01-0" + std::to_wstring(i) + L"'";
        EXPECT_EQ(s.direct(L"INSERT INTO ledger_fast VALUES (" + std::to_wstring(i) + L", 'n" + std::to_wstring(i) +
                           L"', " + note + L", " + day + L")"),
                  1);
    }
    EXPECT_EQ(s.prepared(L"SELECT id, name, note, day FROM ledger_fast ORDER BY id"), -1);
    EXPECT_EQ(s.cursor->getStatementFeatureOption(), 1);
    EXPECT_EQ(s.all(),
              "[[1, n1, None, None], [2, n2, even, None], [3, n3, None, date(2020-01-03)], [4, n4, even, None], "
              "[5, n5, None, None], [6, n6, even, date(2020-01-06)], [7, n7, None, None]]");
    Owned where(list({Variable::new_integer(2L), Variable::new_string(L"absolute")}));
    DataRow* back = s.cursor->scroll(where.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(shown(Owned(back->getValues()).get()), "[2, n2, even, None]");
    back->decrement_reference_count();
    EXPECT_EQ(s.direct(L"SELECT COUNT(*) FROM ledger_fast"), -1);
    EXPECT_EQ(s.all(), "[[7]]");
}
