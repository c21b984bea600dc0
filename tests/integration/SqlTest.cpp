// SQL through cursors against the reference server, through the public
// header only: statements, parameters, every value type, long results over
// many fetch replies, scrolling, both statement caches, the forgotten
// statement path, rows kept past their result set, and cursors sharing a
// connection across threads.
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "ServerSuite.h"
#include "TestCalls.h"
#include "TestCursor.h"
#include "pantucore.h"

using namespace pantu;
using namespace pantu_test;

namespace {


// The shared cursor, with the fetch and scroll shortcuts these tests use.
class Sql : public pantu_test::TestCursor {
public:
    using TestCursor::TestCursor;
    // The next row's handle (null when none), owned by a holder.
    std::unique_ptr<Variable> fetchone() { return call(DBAPICode::FETCHONE); }
    Owned fetchall() { return call(DBAPICode::FETCHALL); }
    Owned fetchmany(long long n) {
        Owned size(integer(n));
        return call(DBAPICode::FETCHMANY, size.get());
    }
    Owned scroll(long long value, const wchar_t* mode = nullptr) {
        Owned arguments(mode ? list({integer(value), text(mode)}) : list({integer(value)}));
        return call(DBAPICode::SCROLL, arguments.get());
    }
};

// Value `index` of a fetched row handle.
Owned valueOf(const Variable* row, long long index) {
    Owned key(list({integer(index)}));
    return Owned(pantucore_executeDBAPI_fetchvalue(row->get_core_object(), key.get()));
}
int64_t firstInt(const Variable* row) {
    Owned v = valueOf(row, 0);
    return v ? v->get_int64() : INT64_MIN;
}

std::string narrow(const Variable* v) {
    if (v == nullptr) return "(null)";
    switch (v->get_type()) {
        case Variable::CCHARS:
        case Variable::DATE:
        case Variable::TIME:
        case Variable::DATETIME:
            return std::string(v->get_char_buffer(), v->get_length());
        case Variable::DECIMAL: {
            Owned digits(v->convert_to_string_variable());
            return digits ? std::string(digits->get_char_buffer(), digits->get_length()) : "(bad decimal)";
        }
        default:
            return shown(v->toString());
    }
}

// Wide text as the UTF-16 units it travels as (a character above U+FFFF is
// a surrogate pair of two wide characters).
std::u16string units(const Variable* v) {
    Owned wide(v->convert_to_wstring_variable());
    std::u16string out;
    for (wchar_t c : wide->get_wstring()) out.push_back(static_cast<char16_t>(c));
    return out;
}

class SqlSession : public ServerSuite<SqlSession> {
public:
    static std::vector<std::string> serverArguments() { return {"-v"}; }
};

// A table of the numbers 1..n (one column n) made on the server.
void fillNumbers(Sql& sql, const std::wstring& name, int n) {
    sql.ok(L"CREATE TABLE " + name + L" (n INTEGER, half DOUBLE, label VARCHAR(20))");
    sql.ok(L"INSERT INTO " + name +
           L" (n, half, label) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
           L"SELECT x, x / 2.0, 'row ' || x FROM c",
           list({integer(n)}));
}

}  // namespace

TEST_F(SqlSession, CreateInsertSelectUpdateDeleteWithPositionalAndNamedParameters) {
    Sql sql(connection);
    const std::wstring people = table(L"people");
    // A definition has no row count.
    EXPECT_EQ(sql.ok(L"CREATE TABLE " + people + L" (id INTEGER, name VARCHAR(40), score DOUBLE)"), -1);
    EXPECT_EQ(sql.ok(L"INSERT INTO " + people + L" VALUES (?, ?, ?)", list({integer(1), text(L"Ada"), Variable::new_double(9.5)})), 1);
    EXPECT_EQ(sql.ok(L"INSERT INTO " + people + L" VALUES (2, 'Brendan', 7.25)", nullptr, true), 1);

    // Named style: the host's dictionary, keyed by the markers' names.
    Owned on(Variable::new_bool(true));
    ASSERT_NE(sql.call(DBAPICode::SET_NAMED_PARAMSTYLE, on.get()), nullptr) << lastShown();
    Owned id(integer(3)), name(text(L"Chiara")), score(Variable::new_double(8.0));
    Owned kId(text(L"id")), kName(text(L"name")), kScore(text(L"score"));
    NamedParameterMap named{{kId.get(), id.get()}, {kName.get(), name.get()}, {kScore.get(), score.get()}};
    EXPECT_EQ(sql.ok(L"INSERT INTO " + people + L" VALUES (:id, :name, :score)",
                     Variable::new_extension_object(&named)),
              1);
    Owned off(Variable::new_bool(false));
    sql.call(DBAPICode::SET_NAMED_PARAMSTYLE, off.get());

    EXPECT_EQ(sql.ok(L"SELECT id, name, score FROM " + people + L" WHERE score > ? ORDER BY id",
                     list({Variable::new_double(7.5)})),
              -1);
    Owned rows = sql.fetchall();
    ASSERT_NE(rows, nullptr) << lastShown();
    ASSERT_EQ(rows->get_type(), Variable::ARRAY);
    ASSERT_EQ(rows->get_length(), 2u);
    EXPECT_EQ(rows->get_array_item(0)->get_array_item(1)->get_string(), "Ada");
    EXPECT_EQ(rows->get_array_item(1)->get_array_item(0)->get_int64(), 3);
    EXPECT_EQ(rows->get_array_item(1)->get_array_item(2)->get_double(), 8.0);

    EXPECT_EQ(sql.ok(L"UPDATE " + people + L" SET score = score + 1 WHERE id < ?", list({integer(3)})), 2);
    Owned count = sql.call(DBAPICode::ROWCOUNT);
    EXPECT_EQ(count->get_int64(), 2);
    EXPECT_EQ(sql.ok(L"DELETE FROM " + people + L" WHERE name = ?", list({text(L"Brendan")})), 1);
    sql.ok(L"SELECT COUNT(*) FROM " + people);
    auto row = sql.fetchone();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(firstInt(row.get()), 2);
}

TEST_F(SqlSession, EveryValueTypeRoundTrips) {
    Sql sql(connection);
    const std::wstring t = table(L"kinds");
    sql.ok(L"CREATE TABLE " + t +
           L" (k INTEGER, big BIGINT, amount NUMERIC(20,4), ratio DOUBLE, words VARCHAR(100), raw VARBINARY(20), "
           L"day DATE, clock TIME, moment TIMESTAMP)");
    const unsigned char bytes[] = {0, 1, 0x7F, 0x80, 0xFF};
    struct Row {
        long long k;
        Variable* big;
        Variable* amount;
        Variable* ratio;
        Variable* words;
        Variable* raw;
        Variable* day;
        Variable* clock;
        Variable* moment;
    };
    const Row rows[] = {
        {1, integer(LLONG_MAX), Variable::new_decimal(123456789LL, -4), Variable::new_double(-0.125),
         Variable::new_string(u"Grüße, Ελληνικά, Кириллица, 日本語, 𝄞 and 😀"), Variable::new_bytes_COPY(bytes, sizeof bytes),
         Variable::new_date_COPY("2024-02-29"), Variable::new_time_COPY("13:45:30"),
         Variable::new_datetime_COPY("1999-12-31 23:59:59")},
        {2, integer(LLONG_MIN), Variable::new_decimal(-5LL, 0), Variable::new_double(1e300), text(L""),
         Variable::new_bytes_COPY(nullptr, 0), Variable::new_date_COPY("1841-01-01"),
         Variable::new_time_COPY("00:00:00"), Variable::new_datetime_COPY("1970-01-01 00:00:00")},
        {3, Variable::new_none(), Variable::new_none(), Variable::new_none(), Variable::new_none(),
         Variable::new_none(), Variable::new_none(), Variable::new_none(), Variable::new_none()},
    };
    for (const Row& r : rows)
        sql.ok(L"INSERT INTO " + t + L" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               list({integer(r.k), r.big, r.amount, r.ratio, r.words, r.raw, r.day, r.clock, r.moment}));

    sql.ok(L"SELECT big, amount, ratio, words, raw, day, clock, moment FROM " + t + L" ORDER BY k");
    Owned all = sql.fetchall();
    ASSERT_NE(all, nullptr) << lastShown();
    ASSERT_EQ(all->get_length(), 3u);
    const Variable* first = all->get_array_item(0);
    EXPECT_EQ(first->get_array_item(0)->get_int64(), LLONG_MAX);
    EXPECT_EQ(narrow(first->get_array_item(1)), "12345.6789");
    EXPECT_EQ(first->get_array_item(2)->get_double(), -0.125);
    EXPECT_TRUE(units(first->get_array_item(3)) == u"Grüße, Ελληνικά, Кириллица, 日本語, 𝄞 and 😀");
    const Variable* raw = first->get_array_item(4);
    ASSERT_EQ(raw->get_type(), Variable::BYTES);
    EXPECT_EQ(std::basic_string<unsigned char>(raw->get_bytes(), raw->get_length()),
              std::basic_string<unsigned char>(bytes, sizeof bytes));
    EXPECT_EQ(first->get_array_item(5)->get_type(), Variable::DATE);
    EXPECT_EQ(narrow(first->get_array_item(5)), "2024-02-29");
    EXPECT_EQ(narrow(first->get_array_item(6)), "13:45:30");
    EXPECT_EQ(narrow(first->get_array_item(7)), "1999-12-31 23:59:59");

    const Variable* second = all->get_array_item(1);
    EXPECT_EQ(second->get_array_item(0)->get_int64(), LLONG_MIN);
    EXPECT_EQ(narrow(second->get_array_item(1)), "-5");
    EXPECT_EQ(second->get_array_item(2)->get_double(), 1e300);
    // The SQL empty string comes back empty, not NULL; so do empty bytes.
    EXPECT_TRUE(second->get_array_item(3)->is_string());
    EXPECT_EQ(second->get_array_item(3)->get_length(), 0u);
    EXPECT_EQ(second->get_array_item(4)->get_type(), Variable::BYTES);
    EXPECT_EQ(second->get_array_item(4)->get_length(), 0u);
    EXPECT_EQ(narrow(second->get_array_item(5)), "1841-01-01");
    EXPECT_EQ(narrow(second->get_array_item(6)), "00:00:00");
    EXPECT_EQ(narrow(second->get_array_item(7)), "1970-01-01 00:00:00");

    const Variable* third = all->get_array_item(2);
    for (size_t i = 0; i < third->get_length(); ++i) EXPECT_TRUE(third->get_array_item(i)->is_none()) << i;
}

TEST_F(SqlSession, LongResultsOverManyFetchReplies) {
    CoreObject* small = connectTo(s_server->port(), L"PANTU;fetch-size=997");
    ASSERT_NE(small, nullptr) << lastShown();
    {
        Sql sql(small);
        const std::wstring numbers = table(L"numbers");
        fillNumbers(sql, numbers, 100000);
        const std::wstring query = L"SELECT n, half, label FROM " + numbers + L" ORDER BY n";

        // One by one.
        sql.ok(query);
        int64_t expected = 1;
        while (auto row = sql.fetchone()) {
            if (row->get_core_object() == nullptr) break;
            ASSERT_EQ(firstInt(row.get()), expected) << lastShown();
            ++expected;
        }
        EXPECT_EQ(expected, 100001);
        EXPECT_EQ(sql.fetchone()->get_core_object(), nullptr);
        EXPECT_TRUE(sql.fetchall()->is_none());
        EXPECT_TRUE(sql.fetchmany(3)->is_none());

        // In batches that do not divide the fetch size.
        sql.ok(query);
        expected = 1;
        for (;;) {
            Owned batch = sql.fetchmany(1234);
            ASSERT_NE(batch, nullptr) << lastShown();
            if (batch->is_none()) break;
            for (size_t i = 0; i < batch->get_length(); ++i)
                ASSERT_EQ(batch->get_array_item(i)->get_array_item(0)->get_int64(), expected++);
        }
        EXPECT_EQ(expected, 100001);

        // All at once, the last row whole.
        sql.ok(query);
        Owned all = sql.fetchall();
        ASSERT_NE(all, nullptr) << lastShown();
        ASSERT_EQ(all->get_length(), 100000u);
        const Variable* last = all->get_array_item(99999);
        EXPECT_EQ(last->get_array_item(0)->get_int64(), 100000);
        EXPECT_EQ(last->get_array_item(1)->get_double(), 50000.0);
        EXPECT_EQ(narrow(last->get_array_item(2)), "row 100000");
    }
    pantucore_decrementReferenceCount(small);
}

TEST_F(SqlSession, ScrollEveryWay) {
    CoreObject* small = connectTo(s_server->port(), L"PANTU;fetch-size=3");
    ASSERT_NE(small, nullptr) << lastShown();
    {
        Sql sql(small);
        const std::wstring numbers = table(L"scrolled");
        fillNumbers(sql, numbers, 10);
        sql.ok(L"SELECT n FROM " + numbers + L" ORDER BY n");
        auto at = [](const Owned& row) { return row && row->get_core_object() ? firstInt(row.get()) : -1; };
        EXPECT_EQ(at(sql.fetchone()), 1);
        EXPECT_EQ(at(sql.fetchone()), 2);
        EXPECT_EQ(at(sql.scroll(0)), 2);                  // the row fetched last
        EXPECT_EQ(at(sql.scroll(1, L"absolute")), 1);     // the first row
        EXPECT_EQ(at(sql.scroll(5)), 6);                  // forward across replies
        EXPECT_EQ(at(sql.fetchone()), 7);
        EXPECT_EQ(at(sql.scroll(-3, L"relative")), 4);    // back into kept rows
        EXPECT_EQ(at(sql.scroll(9, L"absolute")), 9);
        EXPECT_EQ(at(sql.scroll(-10)), 9);                // past the first row: counts from the end
        EXPECT_EQ(at(sql.fetchone()), 10);
        EXPECT_EQ(at(sql.fetchone()), -1);
        EXPECT_EQ(at(sql.scroll(0, L"absolute")), -1);
        EXPECT_EQ(at(sql.scroll(11, L"absolute")), -1);
        EXPECT_EQ(at(sql.scroll(2, L"absolute")), 2);
        EXPECT_EQ(at(sql.scroll(3, L"")), 5);             // an empty mode is relative

        EXPECT_EQ(sql.scroll(-1, L"absolute"), nullptr);
        EXPECT_EQ(lastMessage(), L"Negative values with absolute scrolling are not allowed.");
        EXPECT_EQ(sql.scroll(1, L"sideways"), nullptr);
        EXPECT_EQ(lastMessage(), L"This mode is not supported - use 'relative' or 'absolute'");
        Owned noValue(list({text(L"1")}));
        EXPECT_EQ(sql.call(DBAPICode::SCROLL, noValue.get()), nullptr);
        EXPECT_EQ(lastMessage(), L"Unsupported argument type for 'value', only 'int' accepted");
        Owned tooMany(list({integer(1), text(L"absolute"), integer(2)}));
        EXPECT_EQ(sql.call(DBAPICode::SCROLL, tooMany.get()), nullptr);
        EXPECT_EQ(lastMessage(), L"Incorrect number of arguments");
    }
    pantucore_decrementReferenceCount(small);
}

TEST_F(SqlSession, DescriptionRowcountAndRowAccess) {
    Sql sql(connection);
    const std::wstring t = table(L"described");
    sql.ok(L"CREATE TABLE " + t + L" (id INTEGER NOT NULL, title VARCHAR(30), price NUMERIC(10,2), added DATE)");
    EXPECT_EQ(sql.ok(L"INSERT INTO " + t + L" VALUES (7, 'Lamp', 12.5, '2023-05-06')"), 1);
    EXPECT_TRUE(sql.call(DBAPICode::DESCRIPTION)->is_none());
    EXPECT_EQ(sql.ok(L"SELECT id, title, price, added FROM " + t), -1);
    Owned d = sql.call(DBAPICode::DESCRIPTION);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->get_length(), 4u);
    struct Expect {
        const wchar_t* name;
        int64_t type, precision, scale, nullable;
    };
    const Expect expected[] = {{L"id", 4, 10, 0, 0}, {L"title", 12, 30, 0, 1}, {L"price", 2, 10, 2, 1},
                               {L"added", 1091, 10, 0, 1}};
    for (size_t i = 0; i < 4; ++i) {
        const Variable* c = d->get_array_item(i);
        ASSERT_EQ(c->get_length(), 7u);
        Owned name(c->get_array_item(0)->convert_to_wstring_variable());
        EXPECT_EQ(name->get_wstring(), expected[i].name);
        EXPECT_EQ(c->get_array_item(1)->get_int64(), expected[i].type) << i;
        EXPECT_TRUE(c->get_array_item(2)->is_none());
        EXPECT_TRUE(c->get_array_item(3)->is_none());
        EXPECT_EQ(c->get_array_item(4)->get_int64(), expected[i].precision) << i;
        EXPECT_EQ(c->get_array_item(5)->get_int64(), expected[i].scale) << i;
        EXPECT_EQ(c->get_array_item(6)->get_int64(), expected[i].nullable) << i;
    }
    EXPECT_EQ(sql.call(DBAPICode::ROWCOUNT)->get_int64(), -1);

    auto row = sql.fetchone();
    ASSERT_NE(row->get_core_object(), nullptr);
    Owned length(pantucore_executeDBAPI_dataRowLength(row->get_core_object()));
    EXPECT_EQ(length->get_int64(), 4);
    Owned byName(list({text(L"TITLE")}));
    EXPECT_EQ(narrow(Owned(pantucore_executeDBAPI_fetchvalue(row->get_core_object(), byName.get())).get()), "Lamp");
    EXPECT_EQ(narrow(valueOf(row.get(), -1).get()), "2023-05-06");
    EXPECT_EQ(valueOf(row.get(), 4), nullptr);
    EXPECT_EQ(lastMessage(), L"Column index 4 is out of range");
    Owned slice(list({list({integer(0), integer(4), integer(2), integer(2)})}));
    Owned two(pantucore_executeDBAPI_fetchvalue(row->get_core_object(), slice.get()));
    ASSERT_NE(two, nullptr) << lastShown();
    EXPECT_EQ(two->get_array_item(0)->get_int64(), 7);
    EXPECT_EQ(narrow(two->get_array_item(1)), "12.5");
    Owned wrongKey(list({Variable::new_double(1.0)}));
    EXPECT_EQ(pantucore_executeDBAPI_fetchvalue(row->get_core_object(), wrongKey.get()), nullptr);
    EXPECT_EQ(lastMessage(), L"Invalid argument type");
}

TEST_F(SqlSession, ServerErrorsCarryTheirSqlcodeAndLeaveTheCursorUsable) {
    Sql sql(connection);
    auto lastSqlcode = [] { return pantucore_getLastError()->sqlcode; };
    EXPECT_EQ(sql.run(L"SELECT * FROM no_such_table_here"), nullptr);
    EXPECT_NE(lastMessage().find(L"no such table"), std::wstring::npos) << lastShown();
    EXPECT_EQ(lastSqlcode(), -1);
    EXPECT_EQ(sql.run(L"SELEKT 1", nullptr, true), nullptr);
    EXPECT_FALSE(lastMessage().empty());
    EXPECT_EQ(lastSqlcode(), -1);
    EXPECT_EQ(sql.run(L"INSERT INTO no_such_table_here VALUES (?)", list({integer(1)})), nullptr);
    EXPECT_NE(lastMessage().find(L"no such table"), std::wstring::npos) << lastShown();
    EXPECT_EQ(lastSqlcode(), -1);
    sql.ok(L"CREATE TABLE sqlcode_keys (id INTEGER PRIMARY KEY)");
    sql.ok(L"INSERT INTO sqlcode_keys VALUES (?)", list({integer(1)}));
    EXPECT_EQ(sql.run(L"INSERT INTO sqlcode_keys VALUES (?)", list({integer(1)})), nullptr);
    EXPECT_NE(lastMessage().find(L"UNIQUE"), std::wstring::npos) << lastShown();
    EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_GENERAL);
    EXPECT_EQ(lastSqlcode(), -119);
    // A failure the server had no part in carries no SQLCODE.
    EXPECT_EQ(sql.run(L"SELECT ?", integer(1)), nullptr);
    EXPECT_EQ(lastSqlcode(), 0);
    sql.ok(L"SELECT 40 + 2");
    auto row = sql.fetchone();
    ASSERT_NE(row->get_core_object(), nullptr) << lastShown();
    EXPECT_EQ(firstInt(row.get()), 42);
}

TEST_F(SqlSession, ArgumentChecksAndClosedCursors) {
    Sql sql(connection);
    Owned nothing = sql.call(DBAPICode::FETCHONE);
    EXPECT_EQ(nothing, nullptr);
    EXPECT_EQ(lastMessage(),
              L"Either execute has not yet been called, or the previous call of execute did not return a result set");
    NamedParameterMap empty;
    EXPECT_EQ(sql.run(L"SELECT ?", Variable::new_extension_object(&empty)), nullptr);
    EXPECT_EQ(lastMessage(), L"Incorrect syntax/unsupported type with batched updates");
    Owned number(list({integer(5)}));
    EXPECT_EQ(sql.call(DBAPICode::EXECUTE, number.get()), nullptr);
    EXPECT_EQ(lastMessage(), L"Invalid SQL string type");
    EXPECT_EQ(sql.run(L"SELECT ?", integer(1)), nullptr);
    EXPECT_EQ(lastMessage(), L"Provide parameters in a list format");
    EXPECT_EQ(sql.run(L"SELECT ?, ?", list({integer(1)})), nullptr);
    EXPECT_EQ(lastMessage(), L"Incorrect number of parameters");
    EXPECT_EQ(sql.call(DBAPICode::EXECUTE, nullptr), nullptr);
    EXPECT_EQ(lastMessage(), L"null pointer exception");
    EXPECT_EQ(pantucore_executeDBAPI(static_cast<DBAPICode>(99), sql.cursor, nullptr), nullptr);

    EXPECT_NE(sql.call(DBAPICode::CLOSE), nullptr);
    EXPECT_NE(sql.call(DBAPICode::CLOSE), nullptr);  // twice is harmless
    EXPECT_EQ(sql.call(DBAPICode::IS_CLOSED)->get_int64(), 1);
    EXPECT_EQ(sql.run(L"SELECT 1"), nullptr);
    EXPECT_EQ(lastMessage(), L"Cursor is closed");
    EXPECT_EQ(sql.call(DBAPICode::ROWCOUNT), nullptr);
    EXPECT_EQ(lastMessage(), L"Cursor is closed");
}

TEST_F(SqlSession, ReExecutionHitsBothCaches) {
    CoreObject* c = connectTo(s_server->port());
    ASSERT_NE(c, nullptr);
    Sql sql(c);
    const std::wstring t = table(L"cached");
    sql.ok(L"CREATE TABLE " + t + L" (id INTEGER)");
    const int pp = received(*s_server, "PP"), pq = received(*s_server, "PQ"), pu = received(*s_server, "PU");
    const int dq = received(*s_server, "DQ");
    // Texts that differ only in a literal share one prepared statement.
    for (int i = 0; i < 3; ++i) sql.ok(L"INSERT INTO " + t + L" VALUES (" + std::to_wstring(i) + L")");
    for (int i = 0; i < 3; ++i) sql.ok(L"SELECT id FROM " + t + L" WHERE id >= " + std::to_wstring(i));
    EXPECT_EQ(received(*s_server, "PP") - pp, 2);
    EXPECT_EQ(received(*s_server, "PU") - pu, 3);
    EXPECT_EQ(received(*s_server, "PQ") - pq, 3);
    // A direct query of a statement the server holds prepared runs it by id.
    sql.ok(L"SELECT id FROM " + t + L" WHERE id >= 1", nullptr, true);
    EXPECT_EQ(received(*s_server, "DQ"), dq);
    Owned all = sql.fetchall();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->get_length(), 2u);
    pantucore_decrementReferenceCount(c);
}

TEST_F(SqlSession, PreparedStatementsPastTheCacheSizeArePreparedAgain) {
    Owned two(integer(2));
    pantucore_setCoreOption(PREPARED_STATEMENT_CACHE_SIZE, two.get());
    struct Restore {
        ~Restore() {
            Owned size(integer(1000));
            pantucore_setCoreOption(PREPARED_STATEMENT_CACHE_SIZE, size.get());
        }
    } restore;
    Owned shown(pantucore_getCoreOption(PREPARED_STATEMENT_CACHE_SIZE));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->get_int64(), 2);
    Sql sql(connection);
    const std::wstring t = table(L"evicted");
    fillNumbers(sql, t, 4);
    auto query = [&](char which) {
        return L"SELECT n AS " + std::wstring(1, which) + L" FROM " + t + L" WHERE n > ? ORDER BY n";
    };
    Sql other(connection);
    // A, B, C fill a cache of two: A is dropped, so its next run prepares
    // it again; C is still held and runs by id. A cursor running its last
    // text again after the other cursor pushed it out prepares it again too.
    struct Step {
        char which;
        int prepares;  // "PP" sent for this run
        Sql* on;
    };
    for (const Step& step : {Step{'A', 1, &sql}, Step{'B', 1, &sql}, Step{'C', 1, &sql}, Step{'A', 1, &sql},
                             Step{'A', 0, &sql}, Step{'C', 0, &sql}, Step{'B', 1, &sql}, Step{'B', 0, &sql}, Step{'A', 1, &other},
                             Step{'C', 1, &other}, Step{'B', 1, &sql}, Step{'B', 0, &sql}}) {
        const int pp = received(*s_server, "PP");
        step.on->ok(query(step.which), list({integer(2)}));
        Owned all = step.on->fetchall();
        ASSERT_NE(all, nullptr) << lastShown();
        ASSERT_EQ(all->get_length(), 2u);
        EXPECT_EQ(all->get_array_item(0)->get_array_item(0)->get_int64(), 3);
        EXPECT_EQ(received(*s_server, "PP") - pp, step.prepares) << step.which;
    }
}

TEST_F(SqlSession, ForgottenStatementsRunAgainDirectly) {
    Sql setup(connection);
    const std::wstring t = table(L"forgotten");
    fillNumbers(setup, t, 5);
    // The server drops its prepared statements before the second PQ and PU.
    CoreObject* c = connectTo(s_server->port(), L"PANTU;fault=forget-prepared@PQ#2;fault=forget-prepared@PU#2");
    ASSERT_NE(c, nullptr) << lastShown();
    {
        Sql sql(c);
        const int dq = received(*s_server, "DQ"), du = received(*s_server, "DU");
        for (int i = 0; i < 3; ++i) {
            sql.ok(L"SELECT n FROM " + t + L" WHERE n > ? ORDER BY n", list({integer(2)}));
            Owned all = sql.fetchall();
            ASSERT_NE(all, nullptr) << lastShown();
            ASSERT_EQ(all->get_length(), 3u);
            EXPECT_EQ(all->get_array_item(0)->get_array_item(0)->get_int64(), 3);
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sql.ok(L"UPDATE " + t + L" SET half = ? WHERE n = 1", list({integer(i)})), 1);
        EXPECT_EQ(received(*s_server, "DQ") - dq, 1);
        EXPECT_EQ(received(*s_server, "DU") - du, 1);
    }
    pantucore_decrementReferenceCount(c);
}

// A cursor that runs cached statements again and again sends each run's own
// literals and values, whatever ran before: texts that differ in a literal
// share one prepared statement, another cursor of the connection runs it in
// between, and the server forgets it between runs (the fifth and ninth
// "PQ"), after which it is run directly and cached anew.
TEST_F(SqlSession, CachedStatementsRunWithTheirOwnLiteralsAndValues) {
    Sql setup(connection);
    const std::wstring t = table(L"rerun");
    fillNumbers(setup, t, 6);
    CoreObject* c = connectTo(s_server->port(), L"PANTU;fault=forget-prepared@PQ#5;fault=forget-prepared@PQ#9");
    ASSERT_NE(c, nullptr) << lastShown();
    {
        Sql one(c), other(c);
        auto text = [&](int above) {
            return L"SELECT n FROM " + t + L" WHERE n > " + std::to_wstring(above) + L" AND n < ? ORDER BY n";
        };
        struct Run {
            Sql* cursor;
            int above;  // the literal
            int below;  // the value
            std::vector<int64_t> rows;
        };
        // Each text is run twice before the cursor turns to another, so
        // that every turn finds the one before cached.
        const std::vector<Run> runs = {
            {&one, 1, 4, {2, 3}},       {&one, 1, 5, {2, 3, 4}},    {&one, 2, 5, {3, 4}},
            {&one, 2, 6, {3, 4, 5}},    {&one, 1, 6, {2, 3, 4, 5}}, {&other, 1, 7, {2, 3, 4, 5, 6}},
            {&one, 1, 3, {2}},          {&one, 2, 4, {3}},          {&other, 2, 7, {3, 4, 5, 6}},
            {&one, 2, 7, {3, 4, 5, 6}}, {&one, 1, 2, {}},           {&one, 1, 7, {2, 3, 4, 5, 6}},
        };
        const int dq = received(*s_server, "DQ");
        for (size_t i = 0; i < runs.size(); ++i) {
            const Run& run = runs[i];
            run.cursor->ok(text(run.above), list({integer(run.below)}));
            Owned all = run.cursor->fetchall();
            ASSERT_NE(all, nullptr) << lastShown();
            std::vector<int64_t> got;
            if (all->get_type() == Variable::ARRAY)
                for (size_t r = 0; r < all->get_length(); ++r)
                    got.push_back(all->get_array_item(r)->get_array_item(0)->get_int64());
            EXPECT_EQ(got, run.rows) << "run " << i;
        }
        EXPECT_EQ(received(*s_server, "DQ") - dq, 2);
    }
    pantucore_decrementReferenceCount(c);
}

// A cursor given the text it ran last takes what it kept of that statement;
// whatever else it is given must run as itself: the same characters as
// UTF-16 units, a text that differs from the kept one in its last character
// only (a literal, which the pre-parser makes a parameter of the same
// statement), or by characters more, and the kept text again after them.
TEST_F(SqlSession, TextsNearTheKeptOneRunAsThemselves) {
    Sql sql(connection);
    const std::wstring t = table(L"neartext");
    fillNumbers(sql, t, 6);
    const std::wstring kept = L"SELECT n FROM " + t + L" WHERE n <> ? AND n > 2";
    struct Run {
        std::wstring text;
        bool utf16;
        std::vector<int64_t> rows;  // for the value 3
    };
    const std::vector<Run> runs = {
        {kept, false, {4, 5, 6}},
        {kept, false, {4, 5, 6}},
        {kept, true, {4, 5, 6}},
        {kept.substr(0, kept.size() - 1) + L"4", false, {5, 6}},
        {kept, false, {4, 5, 6}},
        {kept + L"-1", false, {2, 4, 5, 6}},
        {kept, true, {4, 5, 6}},
        {L"SELECT n FROM " + t + L" WHERE n < ?", true, {1, 2}},
        {kept, false, {4, 5, 6}},
    };
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        Variable* text = run.utf16 ? Variable::new_string(std::u16string(run.text.begin(), run.text.end()))
                                   : Variable::new_string(run.text);
        Owned arguments(list({text, list({integer(3)})}));
        ASSERT_NE(sql.call(DBAPICode::EXECUTE, arguments.get()), nullptr) << "run " << i << ": " << lastShown();
        Owned all = sql.fetchall();
        ASSERT_NE(all, nullptr) << lastShown();
        std::vector<int64_t> got;
        for (size_t r = 0; r < all->get_length(); ++r) got.push_back(all->get_array_item(r)->get_array_item(0)->get_int64());
        EXPECT_EQ(got, run.rows) << "run " << i;
    }
}

TEST_F(SqlSession, RowsKeptPastTheirResultSetAreInaccessible) {
    Sql sql(connection);
    sql.ok(L"SELECT 1, 'kept'");
    auto row = sql.fetchone();
    ASSERT_NE(row->get_core_object(), nullptr);
    EXPECT_EQ(firstInt(row.get()), 1);
    sql.ok(L"SELECT 2");  // releases the first result set
    EXPECT_EQ(valueOf(row.get(), 1), nullptr);
    EXPECT_EQ(lastMessage(), L"DataRow is inaccessible and/or Cursor is closed");
    auto second = sql.fetchone();
    sql.call(DBAPICode::CLOSE);
    EXPECT_EQ(valueOf(second.get(), 0), nullptr);
    EXPECT_EQ(lastMessage(), L"DataRow is inaccessible and/or Cursor is closed");
}

// A cached statement run again reuses what its last result left behind
// when no row holds it; a row the host kept keeps its result from being
// reused and refuses to read, while each new row reads its own values.
TEST_F(SqlSession, RowsKeptAcrossRunsOfOneStatementAreInaccessible) {
    Sql sql(connection);
    const std::wstring t = table(L"rerun");
    fillNumbers(sql, t, 5);
    const std::wstring query = L"SELECT n, 'row ' || n FROM " + t + L" WHERE n = ?";
    std::vector<Owned> kept;
    for (long long n : {1, 2, 3, 2, 5, 4}) {
        SCOPED_TRACE(n);
        sql.ok(query, list({integer(n)}));
        auto row = sql.fetchone();
        ASSERT_NE(row, nullptr) << lastShown();
        EXPECT_EQ(firstInt(row.get()), n);
        EXPECT_EQ(narrow(valueOf(row.get(), 1).get()), "row " + std::to_string(n));
        for (const Owned& old : kept) {
            EXPECT_EQ(valueOf(old.get(), 0), nullptr);
            EXPECT_EQ(lastMessage(), L"DataRow is inaccessible and/or Cursor is closed");
        }
        // Every other row is kept past its result.
        if (n % 2 == 0) kept.push_back(std::move(row));
    }
}

// Rows fetched in one thread are read and dropped in another while the
// cursor runs its statement again: a result reuses what the last one left
// only once no row of it is held, and a row read meanwhile reads its own
// values or refuses.
TEST_F(SqlSession, RowsDroppedInAnotherThreadWhileTheirStatementRunsAgain) {
    Sql sql(connection);
    const std::wstring t = table(L"handover");
    fillNumbers(sql, t, 8);
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::pair<Owned, int64_t>> handed;
    bool done = false;
    int wrong = 0;
    std::thread reader([&] {
        for (;;) {
            std::unique_lock<std::mutex> hold(lock);
            ready.wait(hold, [&] { return done || !handed.empty(); });
            if (handed.empty()) return;
            auto [row, n] = std::move(handed.front());
            handed.pop_front();
            hold.unlock();
            Owned v = valueOf(row.get(), 0);
            if (v ? v->get_int64() != n : lastMessage() != L"DataRow is inaccessible and/or Cursor is closed") ++wrong;
        }
    });
    for (int round = 0; round < 200; ++round) {
        const int64_t n = round % 8 + 1;
        sql.ok(L"SELECT n FROM " + t + L" WHERE n = ?", list({integer(n)}));
        Owned row = sql.fetchone();
        if (!row || row->get_core_object() == nullptr) {
            ADD_FAILURE() << lastShown();
            break;
        }
        std::lock_guard<std::mutex> hold(lock);
        handed.emplace_back(std::move(row), n);
        ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        ready.notify_one();
    }
    reader.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(SqlSession, TwoCursorsInterleaveFetches) {
    CoreObject* c = connectTo(s_server->port(), L"PANTU;fetch-size=2");
    ASSERT_NE(c, nullptr);
    {
        Sql setup(c);
        const std::wstring t = table(L"interleaved");
        fillNumbers(setup, t, 9);
        Sql a(c), b(c);
        // The same statement in both: each must keep its own rows.
        const std::wstring query = L"SELECT n FROM " + t + L" WHERE n > ? ORDER BY n";
        a.ok(query, list({integer(0)}));
        b.ok(query, list({integer(4)}));
        std::vector<int64_t> seenA, seenB;
        for (int i = 0; i < 9; ++i) {
            auto ra = a.fetchone();
            ASSERT_NE(ra, nullptr) << lastShown();
            if (ra->get_core_object()) seenA.push_back(firstInt(ra.get()));
            auto rb = b.fetchone();
            ASSERT_NE(rb, nullptr) << lastShown();
            if (rb->get_core_object()) seenB.push_back(firstInt(rb.get()));
        }
        EXPECT_EQ(seenA, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(seenB, (std::vector<int64_t>{5, 6, 7, 8, 9}));
    }
    pantucore_decrementReferenceCount(c);
}

TEST_F(SqlSession, EightThreadsEachWithTheirOwnCursor) {
    CoreObject* c = connectTo(s_server->port(), L"PANTU;fetch-size=5");
    ASSERT_NE(c, nullptr);
    const std::wstring t = table(L"threads");
    {
        Sql setup(c);
        fillNumbers(setup, t, 40);
    }
    // Cursors are made and released here; each thread uses only its own.
    std::vector<std::unique_ptr<Sql>> cursors;
    for (int i = 0; i < 8; ++i) cursors.push_back(std::make_unique<Sql>(c));
    std::vector<int> failures(8, 0);
    std::vector<std::wstring> errors(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            Sql& sql = *cursors[static_cast<size_t>(i)];
            for (int round = 0; round < 15; ++round) {
                const int above = (i + round) % 10;
                Owned r = sql.run(L"SELECT n FROM " + t + L" WHERE n > ? ORDER BY n", list({integer(above)}));
                if (!r) {
                    ++failures[static_cast<size_t>(i)];
                    errors[static_cast<size_t>(i)] = lastMessage();
                    continue;
                }
                int64_t expected = above + 1;
                for (;;) {
                    Owned batch = sql.fetchmany(7);
                    if (!batch || batch->is_none()) break;
                    for (size_t k = 0; k < batch->get_length(); ++k)
                        if (batch->get_array_item(k)->get_array_item(0)->get_int64() != expected++)
                            ++failures[static_cast<size_t>(i)];
                }
                if (expected != 41) ++failures[static_cast<size_t>(i)];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    for (const std::wstring& e : errors) EXPECT_TRUE(e.empty()) << shown(e);
    cursors.clear();
    pantucore_decrementReferenceCount(c);
}

TEST_F(SqlSession, BrokenRepliesAreClearErrorsAndTheSessionGoesOn) {
    Sql setup(connection);
    const std::wstring t = table(L"broken");
    fillNumbers(setup, t, 30);
    // A reply body that is a broken list element, in place of: rows after a
    // fetch, the first rows of a direct query, a prepare's metadata, the rows
    // of a prepared execution. The statement after it goes the other way
    // (direct or prepared) where the fault hits every request of its kind.
    struct Case {
        const wchar_t* fault;
        bool directFirst;
        bool directAfter;
    };
    const Case cases[] = {{L"malformed@FD#1", false, false},
                          {L"malformed@DQ", true, false},
                          {L"malformed@PP", false, true},
                          {L"malformed@PQ#1", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.fault));
        CoreObject* session = connectTo(s_server->port(), std::wstring(L"PANTU;fetch-size=4;fault=") + c.fault);
        ASSERT_NE(session, nullptr) << lastShown();
        {
            Sql sql(session);
            Owned ran = sql.run(L"SELECT n FROM " + t + L" ORDER BY n", nullptr, c.directFirst);
            if (ran) {
                EXPECT_EQ(sql.fetchall(), nullptr);
            }
            EXPECT_FALSE(lastMessage().empty());
            // A column of declared type: a prepared run of an expression
            // column (COUNT(*)) would be described from its values, directly.
            sql.ok(L"SELECT n FROM " + t + L" ORDER BY n DESC", nullptr, c.directAfter);
            auto row = sql.fetchone();
            ASSERT_NE(row, nullptr) << lastShown();
            ASSERT_NE(row->get_core_object(), nullptr) << lastShown();
            EXPECT_EQ(firstInt(row.get()), 30);
        }
        pantucore_decrementReferenceCount(session);
    }
}

// The public connect does not ask for fast select, so a server that offers
// it answers this session in the column layout; the fast layout itself is
// read by the cursor tests of a session that asks for it.
TEST_F(SqlSession, FastSelectRowsReadLikeColumnRows) {
    Sql setup(connection);
    const std::wstring t = table(L"fast");
    setup.ok(L"CREATE TABLE " + t + L" (id INTEGER, name VARCHAR(20), note VARCHAR(20), day DATE)");
    for (int i = 1; i <= 7; ++i)
        setup.ok(L"INSERT INTO " + t + L" VALUES (?, ?, ?, ?)",
                 list({integer(i), text(L"n" + std::to_wstring(i)), i % 2 ? Variable::new_none() : text(L"even"),
                       i % 3 ? Variable::new_none() : Variable::new_date_COPY(("2020-01-0" + std::to_string(i)).c_str())}));
    CoreObject* c = connectTo(s_server->port(), L"PANTU;fast-select;fetch-size=3");
    ASSERT_NE(c, nullptr) << lastShown();
    {
        Sql sql(c);
        sql.ok(L"SELECT id, name, note, day FROM " + t + L" ORDER BY id");
        Owned all = sql.fetchall();
        ASSERT_NE(all, nullptr) << lastShown();
        ASSERT_EQ(all->get_length(), 7u);
        for (size_t r = 0; r < 7; ++r) {
            const Variable* row = all->get_array_item(r);
            const int id = static_cast<int>(r) + 1;
            ASSERT_EQ(row->get_length(), 4u);
            EXPECT_EQ(row->get_array_item(0)->get_int64(), id);
            std::string name = "n";
            name += std::to_string(id);
            EXPECT_EQ(narrow(row->get_array_item(1)), name);
            EXPECT_EQ(row->get_array_item(2)->is_none(), id % 2 == 1) << id;
            EXPECT_EQ(row->get_array_item(3)->is_none(), id % 3 != 0) << id;
        }
        EXPECT_EQ(narrow(all->get_array_item(5)->get_array_item(3)), "2020-01-06");
        auto back = sql.scroll(2, L"absolute");
        ASSERT_NE(back, nullptr) << lastShown();
        EXPECT_EQ(firstInt(back.get()), 2);
    }
    pantucore_decrementReferenceCount(c);
}
