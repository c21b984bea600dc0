// Values keep their type and value when statements are run again from the
// connection's caches: a replaced literal and a host's marker, or literals
// of different kinds, never share a prepared statement; a statement run
// with values of another type than before is described anew. Also: which
// statements make rows (WITH, VALUES), and BIT columns read as booleans.
// Through the public header, against the reference server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerProcess.h"
#include "ServerSuite.h"
#include "TestCalls.h"
#include "TestCursor.h"
#include "pantucore.h"

using namespace pantu;
using namespace pantu_test;

namespace {

using Cursor = pantu_test::TestCursor;

class CachedStatements : public ServerSuite<CachedStatements> {};

// A value with its kind, as the tests compare it.
std::string typed(const Variable* v) {
    if (v == nullptr) return "(null)";
    switch (v->get_type()) {
        case Variable::NONE: return "none";
        case Variable::BOOL: return v->get_int64() ? "bool true" : "bool false";
        case Variable::INT64: return "int " + std::to_string(v->get_int64());
        case Variable::DOUBLE: return "double " + shown(v->toString());
        case Variable::BYTES: return "bytes " + std::string(reinterpret_cast<const char*>(v->get_bytes()), v->get_length());
        default: {
            Owned wide(v->convert_to_wstring_variable());
            return wide ? "text " + shown(wide->get_wstring()) : "(not text)";
        }
    }
}

// Every value of every row, in order, as typed() shows it.
std::vector<std::string> values(Cursor& c) {
    std::vector<std::string> out;
    Owned rows = c.call(DBAPICode::FETCHALL);
    if (!rows) return {"error: " + lastShown()};
    if (rows->get_type() != Variable::ARRAY) return out;
    for (size_t i = 0; i < rows->get_length(); ++i) {
        const Variable* row = rows->get_array_item(i);
        for (size_t j = 0; j < row->get_length(); ++j) out.push_back(typed(row->get_array_item(j)));
    }
    return out;
}

using Values = std::vector<std::string>;

}  // namespace

TEST_F(CachedStatements, ALiteralAndAMarkerDoNotShareAStatement) {
    Cursor c(connection);
    const struct {
        std::wstring sql;
        Variable* value;  // null: no parameters
        std::string expect;
    } steps[] = {
        {L"SELECT 7", nullptr, "int 7"},
        {L"SELECT ?", text(L"hello"), "text hello"},
        {L"SELECT 7", nullptr, "int 7"},
        {L"SELECT 3.5", nullptr, "double 3.5"},
        {L"SELECT 'seven'", nullptr, "text seven"},
        {L"SELECT 7", nullptr, "int 7"},
    };
    for (bool direct : {false, true}) {
        for (const auto& step : steps) {
            SCOPED_TRACE(shown(step.sql) + (direct ? " (direct)" : ""));
            c.ok(step.sql, step.value ? list({step.value->make_clone_COPY()}) : nullptr, direct);
            EXPECT_EQ(values(c), Values{step.expect});
        }
    }
    for (const auto& step : steps) delete step.value;
}

TEST_F(CachedStatements, AMarkerRunWithValuesOfAnotherTypeGivesThemBack) {
    Cursor c(connection);
    const struct {
        Variable* value;
        std::string expect;
    } runs[] = {
        {integer(7), "int 7"},
        {text(L"abc"), "text abc"},
        {text(L"9 lives"), "text 9 lives"},
        {Variable::new_double(2.5), "double 2.5"},
        {integer(8), "int 8"},
        {Variable::new_none(), "none"},
        {integer(9), "int 9"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.expect);
        c.ok(L"SELECT ?", list({run.value}));
        EXPECT_EQ(values(c), Values{run.expect});
    }
}

TEST_F(CachedStatements, WithAndValuesMakeRows) {
    const std::wstring t = table(L"ledger");
    Cursor c(connection);
    c.ok(L"CREATE TABLE " + t + L" (n INTEGER)");
    for (bool direct : {false, true}) {
        for (int round = 0; round < 2; ++round) {  // the second from the caches
            SCOPED_TRACE(std::string(direct ? "direct " : "") + std::to_string(round));
            EXPECT_EQ(c.ok(L"WITH tally AS (SELECT 1 AS a UNION ALL SELECT 2) SELECT a * 10 FROM tally", nullptr,
                           direct),
                      -1);
            EXPECT_EQ(values(c), (Values{"int 10", "int 20"}));
            c.ok(L"VALUES (1, 'one'), (2, 'two')", nullptr, direct);
            EXPECT_EQ(values(c), (Values{"int 1", "text one", "int 2", "text two"}));
            c.ok(L"WITH tally AS (SELECT ? AS a) SELECT a FROM tally", list({text(L"three")}), direct);
            EXPECT_EQ(values(c), Values{"text three"});
        }
        // WITH ... INSERT is an update: its row count, no rows.
        EXPECT_EQ(c.ok(L"WITH tally AS (SELECT 4 AS a UNION ALL SELECT 5) INSERT INTO " + t + L" SELECT a FROM tally",
                       nullptr, direct),
                  2);
        Owned rows = c.call(DBAPICode::FETCHALL);
        EXPECT_EQ(rows, nullptr);
    }
    EXPECT_EQ(c.column(L"SELECT COUNT(*) FROM " + t), std::vector<std::string>{"4"});
}

TEST_F(CachedStatements, BitColumnsReadAsBooleans) {
    const std::wstring t = table(L"flags");
    Cursor c(connection);
    c.ok(L"CREATE TABLE " + t + L" (id INTEGER, settled BOOLEAN)");
    c.ok(L"INSERT INTO " + t + L" VALUES (1, ?)", list({Variable::new_bool(true)}));
    c.ok(L"INSERT INTO " + t + L" VALUES (2, ?)", list({Variable::new_bool(false)}));
    c.ok(L"INSERT INTO " + t + L" VALUES (3, NULL)");
    c.ok(L"SELECT settled FROM " + t + L" ORDER BY id");
    Owned description = c.call(DBAPICode::DESCRIPTION);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->get_array_item(0)->get_array_item(1)->get_int64(), -7);
    EXPECT_EQ(values(c), (Values{"bool true", "bool false", "none"}));
    // One row at a time reads the same.
    c.ok(L"SELECT settled FROM " + t + L" ORDER BY id");
    Owned first = c.call(DBAPICode::FETCHONE);
    ASSERT_NE(first, nullptr);
    Owned index(list({integer(0)}));
    Owned value(pantucore_executeDBAPI_fetchvalue(first->get_core_object(), index.get()));
    EXPECT_EQ(typed(value.get()), "bool true");
}
