// What a cursor holds after each kind of statement, through the public header
// only: a statement that makes no rows leaves nothing of the result set
// before it to describe, fetch or scroll; the row count by statement kind;
// and a procedure's output values of one character or byte read as
// themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

// The whole message that each fetch or scroll below must leave as the last error once the cursor
// holds no result set; any change in its wording fails every follower case.
const wchar_t* const NO_RESULT_SET =
    L"Either execute has not yet been called, or the previous call of execute did not return a result set";

// The suite adds nothing to ServerSuite; it gives its own type as the template argument.
class StatementKinds : public ServerSuite<StatementKinds> {
};

// A value as the test compares it: text quoted, bytes in hex after b, NONE as none.
std::wstring described(const Variable* v) {
    // A null item shows as "(null)", so a missing value fails the comparison with readable output
    // instead of being dereferenced.
    if (v == nullptr) return L"(null)";
    switch (v->get_type()) {
        case Variable::NONE:
            return L"none";
        case Variable::INT64:
            return std::to_wstring(v->get_int64());
        // Each byte becomes two lowercase hex digits, high four bits first, after a "b": the one
        // byte 0xff gives "bff", 'A' gives "b41", and a value of no bytes gives just "b".
        case Variable::BYTES: {
            static const wchar_t* const digits = L"0123456789abcdef";
            std::wstring out = L"b";
            for (size_t i = 0; i < v->get_length(); ++i) {
                out += digits[v->get_bytes()[i] >> 4];
                out += digits[v->get_bytes()[i] & 15];
            }
            return out;
        }
        // Every other type, text included, is converted to wide text and quoted, as in 'xy'; a
        // value that does not convert shows as "(not text)". The Owned frees the converted copy.
        default: {
            Owned wide(v->convert_to_wstring_variable());
            return wide ? L"'" + wide->get_wstring() + L"'" : L"(not text)";
        }
    }
}

// Null means the call failed, so the last error is shown in place of a value. An ARRAY becomes its
// items joined by ", " inside brackets, as in ['b', 'a'] or [bff, b41]; any other value is shown
// alone.
std::wstring describedList(const Variable* v) {
    if (v == nullptr) return L"error: " + lastMessage();
    if (v->get_type() != Variable::ARRAY) return described(v);
    std::wstring out = L"[";
    for (size_t i = 0; i < v->get_length(); ++i) out += (i ? L", " : L"") + described(v->get_array_item(i));
    return out + L"]";
}

}  // namespace

// Each follower runs on a cursor whose query already handed out a row. Afterwards the row, the
// description, the fetches and the scroll must all find the earlier result set gone, while a new
// query still reads its rows.
TEST_F(StatementKinds, AStatementWithoutRowsLeavesNothingOfTheRowsBefore) {
    const std::wstring t = table(L"kinds");
    Cursor setup(connection);
    setup.ok(L"CREATE TABLE " + t + L" (n INTEGER)");
    setup.ok(L"INSERT INTO " + t + L" VALUES (1), (2), (3), (4)");
    // The batch, procedure and failing cases check their own outcome inside the lambda, because
    // the failing statement is expected to return null and so cannot go through ok().
    const struct {
        const char* what;
        std::function<void(Cursor&)> run;
    } followers[] = {
        {"definition", [&](Cursor& c) { c.ok(L"CREATE TABLE " + table(L"kinds_made") + L" (n INTEGER)"); }},
        {"insert", [&](Cursor& c) { c.ok(L"INSERT INTO " + t + L" VALUES (?)", list({integer(5)})); }},
        {"direct update", [&](Cursor& c) { c.ok(L"UPDATE " + t + L" SET n = n WHERE n > 90", nullptr, true); }},
        {"batch", [&](Cursor& c) { EXPECT_NE(c.many(L"DELETE FROM " + t + L" WHERE n = ?", list({integer(99)})), nullptr); }},
        {"procedure",
         [&](Cursor& c) {
             // The procedure name comes first, then its own argument list, the same [name, values]
             // shape that CALLPROC gets in the last test.
             Owned arguments(list({text(L"Ledger.Scale"), list({integer(2), integer(3), Variable::new_none()})}));
             EXPECT_NE(c.call(DBAPICode::CALLPROC, arguments.get()), nullptr) << lastShown();
         }},
        {"failing statement", [&](Cursor& c) { EXPECT_EQ(c.run(L"INSERT INTO no_table_here VALUES (1)"), nullptr); }},
    };
    // A fresh cursor for each follower, so nothing that one case leaves behind reaches the next.
    for (const auto& follower : followers) {
        SCOPED_TRACE(follower.what);
        Cursor c(connection);
        c.ok(L"SELECT n FROM " + t + L" ORDER BY n");
        // The row is fetched before the follower runs, so it belongs to the old result set.
        Owned first = c.call(DBAPICode::FETCHONE);
        ASSERT_NE(first, nullptr) << lastShown();
        // Its core object is what fetchvalue reads below, so it has to exist before the follower
        // runs.
        ASSERT_NE(first->get_core_object(), nullptr);
        follower.run(c);
        // Not even a row handed out before can be read now.
        Owned column(list({integer(0)}));
        // Fetching column 0 of the kept row has to fail now, although the row was read while its
        // result set still existed.
        EXPECT_EQ(Owned(pantucore_executeDBAPI_fetchvalue(first->get_core_object(), column.get())), nullptr);
        EXPECT_EQ(lastMessage(), L"DataRow is inaccessible and/or Cursor is closed");
        // The call itself succeeds and returns a none value: no result set means no columns to
        // describe.
        Owned description = c.call(DBAPICode::DESCRIPTION);
        ASSERT_NE(description, nullptr) << lastShown();
        EXPECT_TRUE(description->is_none());
        // Arguments for FETCHMANY (two rows) and for SCROLL (to position 3 in absolute mode).
        Owned two(integer(2));
        Owned absolute(list({integer(3), text(L"absolute")}));
        const struct {
            DBAPICode code;
            Variable* argument;
        } reads[] = {{DBAPICode::FETCHONE, nullptr},
                     {DBAPICode::FETCHMANY, two.get()},
                     {DBAPICode::FETCHALL, nullptr},
                     {DBAPICode::SCROLL, absolute.get()}};
        // Each read has to return null and set the no-result-set message; the failure output shows
        // the code as a number.
        for (const auto& read : reads) {
            EXPECT_EQ(c.call(read.code, read.argument), nullptr) << static_cast<int>(read.code);
            EXPECT_EQ(lastMessage(), NO_RESULT_SET) << static_cast<int>(read.code);
        }
        // A query after it reads its own rows from the start.
        EXPECT_EQ(c.column(L"SELECT n FROM " + t + L" WHERE n < 3 ORDER BY n"), (std::vector<std::string>{"1", "2"}));
    }
}

// Statements that define, query, alter, index or set options report -1, and statements that change
// rows report how many they changed.
TEST_F(StatementKinds, RowcountByKind) {
    const std::wstring t = table(L"counted");
    Cursor c(connection);
    // Traced: the first insert leaves the row (1,'a'); the INSERT…SELECT reads that one row twice,
    // adding 2 and 3, so 2; n > 1 then matches 2 and 3, so 2; n > 99 matches none, so 0; n < 3
    // deletes 1 and 2, so 2.
    const struct {
        std::wstring statement;
        int64_t rowcount;
    } cases[] = {
        {L"CREATE TABLE " + t + L" (n INTEGER, k VARCHAR(5))", -1},
        {L"INSERT INTO " + t + L" VALUES (1, 'a')", 1},
        {L"INSERT INTO " + t + L" SELECT n + 1, k FROM " + t + L" UNION ALL SELECT n + 2, k FROM " + t, 2},
        {L"UPDATE " + t + L" SET k = 'b' WHERE n > 1", 2},
        {L"UPDATE " + t + L" SET k = 'c' WHERE n > 99", 0},
        {L"SELECT n FROM " + t, -1},
        {L"CREATE INDEX " + t + L"_n ON " + t + L" (n)", -1},
        {L"ALTER TABLE " + t + L" ADD COLUMN extra INTEGER", -1},
        {L"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", -1},
        {L"DELETE FROM " + t + L" WHERE n < 3", 2},
        {L"DROP TABLE " + t, -1},
    };
    for (const auto& k : cases) {
        // ok() returns the count that execute gives back, and rowcount() asks the cursor
        // afterwards; both have to match the expected count.
        EXPECT_EQ(c.ok(k.statement), k.rowcount) << shown(k.statement);
        EXPECT_EQ(c.rowcount(), k.rowcount) << shown(k.statement);
    }
    // A new table after the DROP for the executemany case.
    const std::wstring b = table(L"counted");
    c.ok(L"CREATE TABLE " + b + L" (n INTEGER)");
    EXPECT_NE(c.many(L"INSERT INTO " + b + L" VALUES (?)", list({integer(1), integer(2), integer(3)})), nullptr);
    // After executemany the row count is the total over the three parameter sets: one row each, so
    // 3.
    EXPECT_EQ(c.rowcount(), 3);
}

// Each case calls a procedure whose output values come back through CALLPROC and compares the
// formatted result, one-character and one-byte values included.
TEST_F(StatementKinds, ProcedureOutputsOfOneCharacterReadAsThemselves) {
    Cursor c(connection);
    // Ledger.Swap(INOUT first, INOUT second) hands each value back in the
    // other's place; Ledger.SwapBytes does the same for bytes.
    const struct {
        // Either a bare procedure name or a full CALL or EXEC statement with markers.
        const wchar_t* call;
        // The argument list; it moves into the arguments array built in the loop and is freed with
        // it.
        Variable* values;
        std::wstring expected;
    } cases[] = {
        {L"Ledger.Swap", list({text(L"a"), text(L"b")}), L"['b', 'a']"},
        {L"Ledger.Swap", list({text(L"xy"), text(L"z")}), L"['z', 'xy']"},
        {L"Ledger.Swap", list({text(L"0"), text(L"1")}), L"['1', '0']"},
        {L"Ledger.Swap", list({text(L"\u00e9"), text(L"ok")}), L"['ok', '\u00e9']"},
        {L"Ledger.Swap", list({text(L"\u03a9"), text(L"\u20ac")}), L"['\u20ac', '\u03a9']"},
        {L"Ledger.Swap", list({integer(7), text(L"Q")}), L"['Q', 7]"},
        // The empty string travels as the one byte 0, and comes back so.
        {L"Ledger.Swap", list({text(L""), text(L"q")}), L"['q', '']"},
        {L"CALL Ledger.Swap(?, ?)", list({text(L"1"), text(L"\u00ff")}), L"['\u00ff', '1']"},
        {L"EXEC Ledger.Swap @first = ?, @second = ?", list({text(L"c"), text(L"d")}), L"['d', 'c']"},
        {L"Ledger.SwapBytes", list({Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("A"), 1),
                                    Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("\xff"), 1)}),
         L"[bff, b41]"},
        {L"Ledger.SwapBytes", list({Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("\x00"), 1),
                                    Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("2"), 1)}),
         L"[b32, b]"},
    };
    // Each case is used once, because its values move into this iteration's arguments array.
    for (const auto& k : cases) {
        Owned arguments(list({text(k.call), k.values}));
        Owned result = c.call(DBAPICode::CALLPROC, arguments.get());
        // On a failed call describedList shows the last error, so the mismatch output says why.
        EXPECT_EQ(describedList(result.get()), k.expected) << shown(k.call);
    }
}
