// Rows handed to a host's RowSink (FETCH_INTO) against the reference server,
// through the public header only: the values are those FETCHALL makes, days
// and instants come as counts from 1970, the row count is kept across calls
// and replies, a sink that stops leaves its row to the next call, waits for
// the server are announced in pairs, replies read ahead keep their order,
// broken replies and bad arguments are clear errors. Also the column count DESCRIPTION answers alone.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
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

// What a sink received for one value.
struct Received {
    enum Kind { VALUE, DATE, TIMESTAMP } kind;
    Owned value;    // VALUE: a copy that owns its text
    int64_t count;  // DATE: days; TIMESTAMP: microseconds
};

class RecordingSink : public RowSink {
public:
    std::vector<std::vector<Received>> rows;
    int waits = 0;
    int resumes = 0;
    int depth = 0;  // waits not yet resumed
    // Stop (return false) at this value of this row (counted over all rows seen).
    long long stopRow = -1;
    size_t stopColumn = 0;

    bool beginRow(size_t count) override {
        ++m_seen;
        rows.emplace_back();
        rows.back().reserve(count);
        m_count = count;
        return true;
    }
    bool value(size_t index, const Variable& v) override {
        return put(index, Received{Received::VALUE, Owned(v.make_clone_COPY()), 0});
    }
    bool date(size_t index, int64_t days) override { return put(index, Received{Received::DATE, nullptr, days}); }
    bool timestamp(size_t index, int64_t micros) override {
        return put(index, Received{Received::TIMESTAMP, nullptr, micros});
    }
    bool endRow() override { return rows.back().size() == m_count; }
    void waiting() override {
        ++waits;
        ++depth;
    }
    void resumed() override {
        ++resumes;
        --depth;
    }

private:
    bool put(size_t index, Received r) {
        if (m_seen - 1 == stopRow && index == stopColumn) return false;
        if (index != rows.back().size()) return false;
        rows.back().push_back(std::move(r));
        return true;
    }
    long long m_seen = 0;
    size_t m_count = 0;
};

class RowSinkSession : public ServerSuite<RowSinkSession> {
public:
    static std::wstring connectionNamespace() { return L"PANTU;fetch-size=3"; }
};

// FETCH_INTO of at most `most` rows into `sink`: the count handed over, or -1.
long long fetchInto(TestCursor& cursor, RowSink& sink, long long most) {
    Owned arguments(list({integer(most), Variable::new_extension_object(&sink)}));
    Owned handed = cursor.call(DBAPICode::FETCH_INTO, arguments.get());
    return handed ? handed->get_int64() : -1;
}

// A table `t` of one INTEGER column n holding 1 to 10: a result of four
// replies three rows a reply; the SELECT of them in order.
std::wstring fillTen(TestCursor& sql, const std::wstring& t) {
    sql.ok(L"CREATE TABLE " + t + L" (n INTEGER)");
    sql.ok(L"INSERT INTO " + t +
           L" (n) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT x FROM c");
    return L"SELECT n FROM " + t + L" ORDER BY n";
}

// A table of every kind, a row of values and a row of NULLs.
std::wstring fillKinds(TestCursor& sql, const std::wstring& t) {
    sql.ok(L"CREATE TABLE " + t +
           L" (k INTEGER, big BIGINT, amount NUMERIC(20,4), ratio DOUBLE, words VARCHAR(100), plain VARCHAR(20), "
           L"raw VARBINARY(20), day DATE, clock TIME, moment TIMESTAMP)");
    const unsigned char bytes[] = {0, 1, 0x7F, 0x80, 0xFF};
    sql.ok(L"INSERT INTO " + t + L" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           list({integer(1), integer(LLONG_MIN), Variable::new_decimal(123456789LL, -4), Variable::new_double(-0.125),
                 Variable::new_string(u"Grüße, 日本語 and 😀"), text(L"seven bits"),
                 Variable::new_bytes_COPY(bytes, sizeof bytes), Variable::new_date_COPY("2024-02-29"),
                 Variable::new_time_COPY("13:45:30"), Variable::new_datetime_COPY("1999-12-31 23:59:59")}));
    sql.ok(L"INSERT INTO " + t + L" (k, plain) VALUES (2, '')");
    return L"SELECT big, amount, ratio, words, plain, raw, day, clock, moment FROM " + t + L" ORDER BY k";
}

}  // namespace

TEST_F(RowSinkSession, ValuesAreThoseOfFetchallDaysAndInstantsAsCounts) {
    TestCursor sql(connection);
    const std::wstring select = fillKinds(sql, table(L"kinds"));
    sql.ok(select);
    Owned all = sql.call(DBAPICode::FETCHALL);
    ASSERT_NE(all, nullptr) << lastShown();
    sql.ok(select);
    RecordingSink sink;
    ASSERT_EQ(fetchInto(sql, sink, LLONG_MAX), 2) << lastShown();
    ASSERT_EQ(sink.rows.size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
        const Variable* expected = all->get_array_item(r);
        ASSERT_EQ(sink.rows[r].size(), expected->get_length());
        for (size_t c = 0; c < sink.rows[r].size(); ++c) {
            SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
            const Received& got = sink.rows[r][c];
            if (got.kind == Received::VALUE) {
                EXPECT_TRUE(got.value->equals(expected->get_array_item(c)))
                    << shown(got.value->toString()) << " vs " << shown(expected->get_array_item(c)->toString());
            }
        }
    }
    // Days and microseconds since 1970-01-01 of 2024-02-29 and of
    // 1999-12-31 23:59:59; the NULL row's are NULL values.
    const std::vector<Received>& first = sink.rows[0];
    ASSERT_EQ(first[6].kind, Received::DATE);
    EXPECT_EQ(first[6].count, 19782);
    ASSERT_EQ(first[8].kind, Received::TIMESTAMP);
    EXPECT_EQ(first[8].count, 946684799LL * 1000000);
    EXPECT_EQ(first[4].value->get_type(), Variable::CCHARS);
    const std::vector<Received>& second = sink.rows[1];
    for (size_t c : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u}) {
        ASSERT_EQ(second[c].kind, Received::VALUE) << c;
        EXPECT_TRUE(second[c].value->is_none()) << c;
    }
    EXPECT_TRUE(second[4].value->is_string());  // the SQL empty string stays a string
    EXPECT_EQ(second[4].value->get_length(), 0u);
    EXPECT_EQ(fetchInto(sql, sink, LLONG_MAX), 0);
}

// Values at the edges of each element's width (integers of 0 to 8 bytes,
// both signs; doubles; decimals; text around the 8-byte words its 7-bit test
// reads, and text that is not 7-bit; the first and last days every host
// calendar holds and the days around 1970), each handed over as inserted.
TEST_F(RowSinkSession, EdgeValuesOfEveryWidthAreHandedAsInserted) {
    struct Edge {
        long long n;
        double x;
        long long mantissa;  // of a NUMERIC(20,4): scale -4; at most the 15 digits the server keeps
        std::u16string s;
        const char* day;
        int64_t days;  // since 1970-01-01
    };
    const std::vector<Edge> edges = {
        {0, 0.0, 5, u"a", "1970-01-01", 0},
        {-1, -0.5, -15000, u"seven77", "1969-12-31", -1},
        {255, 1.0 / 3, 999999999999999LL, u"eight888", "0001-01-01", -719162},
        {-256, 1e300, -1, u"nine99999", "9999-12-31", 2932896},
        {65536, -2.5e-300, 123456789012345LL, u"sixteen-16-bytes", "2000-02-29", 11016},
        {-2147483649LL, 3.141592653589793, 7, u"seventeen-17-byte", "1900-03-01", -25508},
        {LLONG_MAX, 0.1, -999999999999999LL, u"twenty-four-characters!", "2024-12-31", 20088},
        {LLONG_MIN, -0.0, 10000, u"caf\u00e9 and more", "1999-01-01", 10592},
        {72057594037927936LL, 16777217.0, -123456789012345LL, u"\u00ff", "1970-01-02", 1},
    };
    TestCursor sql(connection);
    const std::wstring t = table(L"edges");
    sql.ok(L"CREATE TABLE " + t + L" (k INTEGER, n BIGINT, x DOUBLE, d NUMERIC(20,4), s VARCHAR(40), day DATE)");
    for (size_t k = 0; k < edges.size(); ++k) {
        const Edge& e = edges[k];
        sql.ok(L"INSERT INTO " + t + L" VALUES (?, ?, ?, ?, ?, ?)",
               list({integer(static_cast<long long>(k)), integer(e.n), Variable::new_double(e.x),
                     Variable::new_decimal(e.mantissa, -4), Variable::new_string(e.s), Variable::new_date_COPY(e.day)}));
    }
    const std::wstring select = L"SELECT n, x, d, s, day FROM " + t + L" ORDER BY k";
    sql.ok(select);
    Owned all = sql.call(DBAPICode::FETCHALL);
    ASSERT_NE(all, nullptr) << lastShown();
    sql.ok(select);
    RecordingSink sink;
    ASSERT_EQ(fetchInto(sql, sink, LLONG_MAX), static_cast<long long>(edges.size())) << lastShown();
    for (size_t r = 0; r < edges.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const Edge& e = edges[r];
        const std::vector<Received>& got = sink.rows[r];
        ASSERT_EQ(got.size(), 5u);
        for (size_t c = 0; c < 4; ++c) {
            ASSERT_EQ(got[c].kind, Received::VALUE) << c;
            EXPECT_TRUE(got[c].value->equals(all->get_array_item(r)->get_array_item(c)))
                << c << ": " << shown(got[c].value->toString());
        }
        EXPECT_EQ(got[0].value->get_int64(), e.n);
        ASSERT_EQ(got[1].value->get_type(), Variable::DOUBLE);
        EXPECT_EQ(got[1].value->m_dData, e.x);
        Owned decimal(Variable::new_decimal(e.mantissa, -4));
        EXPECT_TRUE(got[2].value->equals(decimal.get())) << shown(got[2].value->toString());
        Owned words(Variable::new_string(e.s));
        EXPECT_TRUE(got[3].value->equals(words.get())) << shown(got[3].value->toString());
        ASSERT_EQ(got[4].kind, Received::DATE);
        EXPECT_EQ(got[4].count, e.days);
    }
}

TEST_F(RowSinkSession, CountsCarryOverCallsAndRepliesAndWaitsComeInPairs) {
    TestCursor sql(connection);
    sql.ok(fillTen(sql, table(L"numbers")));
    RecordingSink sink;
    EXPECT_EQ(fetchInto(sql, sink, 0), 0);
    EXPECT_EQ(fetchInto(sql, sink, 2), 2);
    Owned third = sql.call(DBAPICode::FETCHONE);  // the other fetch calls share the position
    ASSERT_NE(third, nullptr);
    Owned key(list({integer(0)}));
    Owned n(pantucore_executeDBAPI_fetchvalue(third->get_core_object(), key.get()));
    EXPECT_EQ(n->get_int64(), 3);
    EXPECT_EQ(fetchInto(sql, sink, LLONG_MAX), 7);
    EXPECT_EQ(fetchInto(sql, sink, LLONG_MAX), 0);
    ASSERT_EQ(sink.rows.size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(sink.rows[i][0].value->get_int64(), i < 2 ? i + 1 : i + 2);
    // Ten rows three a reply: fetching all of them, the replies after the
    // first were read ahead in one wait.
    EXPECT_EQ(sink.waits, 1);
    EXPECT_EQ(sink.waits, sink.resumes);
}

TEST_F(RowSinkSession, RepliesReadAheadKeepTheirOrderAcrossStopsAndFailures) {
    TestCursor setup(connection);
    const std::wstring select = fillTen(setup, table(L"ahead"));
    auto numbers = [](const RecordingSink& sink) {
        std::vector<int64_t> seen;
        for (const auto& row : sink.rows) seen.push_back(row[0].value->get_int64());
        return seen;
    };

    // A sink that stops in the second reply while the later ones are read
    // ahead: the next call goes on from its row, through those replies.
    TestCursor sql(connection);
    sql.ok(select);
    RecordingSink stopping;
    stopping.stopRow = 4;
    EXPECT_EQ(fetchInto(sql, stopping, LLONG_MAX), -1);
    RecordingSink rest;
    EXPECT_EQ(fetchInto(sql, rest, LLONG_MAX), 6) << lastShown();
    EXPECT_EQ(numbers(rest), (std::vector<int64_t>{5, 6, 7, 8, 9, 10}));

    // The server fails the second fetch: the rows before it are handed over
    // first, then its failure; the cursor then runs a new statement whole.
    CoreObject* session = connectTo(s_server->port(), L"PANTU;fetch-size=3;fault=status:-400@FD#2");
    ASSERT_NE(session, nullptr) << lastShown();
    {
        TestCursor failing(session);
        failing.ok(select);
        RecordingSink before;
        EXPECT_EQ(fetchInto(failing, before, LLONG_MAX), -1);
        EXPECT_NE(lastMessage().find(L"Injected failure -400"), std::wstring::npos) << lastShown();
        EXPECT_EQ(numbers(before), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(before.waits, before.resumes);
        failing.ok(select);
        RecordingSink again;
        EXPECT_EQ(fetchInto(failing, again, LLONG_MAX), 10) << lastShown();
    }
    pantucore_decrementReferenceCount(session);
}

TEST_F(RowSinkSession, ASinkThatStopsLeavesItsRowToTheNextCall) {
    TestCursor sql(connection);
    const std::wstring select = fillKinds(sql, table(L"stop"));
    sql.ok(select);
    RecordingSink stopping;
    stopping.stopRow = 1;
    stopping.stopColumn = 4;
    EXPECT_EQ(fetchInto(sql, stopping, LLONG_MAX), -1);
    EXPECT_EQ(pantucore_getLastError()->errorMessage, L"The host's row sink stopped the fetch");
    RecordingSink rest;
    EXPECT_EQ(fetchInto(sql, rest, LLONG_MAX), 1) << lastShown();
    ASSERT_EQ(rest.rows.size(), 1u);
    EXPECT_TRUE(rest.rows[0][0].value->is_none());  // the NULL row, handed over again
}

TEST_F(RowSinkSession, BrokenRepliesAndBadArgumentsAreClearErrors) {
    TestCursor setup(connection);
    const std::wstring select = fillTen(setup, table(L"broken"));
    for (const wchar_t* fault : {L"malformed@FD#1", L"close-mid-reply@FD#1", L"garbage@FD#1"}) {
        SCOPED_TRACE(shown(fault));
        CoreObject* session = connectTo(s_server->port(), std::wstring(L"PANTU;fetch-size=3;fault=") + fault);
        ASSERT_NE(session, nullptr) << lastShown();
        {
            TestCursor sql(session);
            sql.ok(select);
            RecordingSink sink;
            EXPECT_EQ(fetchInto(sql, sink, LLONG_MAX), -1);
            EXPECT_FALSE(lastMessage().empty());
            EXPECT_EQ(sink.rows.size(), 3u);  // the first reply's rows
            EXPECT_EQ(sink.depth, 0);
        }
        pantucore_decrementReferenceCount(session);
    }

    TestCursor sql(connection);
    RecordingSink sink;
    EXPECT_EQ(fetchInto(sql, sink, 1), -1);  // no result set yet
    sql.ok(select);
    Owned noSink(list({integer(1), Variable::new_extension_object(nullptr)}));
    Owned negative(list({integer(-1), Variable::new_extension_object(&sink)}));
    Owned shortList(list({integer(1)}));
    Owned textCount(list({text(L"1"), Variable::new_extension_object(&sink)}));
    for (Variable* bad : {static_cast<Variable*>(nullptr), noSink.get(), negative.get(), shortList.get(), textCount.get()}) {
        EXPECT_EQ(sql.call(DBAPICode::FETCH_INTO, bad), nullptr);
        EXPECT_EQ(pantucore_getLastError()->errorCode, ERROR_BAD_ARG) << lastShown();
    }
    EXPECT_TRUE(sink.rows.empty());
    EXPECT_EQ(fetchInto(sql, sink, LLONG_MAX), 10);  // the cursor is untouched by the refusals
}

TEST_F(RowSinkSession, DescriptionAnswersTheColumnCountAlone) {
    TestCursor sql(connection);
    const std::wstring select = fillKinds(sql, table(L"described"));
    Owned countOnly(Variable::new_bool(false));
    Owned none = sql.call(DBAPICode::DESCRIPTION, countOnly.get());
    ASSERT_NE(none, nullptr) << lastShown();
    EXPECT_EQ(none->get_int64(), 0);  // the INSERT made no result set
    sql.ok(select);
    Owned count = sql.call(DBAPICode::DESCRIPTION, countOnly.get());
    ASSERT_NE(count, nullptr) << lastShown();
    EXPECT_EQ(count->get_int64(), 9);
    Owned full = sql.call(DBAPICode::DESCRIPTION);
    EXPECT_EQ(full->get_length(), 9u);
}
