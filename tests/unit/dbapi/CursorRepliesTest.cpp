// The cursor's reading of replies spelled out by hand: which replies carry
// the statement feature, the request for a failure's text, a statement
// the server forgets between a direct query's two replies, a procedure's
// rows the server no longer holds, and the answer to a batch of calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreException.h"
#include "dbapi/Cursor.h"
#include "dbapi/DataRow.h"
#include "ScriptedSession.h"
#include "ShownValue.h"

using namespace pantu;
using namespace scripted_session;

namespace {

using pantu_test::shown;

using Owned = std::unique_ptr<Variable>;

constexpr int OK = 0, NO_MORE_ROWS = 100, FORGOTTEN = 404;

Variable* list(std::initializer_list<Variable*> values) {
    Variable* array = Variable::new_array(values.size());
    size_t i = 0;
    for (Variable* v : values) array->set_array_item(i++, v);
    return array;
}
Variable* sql(const std::wstring& text) { return list({Variable::new_string(text)}); }

struct CursorOn {
    explicit CursorOn(Session& s) : cursor(new Cursor(s.connection)) {}
    ~CursorOn() { cursor->decrement_reference_count(); }
    Cursor* operator->() const { return cursor; }
    Cursor* cursor;
};

// The message a call fails with ("(no failure)" when it does not).
template <typename F>
std::wstring failureOf(F&& call) {
    try {
        call();
    } catch (const CoreException& e) {
        return e.wwhat();
    }
    return L"(no failure)";
}


// The metadata of a direct update or a prepare without columns: the
// statement feature when `feature` (always 0 here), the parameters (each
// an 8-bit string of precision 50), the flags (statement cached, batch
// errors: 5), then for a direct update its count.
Bytes updateMetadata(bool feature, int parameters, int count) {
    Bytes body = feature ? small(0) : Bytes{};
    body = cat({body, small(parameters)});
    for (int i = 0; i < parameters; ++i) body = cat({body, small(12), small(50), small(0), small(1)});
    return cat({body, small(5), small(count)});
}

}  // namespace

// Whether "DU" carries the statement feature follows from the fast-insert
// option the client asked for, whatever the login granted; "PP" from
// either fast option, "DQ" from fast select. Bytes that carry it when it
// was not asked for, or lack it when it was, would shift every later
// field: a CREATE's count read from the flags (5), an INSERT's parameter
// count from the feature, after the statement ran.
TEST(CursorReplies, DirectNonQueriesAreReadByWhatTheClientAskedFor) {
    struct Statement {
        const wchar_t* text;
        int parameters;  // literals the pre-parser replaced
        int count;     // the server's count in the reply
        int expected;  // what the call returns: a definition's count means nothing (-1)
    };
    const Statement statements[] = {
        {L"CREATE TABLE ledger_entry (id INTEGER, memo VARCHAR(20))", 0, 0, -1},
        {L"INSERT INTO ledger_entry VALUES (7, 'rent')", 2, 1, 1},
        {L"UPDATE ledger_entry SET memo = 'fee' WHERE id = 7", 2, 1, 1},
        {L"DELETE FROM ledger_entry WHERE id = 7", 1, 1, 1},
        {L"DROP TABLE ledger_entry", 0, 0, -1},
    };
    const struct {
        int requested, granted;
    } sessions[] = {{32, 32}, {32, 33}, {32, 35}, {33, 33}, {34, 32}, {35, 33}, {0, 1}};
    for (const auto& o : sessions) {
        SCOPED_TRACE("requested " + std::to_string(o.requested) + ", granted " + std::to_string(o.granted));
        Session s(67, o.granted, o.requested);
        CursorOn c(s);
        const bool feature = (o.requested & 2) != 0;
        uint32_t seq = 5, id = 1;
        for (const Statement& st : statements) {
            s.write(reply(seq, id, OK, updateMetadata(feature, st.parameters, st.count)));
            Owned count(c->directExecute(Owned(sql(st.text)).get()));
            ASSERT_NE(count, nullptr);
            EXPECT_EQ(count->get_int64(), st.expected) << shown(Owned(sql(st.text)).get());
            Session::Seen sent = s.next();
            EXPECT_EQ((std::vector<uint32_t>{sent.count, sent.statement}), (std::vector<uint32_t>{seq, id}));
            EXPECT_EQ(sent.type, "DU");
            seq += 2;
            ++id;
        }
    }
}

// A prepared query: "PP" carries the feature when either fast option was
// asked for. Fast select granted (feature 1) makes each row one element
// holding the row's values, a trailing absent value left out.
TEST(CursorReplies, PreparedQueriesReadTheFeatureWhenAskedAndFastRowsWhenGiven) {
    const Bytes plainColumns = cat({small(2), column("ID", 4), column("MEMO", 12)});
    const Bytes fastColumns = cat({small(2), column("ID", 4), small(1), column("MEMO", 12), small(2)});
    const Bytes plainRows = cat({small(7), wide("rent"), small(8), {0x02, 0x01}});
    // Rows [7, "rent"] and [8] (its memo left out).
    const Bytes fastRows = cat({inner(cat({small(7), wide("rent")})), inner(small(8))});
    const struct {
        int requested, granted;
        Bytes metadata;
        Bytes rows;
        int64_t feature;
    } cases[] = {
        {32, 32, cat({plainColumns, small(0), small(0)}), plainRows, 0},
        {32, 33, cat({plainColumns, small(0), small(0)}), plainRows, 0},
        {34, 32, cat({small(0), plainColumns, small(0), small(0)}), plainRows, 0},
        {33, 32, cat({small(0), plainColumns, small(0), small(0)}), plainRows, 0},
        {33, 33, cat({small(1), small(2), fastColumns, small(0), small(0)}), fastRows, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("requested " + std::to_string(k.requested) + ", granted " + std::to_string(k.granted));
        Session s(67, k.granted, k.requested);
        CursorOn c(s);
        s.write(reply(5, 1, OK, k.metadata));
        s.write(reply(7, 1, NO_MORE_ROWS, k.rows));
        Owned count(c->execute(Owned(sql(L"SELECT id, memo FROM ledger_entry")).get()));
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(c->getStatementFeatureOption(), k.feature);
        Owned all(c->fetchall());
        EXPECT_EQ(shown(all.get()), "[[7, rent], [8, None]]");
        EXPECT_EQ(s.next().type, "PP");
        EXPECT_EQ(s.next().type, "PQ");
    }
}

// "OE" asks for a failure's text with the status as the failed reply's
// header carried it (16 bits, unsigned) and, in its header (which the
// request does not write), the failed request's statement id.
TEST(CursorReplies, TheErrorTextIsAskedForWithTheStatusAndTheFailedStatement) {
    const struct {
        int status;
        Bytes statusElement;
    } cases[] = {
        {-400, {0x05, 0x04, 0x70, 0xFE, 0x00}},  // 65136
        {-1, {0x05, 0x04, 0xFF, 0xFF, 0x00}},    // 65535
        {-119, {0x05, 0x04, 0x89, 0xFF, 0x00}},  // 65417
        {30, {0x03, 0x04, 0x1E}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        Session s(67, 32, 32);
        CursorOn c(s);
        // A statement before, so the failed one is statement 2.
        s.write(reply(5, 1, OK, updateMetadata(false, 0, 0)));
        Owned(c->directExecute(Owned(sql(L"CREATE TABLE ledger_entry (id INTEGER)")).get()));
        s.write(reply(7, 2, k.status, wide("Injected")));
        s.write(reply(9, 2, OK, wide("Table LEDGER_NOTE does not exist")));
        EXPECT_EQ(failureOf([&] { Owned(c->directExecute(Owned(sql(L"DROP TABLE ledger_note")).get())); }),
                  L"Table LEDGER_NOTE does not exist");
        s.next();
        EXPECT_EQ(s.next().type, "DU");
        const Bytes expected = cat({header(static_cast<uint32_t>(k.statusElement.size()), 9, 2, 'O' | ('E' << 8)),
                                    k.statusElement});
        EXPECT_EQ(s.readMessage(), expected);
    }
}

// 404 in a direct query's second reply (the rows): the statement is run
// again directly under a new id, once. A server that forgets that one too
// gets its failure asked for, not a third run.
TEST(CursorReplies, ADirectQueryForgottenBeforeItsRowsRunsAgainOnce) {
    const Bytes metadata = cat({small(1), column("ID", 4), small(0), small(0)});
    {
        Session s(67, 32, 32);
        CursorOn c(s);
        s.write(reply(5, 1, OK, metadata));
        s.write(reply(5, 1, FORGOTTEN, wide("Statement 1 is not prepared")));
        s.write(reply(7, 2, OK, metadata));
        s.write(reply(7, 2, NO_MORE_ROWS, cat({small(7), small(8)})));
        Owned count(c->directExecute(Owned(sql(L"SELECT id FROM ledger_entry")).get()));
        ASSERT_NE(count, nullptr) << "the re-run failed";
        Owned all(c->fetchall());
        EXPECT_EQ(shown(all.get()), "[[7], [8]]");
        Session::Seen first = s.next(), second = s.next();
        EXPECT_EQ(first.type + second.type, "DQDQ");
        EXPECT_EQ((std::vector<uint32_t>{first.count, first.statement, second.count, second.statement}),
                  (std::vector<uint32_t>{5, 1, 7, 2}));
    }
    {
        Session s(67, 32, 32);
        CursorOn c(s);
        s.write(reply(5, 1, OK, metadata));
        s.write(reply(5, 1, FORGOTTEN, wide("Statement 1 is not prepared")));
        s.write(reply(7, 2, OK, metadata));
        s.write(reply(7, 2, FORGOTTEN, wide("Statement 2 is not prepared")));
        s.write(reply(9, 2, OK, wide("Statement 2 is not prepared")));
        EXPECT_EQ(failureOf([&] { Owned(c->directExecute(Owned(sql(L"SELECT id FROM ledger_entry")).get())); }),
                  L"Statement 2 is not prepared");
        EXPECT_EQ(s.types(3), "DQDQOE");
    }
}

// A procedure whose rows the server no longer holds: its call is not run
// again (it may change data); the fetch fails with its own text and asks
// the server for none.
TEST(CursorReplies, AProcedureFetchTheServerForgotCannotFetchMore) {
    Session s(67, 32, 32);
    CursorOn c(s);
    // "SP": a procedure with one result set (kind 1), its columns, no
    // parameters.
    s.write(reply(5, 1, OK, cat({small(1), small(1), column("ID", 4), small(0)})));
    // "SQ": no outputs; then the first rows, more to come.
    s.write(reply(7, 1, OK, {}));
    s.write(reply(7, 1, OK, small(7)));
    s.write(reply(9, 1, FORGOTTEN, wide("Statement 1 is not prepared")));
    Owned values(c->callproc(Owned(sql(L"{call Ledger.Entries()}")).get()));
    EXPECT_EQ(failureOf([&] { Owned(c->fetchall()); }), L"Unable to fetch more data");
    EXPECT_EQ(s.types(3), "SPSQSF");
    // The next request is the next statement's, not "OE".
    s.write(reply(11, 2, OK, updateMetadata(false, 0, 0)));
    Owned(c->directExecute(Owned(sql(L"CREATE TABLE ledger_note (id INTEGER)")).get()));
    EXPECT_EQ(s.next().type, "DU");
}

// A procedure's description carries no statement flags: a batch of calls
// is read as failed sets from protocol 66 on, as one count per set before.
TEST(CursorReplies, ABatchOfCallsIsReadByTheSessionsProtocol) {
    // "SP": an update procedure (kind 0) with one parameter: type, precision,
    // scale, nullable, name, mode.
    const Bytes described = cat({small(0), small(1), small(4), small(10), small(0), small(1), wide("AMOUNT"), small(1)});
    const struct {
        int protocol;
        int status;
        Bytes answer;
        const char* result;
        int64_t rowcount;
    } cases[] = {
        // One failed set: an inner list of its number, SQLCODE, message.
        {67, OK, cat({small(1), inner(cat({small(2), small(104), wide("bad")}))}),
         "[1, Batch Row 2 [ SQLCODE: <-104>:bad], 1]", 2},
        {66, OK, cat({small(0)}), "[1, 1, 1]", 3},
        {65, OK, cat({small(1), small(1), small(1)}), "[1, 1, 1]", 3},
        {65, OK, cat({small(1), small(0), small(2)}), "[1, 0, 2]", 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.protocol);
        Session s(k.protocol, 32, 32);
        CursorOn c(s);
        s.write(reply(5, 1, OK, described));
        s.write(reply(7, 1, k.status, k.answer));
        Owned result(c->executemany(Owned(list({Variable::new_string(L"CALL Ledger.Scale(?)"),
                                                list({Variable::new_integer(1L), Variable::new_integer(2L),
                                                      Variable::new_integer(3L)})}))
                                              .get()));
        EXPECT_EQ(shown(result.get()), k.result);
        EXPECT_EQ(c->get_rowcount(), k.rowcount);
        EXPECT_EQ(s.types(2), "SPSU");
    }
}

// A row that breaks off inside a reply is refused; the rows read before it
// still read as they were, also the one read just before (whose element
// positions the cursor keeps, and which the broken row must not overwrite).
TEST(CursorReplies, ARowReadBeforeABrokenOneKeepsItsValues) {
    const Bytes metadata = cat({small(2), column("ID", 4), column("MEMO", 12), small(0), small(0)});
    // Row [7, "rent"], then a row whose second element claims more bytes
    // than the reply holds.
    const Bytes rows = cat({small(7), wide("rent"), small(8), Bytes{0x40, 0x01, 'x'}});
    const std::wstring broken = L"ResultSetRow::indexRow offset out of range.";
    for (bool all : {false, true}) {
        SCOPED_TRACE(all);
        Session s(67, 32, 32);
        CursorOn c(s);
        s.write(reply(5, 1, OK, metadata));
        s.write(reply(7, 1, NO_MORE_ROWS, rows));
        Owned count(c->execute(Owned(sql(L"SELECT id, memo FROM ledger_entry")).get()));
        std::unique_ptr<DataRow, void (*)(DataRow*)> first(c->fetchone(),
                                                          [](DataRow* r) { r->decrement_reference_count(); });
        ASSERT_NE(first, nullptr);
        if (all)
            EXPECT_EQ(failureOf([&] { Owned(c->fetchall()); }), broken);
        else
            EXPECT_EQ(failureOf([&] { c->fetchone(); }), broken);
        Owned to(list({Variable::new_integer(1LL), Variable::new_string(L"absolute")}));
        std::unique_ptr<DataRow, void (*)(DataRow*)> again(c->scroll(to.get()),
                                                          [](DataRow* r) { r->decrement_reference_count(); });
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(shown(Owned(again->getValues()).get()), "[7, rent]");
        EXPECT_EQ(shown(Owned(first->getValues()).get()), "[7, rent]");
    }
}
