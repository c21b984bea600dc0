// Result rows and reply metadata read from hand-made reply bytes, built
// element by element from the list element format's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/TypeConversions.h"
#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "core/RowArena.h"
#include "core/RowBlock.h"
#include "dbapi/Column.h"
#include "dbapi/DataRow.h"
#include "dbapi/ReplyReader.h"
#include "dbapi/ResultSetRow.h"
#include "dbapi/RowVisitor.h"
#include "dbapi/StatementCache.h"
#include "list/ListItem.h"
#include "list/ListReader.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

using namespace pantu;

namespace {

using Bytes = std::vector<unsigned char>;

// ---- elements, from the format's tables -------------------------------------------------------
Bytes intElement(int64_t v) {
    Bytes data;
    if (v >= 0) {
        for (uint64_t u = static_cast<uint64_t>(v); u != 0; u >>= 8) data.push_back(static_cast<unsigned char>(u));
        if (!data.empty() && (data.back() & 0x80)) data.push_back(0);
    } else {
        for (int64_t u = v; u != -1; u >>= 8) data.push_back(static_cast<unsigned char>(u));
        if (data.empty() || !(data.back() & 0x80)) data.push_back(0xFF);
    }
    Bytes e{static_cast<unsigned char>(data.size() + 2), static_cast<unsigned char>(v >= 0 ? 4 : 5)};
    for (unsigned char b : data) e.push_back(b);
    return e;
}
Bytes textElement(const std::string& s) {
    Bytes e{static_cast<unsigned char>(s.size() + 2), 1};
    for (char c : s) e.push_back(static_cast<unsigned char>(c));
    return e;
}
Bytes decimalElement(uint32_t mantissa, int8_t exponent) {
    Bytes e{7, 6, static_cast<unsigned char>(exponent)};
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<unsigned char>(mantissa >> (8 * i)));
    return e;
}
const Bytes kNull{2, 1};
const Bytes kEmptyString{3, 1, 0};

// A reply message: 14 header bytes, then the body elements.
struct Reply {
    Bytes bytes = Bytes(14, 0);
    Reply& add(const Bytes& e) {
        for (unsigned char b : e) bytes.push_back(b);
        return *this;
    }
    int end() const { return static_cast<int>(bytes.size()); }
};

Column column(const std::wstring& name, int64_t type, int64_t slot = 0) {
    Column c;
    c.name = name;
    c.type = type;
    c.slotPosition = slot;
    return c;
}

std::shared_ptr<ResultSetRow> resultSet(std::vector<Column> columns, bool fast = false, size_t items = 0) {
    auto shared = std::make_shared<const std::vector<Column>>(std::move(columns));
    return std::shared_ptr<ResultSetRow>(new ResultSetRow(shared, fast, items, Unicode),
                                         [](ResultSetRow* r) { r->decrement_reference_count(); });
}

using Owned = std::unique_ptr<Variable>;
Owned own(Variable* v) { return Owned(v); }

std::wstring failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CoreException& e) {
        return e.wwhat();
    }
    return L"(no failure)";
}

// A row over `reply` whose columns start at the body.
std::unique_ptr<DataRow> rowOf(const std::shared_ptr<ResultSetRow>& rs, const Reply& reply) {
    std::vector<int> offsets(rs->columnCount());
    rs->indexRow(const_cast<unsigned char*>(reply.bytes.data()), 14, reply.end(), offsets.data());
    auto bytes = std::make_shared<const Bytes>(reply.bytes);
    return std::make_unique<DataRow>(rs, bytes, offsets);
}

}  // namespace

TEST(ReplyMetadata, ColumnsWithFlagsAndParameters) {
    Bytes flags{14, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};  // auto-increment, read-only, row id
    Reply r;
    r.add(intElement(2));
    r.add(textElement("ID")).add(intElement(4)).add(intElement(10)).add(intElement(0)).add(intElement(0));
    r.add(textElement("ID")).add(textElement("people")).add(textElement("main")).add(kEmptyString).add(flags);
    r.add(textElement("Name")).add(intElement(12)).add(intElement(40)).add(intElement(0)).add(intElement(1));
    r.add(textElement("Name")).add(textElement("people")).add(textElement("main")).add(kEmptyString);
    r.add(textElement(std::string(12, '\0')));
    r.add(intElement(1)).add(intElement(4)).add(intElement(10)).add(intElement(0)).add(intElement(1));
    r.add(intElement(1));  // flags: cached

    ListReader in(r.bytes.data(), r.bytes.size(), Unicode);
    in.getListItem()->setNextOffset(14);
    std::vector<Column> columns;
    ASSERT_TRUE(ReplyReader::readColumns(in, false, columns));
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0].name, L"ID");
    EXPECT_EQ(columns[0].type, 4);
    EXPECT_EQ(columns[0].precision, 10);
    EXPECT_EQ(columns[0].nullable, 0);
    EXPECT_EQ(columns[0].tableName, L"people");
    EXPECT_TRUE(columns[0].isAutoIncrement);
    EXPECT_FALSE(columns[0].isCaseSensitive);
    EXPECT_TRUE(columns[0].isReadOnly);
    EXPECT_TRUE(columns[0].isRowId);
    EXPECT_EQ(columns[1].slotPosition, 2);
    EXPECT_FALSE(columns[1].isAutoIncrement);

    ParameterCollection parameters;
    parameters.add(new Parameter(Parameter::INPUT, L'?'));
    EXPECT_EQ(ReplyReader::readParameterInfo(in, parameters, false), 1);
    EXPECT_EQ(parameters.get(0)->type, 4);
    EXPECT_EQ(parameters.userParamCnt, 1);
}

TEST(ReplyMetadata, BadMetadataIsAClearError) {
    // A parameter count that disagrees with the statement's parameters.
    Reply r;
    r.add(intElement(3));
    ListReader in(r.bytes.data(), r.bytes.size(), Unicode);
    in.getListItem()->setNextOffset(14);
    ParameterCollection none;
    EXPECT_EQ(failureOf([&] { ReplyReader::readParameterInfo(in, none, false); }), L"Invalid number of parameters.");

    // Column metadata cut short: a column count promising more than is there.
    Reply cut;
    cut.add(intElement(2)).add(textElement("ID")).add(intElement(4));
    ListReader in2(cut.bytes.data(), cut.bytes.size(), Unicode);
    in2.getListItem()->setNextOffset(14);
    std::vector<Column> columns;
    EXPECT_THROW(ReplyReader::readColumns(in2, false, columns), CoreException);
    EXPECT_TRUE(columns.empty());

    // A hostile count is refused before anything is sized from it.
    Reply huge;
    huge.add(intElement(int64_t(1) << 40));
    ListReader in3(huge.bytes.data(), huge.bytes.size(), Unicode);
    in3.getListItem()->setNextOffset(14);
    EXPECT_THROW(ReplyReader::readColumns(in3, false, columns), CoreException);
}

TEST(ResultRows, ColumnLayoutRowsAndBrokenRows) {
    auto rs = resultSet({column(L"ID", 4), column(L"Name", 12)});
    Reply r;
    r.add(intElement(1)).add(textElement("Ada")).add(intElement(2)).add(kNull);
    int offsets[2];
    int next = rs->indexRow(r.bytes.data(), 14, r.end(), offsets);
    EXPECT_EQ(offsets[0], 14);
    EXPECT_EQ(offsets[1], 17);
    next = rs->indexRow(r.bytes.data(), next, r.end(), offsets);
    EXPECT_EQ(next, r.end());

    // The one-pass reader of fetchall finds the same rows.
    RowArena arena;
    TypeConversions::DateMonth month;
    int onePass[2];
    int after = 0;
    for (int start = 14, expected = 0; start < r.end(); start = expected) {
        expected = rs->indexRow(r.bytes.data(), start, r.end(), offsets);
        RowBlock::discard(DataRow::readRowInPlace(arena, *rs, r.bytes.data(), start, r.end(), onePass, month,
                                                  DataRow::rowTextBound(*rs, 0), after));
        EXPECT_EQ(after, expected);
        EXPECT_EQ(onePass[0], offsets[0]);
        EXPECT_EQ(onePass[1], offsets[1]);
    }

    // Broken rows, refused alike by the indexing and by the one-pass reader.
    const std::wstring outOfRange = L"ResultSetRow::indexRow offset out of range.";
    Reply shortRow;  // cut after its first column (the column count disagrees with the rows)
    shortRow.add(intElement(1));
    Reply cut;  // cut inside an element
    cut.add(intElement(1)).add(textElement("Ada"));
    cut.bytes.pop_back();
    Reply lying;  // an element whose length lies
    lying.add(intElement(1)).add(Bytes{0, 0xFF, 0x7F, 1, 'x'});
    const std::pair<Reply*, int> broken[] = {{&shortRow, 14}, {&cut, 14}, {&lying, 14}, {&lying, lying.end()}};
    for (const auto& [reply, start] : broken) {
        SCOPED_TRACE(start);
        unsigned char* bytes = reply->bytes.data();
        EXPECT_EQ(failureOf([&] { rs->indexRow(bytes, start, reply->end(), offsets); }), outOfRange);
        EXPECT_EQ(failureOf([&] {
                      DataRow::readRowInPlace(arena, *rs, bytes, start, reply->end(), onePass, month, 0, after);
                  }),
                  outOfRange);
    }
}

// A result announced with no columns, its row bytes still following: each
// row would take no bytes, so reading rows would never reach the end.
TEST(ResultRows, ARowWithoutColumnsIsRefused) {
    auto rs = resultSet({});
    Reply r;
    r.add(intElement(1)).add(textElement("Ada"));
    int offset = -1;
    EXPECT_EQ(failureOf([&] { rs->indexRow(r.bytes.data(), 14, r.end(), &offset); }),
              L"Invalid result set reply: a row without columns");
    RowArena arena;
    TypeConversions::DateMonth month;
    int next = 0;
    EXPECT_EQ(failureOf([&] { DataRow::readRowInPlace(arena, *rs, r.bytes.data(), 14, r.end(), &offset, month, 0, next); }),
              L"Invalid result set reply: a row without columns");
}

// Batch update counts as a protocol-65 server sends them, one int per set;
// -3 marks a failed set. The sum stays in range whatever the counts claim.
TEST(ReplyCounts, BatchCountsSumWithoutOverflow) {
    struct Case {
        std::vector<int64_t> counts;
        int64_t total;
    } cases[] = {
        {{1, 1, 0, 1}, 3},
        {{5, -3, 7}, 12},
        {{INT64_MAX, 1}, INT64_MAX},
        {{INT64_MAX, INT64_MAX, INT64_MAX}, INT64_MAX},
        {{INT64_MIN, -1}, INT64_MIN},
        {{-2, INT64_MIN}, INT64_MIN},
    };
    for (const Case& c : cases) {
        Reply r;
        for (int64_t n : c.counts) r.add(intElement(n));
        ListReader in(r.bytes.data(), r.bytes.size(), Unicode);
        in.getListItem()->setNextOffset(14);
        std::vector<int64_t> read;
        EXPECT_EQ(ReplyReader::readBatchCounts(in, static_cast<int>(c.counts.size()), -3, read), c.total);
        EXPECT_EQ(read, c.counts);
    }
    // Fewer counts than sets: a clear failure, not a guess.
    Reply cut;
    cut.add(intElement(1));
    ListReader in(cut.bytes.data(), cut.bytes.size(), Unicode);
    in.getListItem()->setNextOffset(14);
    std::vector<int64_t> read;
    EXPECT_THROW(ReplyReader::readBatchCounts(in, 2, -3, read), CoreException);
}

TEST(ResultRows, FastSelectRowsLeaveOutTrailingColumns) {
    // Columns in server slots 2 and 1; a row element holding only slot 1.
    auto rs = resultSet({column(L"Name", 12, 2), column(L"ID", 4, 1)}, true, 2);
    Reply r;
    Bytes inner = intElement(7);
    Bytes rowElement{static_cast<unsigned char>(inner.size() + 2), 1};
    for (unsigned char b : inner) rowElement.push_back(b);
    r.add(rowElement);
    auto row = rowOf(rs, r);
    EXPECT_TRUE(own((*row)[0])->is_none());
    EXPECT_EQ(own((*row)[1])->get_int64(), 7);
}

TEST(DataRowValues, ConversionsByColumnType) {
    struct Case {
        int64_t type;
        Bytes element;
        Variable::Type expectType;
        std::string expectText;
    };
    const Case cases[] = {
        {1091, intElement(47117), Variable::DATE, "1970-01-01"},
        {1091, intElement(1), Variable::DATE, "1841-01-01"},
        {1092, intElement(3661), Variable::TIME, "01:01:01"},
        {1092, decimalElement(3661000005u, -6), Variable::TIME, "01:01:01.000005"},
        {1093, intElement(int64_t(0x1000000000000000) ^ 1000000), Variable::DATETIME, "1970-01-01 00:00:01"},
        {11, textElement("2024-02-29 10:00:00"), Variable::DATETIME, "2024-02-29 10:00:00"},
        {12, kEmptyString, Variable::CCHARS, ""},
        {-3, kEmptyString, Variable::BYTES, ""},
        {-3, textElement("ab"), Variable::BYTES, "ab"},
        {4, decimalElement(4200, -2), Variable::INT64, ""},
        {12, kNull, Variable::NONE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Reply r;
        r.add(c.element);
        auto v = own(DataRow::readValue(r.bytes.data(), r.end(), 14, c.type, Unicode));
        ASSERT_EQ(v->get_type(), c.expectType);
        if (c.expectType == Variable::INT64) {
            EXPECT_EQ(v->get_int64(), 42);
        } else if (c.expectType == Variable::BYTES) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->get_bytes()), v->get_length()), c.expectText);
        } else if (c.expectType != Variable::NONE) {
            EXPECT_EQ(std::string(v->get_char_buffer(), v->get_length()), c.expectText);
        }
    }
}

namespace {

Bytes doubleElement(double d) {
    Bytes e(10);
    e[0] = 10;
    e[1] = 8;
    std::memcpy(e.data() + 2, &d, sizeof d);  // little-endian IEEE 754, as the element carries it
    return e;
}

}  // namespace

TEST(DataRowValues, AValueIsReadForItsColumnNeverMadeAnotherValue) {
    // A column's description may have come from other values than those a
    // row carries (a cached statement run again with a text where it had an
    // integer): what no reading for the column keeps whole is handed over
    // as it was sent.
    struct Case {
        const char* label;
        int64_t type;
        Bytes element;
        Owned expect;
    };
    Case cases[] = {
        {"integer column, integer", 4, intElement(-7), own(Variable::new_integer(-7))},
        {"integer column, text", 4, textElement("abc"), own(Variable::new_string("abc"))},
        {"integer column, text with digits first", -5, textElement("9 lives"), own(Variable::new_string("9 lives"))},
        {"integer column, digits as text", 4, textElement("42"), own(Variable::new_integer(42))},
        {"integer column, negative digits as text", -5, textElement("-7"), own(Variable::new_integer(-7))},
        {"integer column, digits with a leading zero", 4, textElement("042"), own(Variable::new_string("042"))},
        {"integer column, digits past 64 bits", -5, textElement("99999999999999999999"),
         own(Variable::new_string("99999999999999999999"))},
        {"integer column, whole number as decimal text", 4, textElement("4.0"), own(Variable::new_string("4.0"))},
        {"integer column, fraction", -5, doubleElement(2.5), own(Variable::new_double(2.5))},
        {"integer column, decimal fraction", 5, decimalElement(25, -1), own(Variable::new_decimal(25, -1))},
        {"integer column, whole double", -6, doubleElement(7.0), own(Variable::new_integer(7))},
        {"integer column, double past 64 bits", -5, doubleElement(1e19), own(Variable::new_double(1e19))},
        {"integer column, whole decimal", 4, decimalElement(4200, -2), own(Variable::new_integer(42))},
        {"integer column, decimal with exponent", 4, decimalElement(12, 3), own(Variable::new_integer(12000))},
        {"binary column, text", -3, textElement("xyz"), own(Variable::new_bytes_COPY(
                                                             reinterpret_cast<const unsigned char*>("xyz"), 3))},
        {"binary column, integer", -2, intElement(7), own(Variable::new_integer(7))},
        {"BIT column, 1", -7, intElement(1), own(Variable::new_bool(true))},
        {"BIT column, 0", -7, intElement(0), own(Variable::new_bool(false))},
        {"BIT column, 2", -7, intElement(2), own(Variable::new_integer(2))},
        {"BIT column, text", -7, textElement("yes"), own(Variable::new_string("yes"))},
        {"BIT column, NULL", -7, kNull, own(Variable::new_none())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Reply r;
        r.add(c.element);
        auto v = own(DataRow::readValue(r.bytes.data(), r.end(), 14, c.type, Unicode));
        EXPECT_EQ(v->get_type(), c.expect->get_type());
        EXPECT_TRUE(v->equals(c.expect.get())) << v->toString();
    }
}

TEST(DataRowValues, ValuesOutOfRangeForTheirColumnAreClearErrors) {
    // A negative time of day and a day count past any calendar the
    // conversions know: refused, and nothing read is left behind.
    for (const auto& [type, element] : {std::pair<int64_t, Bytes>{1092, intElement(-5)},
                                        std::pair<int64_t, Bytes>{1092, decimalElement(5, 100)},
                                        std::pair<int64_t, Bytes>{1091, intElement(int64_t(1) << 60)}}) {
        Reply r;
        r.add(element);
        EXPECT_THROW(own(DataRow::readValue(r.bytes.data(), r.end(), 14, type, Unicode)), CoreException) << type;
    }
}

// One value per case, of a column of `type`: the kinds the row readers read
// in place (numbers, 7-bit text, dates, instants) and those left to the
// general reading (conversions, decoded text, text too long for the room kept).
namespace {

struct ValueCase {
    int64_t type;
    Bytes element;
};

std::vector<ValueCase> valueCases() {
    return {
        {4, intElement(-7)},
        {4, decimalElement(4200, -2)},
        {4, textElement("42")},
        {2, decimalElement(4200, -2)},
        {8, Bytes{10, 8, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {12, textElement("Demo.Sailor")},
        {12, textElement("caf\xe9")},
        {12, Bytes{8, 2, 'a', 0, 'b', 0, 0x3A, 0x26}},
        {12, kEmptyString},
        {12, kNull},
        {-3, textElement("ab")},
        {11, textElement("2024-02-29 10:00:00")},
        {11, intElement(5)},
        {1091, intElement(47117)},
        {1091, intElement(3000000)},
        {1091, kNull},
        {1092, intElement(3661)},
        {1093, intElement(int64_t(0x1000000000000000) ^ 1000001)},
        {4, textElement("abc")},
        {-5, Bytes{10, 8, 0, 0, 0, 0, 0, 0, 4, 0x40}},
        {-3, intElement(7)},
        {-7, intElement(1)},
        {-7, intElement(0)},
        {-7, intElement(2)},
    };
}

// Every value case in one row: the columns, the reply, its row description
// and where each value starts.
struct CasesRow {
    std::vector<Column> columns;
    Reply r;
    std::shared_ptr<ResultSetRow> rs;
    std::vector<int> offsets;

    CasesRow() {
        for (const ValueCase& c : valueCases()) {
            columns.push_back(column(L"c" + std::to_wstring(columns.size()), c.type));
            r.add(c.element);
        }
        rs = resultSet(columns);
        offsets.resize(rs->columnCount());
        rs->indexRow(r.bytes.data(), 14, r.end(), offsets.data());
    }
    // Value `i` as the row handle reads it on its own.
    Owned alone(size_t i) const {
        return own(DataRow::readColumnValue(*rs, r.bytes.data(), r.end(), offsets[i], columns[i].type));
    }
};

}  // namespace

TEST(DataRowValues, RowsMadeInOneBlockHoldWhatEachValueReadAloneHolds) {
    // One row of every case, each value read into the row's block and, for
    // comparison, on its own.
    const CasesRow cases;
    const auto& [columns, r, rs, offsets] = cases;
    // Made value by value from the row's offsets, and in one pass over the
    // row's elements as fetchall reads forward.
    for (auto [borrow, onePass] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(borrow);
        SCOPED_TRACE(onePass);
        Owned flag(Variable::new_bool(borrow));
        pantucore_setCoreOption(BORROW_BUFFER_ELEMENTS, flag.get());
        auto rows = own(RowBlock::newRowList(1));
        RowArena arena;
        if (onePass) {
            std::vector<int> found(columns.size());
            TypeConversions::DateMonth month;
            int next = 0;
            rows->set_array_item(0, DataRow::readRowInPlace(arena, *rs, r.bytes.data(), 14, r.end(), found.data(),
                                                            month, DataRow::rowTextBound(*rs, 0), next));
            EXPECT_EQ(found, offsets);
            EXPECT_EQ(next, r.end());
        } else {
            RowBlock block(columns.size(), DataRow::rowTextRoom(*rs, r.bytes.data(), r.end(), offsets.data()));
            for (size_t i = 0; i < columns.size(); ++i)
                DataRow::readColumnInto(block, i, *rs, r.bytes.data(), r.end(), offsets[i], columns[i].type);
            rows->set_array_item(0, block.release());
        }
        Variable* row = rows->get_array_item(0);
        for (size_t i = 0; i < columns.size(); ++i) {
            SCOPED_TRACE(i);
            auto alone = cases.alone(i);
            const Variable* kept = row->get_array_item(i);
            EXPECT_EQ(kept->get_type(), alone->get_type());
            EXPECT_EQ(kept->get_scale(), alone->get_scale());
            EXPECT_TRUE(kept->equals(alone.get())) << kept->toString() << L" / " << alone->toString();
        }
        // A value taken out of the row is the host's, whole.
        auto day = own(row->set_array_item(13, nullptr));
        rows.reset();
        EXPECT_EQ(day->get_string(), "1970-01-01");
    }
    Owned off(Variable::new_bool(false));
    pantucore_setCoreOption(BORROW_BUFFER_ELEMENTS, off.get());
}

// What a host's sink was handed for one value: a copy of the value, or a day
// or instant count.
struct Handed {
    char kind;  // 'v' value, 'd' day count, 't' instant count
    Owned value;
    int64_t count = 0;
};

class CollectingSink : public RowSink {
public:
    std::vector<Handed> handed;
    bool beginRow(size_t) override { return true; }
    bool value(size_t, const Variable& v) override {
        handed.push_back({'v', Owned(v.make_clone_COPY()), 0});
        return true;
    }
    bool date(size_t, int64_t days) override {
        handed.push_back({'d', nullptr, days});
        return true;
    }
    bool timestamp(size_t, int64_t micros) override {
        handed.push_back({'t', nullptr, micros});
        return true;
    }
    bool endRow() override { return true; }
};

TEST(RowSinkValues, ASinkIsHandedWhatTheRowHandleReads) {
    // Every case in one row, handed over by offsets and read forward: each
    // value as the row handle reads it (instant text converted, binary
    // columns as bytes, integer columns converting text), dates and
    // instants of years 1 to 9999 as counts from 1970, others as text.
    const CasesRow cases;
    const auto& [columns, r, rs, offsets] = cases;
    for (bool forward : {false, true}) {
        SCOPED_TRACE(forward);
        CollectingSink sink;
        if (forward) {
            RowVisitor visitor(sink, *rs);
            std::vector<int> stepped(columns.size());
            EXPECT_EQ(visitor.index(r.bytes.data(), 14, r.end(), stepped.data()), r.end());
            EXPECT_EQ(stepped, offsets);
            EXPECT_TRUE(visitor.handIndexed(stepped.data()));
        } else {
            EXPECT_TRUE(RowVisitor::visit(sink, *rs, r.bytes.data(), r.end(), offsets.data()));
        }
        ASSERT_EQ(sink.handed.size(), columns.size());
        std::string kinds;
        for (size_t i = 0; i < columns.size(); ++i) {
            SCOPED_TRACE(i);
            const Handed& h = sink.handed[i];
            kinds += h.kind;
            if (h.kind != 'v') continue;
            auto alone = cases.alone(i);
            EXPECT_EQ(h.value->get_type(), alone->get_type());
            EXPECT_TRUE(h.value->equals(alone.get())) << h.value->toString() << L" / " << alone->toString();
        }
        EXPECT_EQ(kinds, "vvvvvvvvvvvvvdvvvtvvvvvv");
        // Day 47117 (day 1 is 1841-01-01) is 1970-01-01; the instant counts
        // microseconds from 1970.
        EXPECT_EQ(sink.handed[13].count, 0);
        EXPECT_EQ(sink.handed[17].count, 1000001);
    }
}

TEST(DataRowValues, ARowWithAValueItsColumnRefusesIsNotMade) {
    auto rs = resultSet({column(L"Name", 12), column(L"At", 1092)});
    Reply r;
    r.add(textElement("Ada")).add(intElement(-5));
    std::vector<int> offsets(2);
    rs->indexRow(r.bytes.data(), 14, r.end(), offsets.data());
    RowBlock block(2, DataRow::rowTextRoom(*rs, r.bytes.data(), r.end(), offsets.data()));
    DataRow::readColumnInto(block, 0, *rs, r.bytes.data(), r.end(), offsets[0], 12);
    EXPECT_THROW(DataRow::readColumnInto(block, 1, *rs, r.bytes.data(), r.end(), offsets[1], 1092), CoreException);
    // The builder frees the row made so far; so does the one-pass reader.
    RowArena arena;
    TypeConversions::DateMonth month;
    int next = 0;
    EXPECT_THROW(DataRow::readRowInPlace(arena, *rs, r.bytes.data(), 14, r.end(), offsets.data(), month,
                                         DataRow::rowTextBound(*rs, 0), next),
                 CoreException);
}

TEST(DataRowValues, IndexNameSliceAndRelease) {
    auto rs = resultSet({column(L"ID", 4), column(L"Name", 12), column(L"Score", 8)});
    Reply r;
    r.add(intElement(5)).add(textElement("Ada")).add(intElement(9));
    auto row = rowOf(rs, r);
    EXPECT_EQ(row->getDataRowLength(), 3);
    EXPECT_EQ(own((*row)[-1])->get_int64(), 9);
    EXPECT_EQ(own((*row)[L"nAmE"])->get_string(), "Ada");
    EXPECT_EQ(failureOf([&] { own((*row)[3]); }), L"Column index 3 is out of range");
    EXPECT_EQ(failureOf([&] { own((*row)[-4]); }), L"Column index -4 is out of range");
    EXPECT_EQ(failureOf([&] { own((*row)[L"missing"]); }), L"Column does not exist");
    auto slice = own(row->getSlice(0, 3, 2, 2));
    ASSERT_EQ(slice->get_length(), 2u);
    EXPECT_EQ(slice->get_array_item(1)->get_int64(), 9);
    EXPECT_EQ(failureOf([&] { own(row->getSlice(0, 1, 1, 2)); }),
              L"count=2 does not match slice [0:1:1] given row length 3");
    EXPECT_EQ(failureOf([&] { own(row->getSlice(0, 3, 0, 1)); }), L"Invalid slice [0:3:0]");
    EXPECT_EQ(own(row->getValues())->get_length(), 3u);

    DataRow kept(*row);
    rs->release();
    for (const DataRow* r2 : {row.get(), &kept})
        EXPECT_EQ(failureOf([&] { own((*r2)[0]); }), L"DataRow is inaccessible and/or Cursor is closed");
}

// The memory of a row the host let go of is taken by the next row made:
// every row reads its own values, whichever memory it took and whichever
// rows are alive beside it.
TEST(DataRowValues, RowsMadeAfterOthersWereFreedReadTheirOwnValues) {
    auto rs = resultSet({column(L"ID", 4), column(L"Name", 12)});
    std::vector<Reply> replies(3);
    for (int i = 0; i < 3; ++i) replies[i].add(intElement(100 + i)).add(textElement("row" + std::to_string(i)));
    auto expectRow = [](const DataRow& row, int i) {
        EXPECT_EQ(own(row[0])->get_int64(), 100 + i);
        EXPECT_EQ(own(row[1])->get_string(), "row" + std::to_string(i));
    };
    rowOf(rs, replies[0]).reset();
    auto second = rowOf(rs, replies[1]);
    auto third = rowOf(rs, replies[2]);
    ASSERT_NE(second.get(), third.get());
    expectRow(*second, 1);
    expectRow(*third, 2);
    second.reset();
    third.reset();
    auto fourth = rowOf(rs, replies[0]);
    auto fifth = rowOf(rs, replies[1]);
    ASSERT_NE(fourth.get(), fifth.get());
    expectRow(*fourth, 0);
    expectRow(*fifth, 1);
}

// The size limit is process-wide; each test puts back what it found.
struct PreparedCacheSize {
    explicit PreparedCacheSize(size_t n) : saved(CoreOption::get_PREPARED_CACHE_SIZE()) {
        CoreOption::set_PREPARED_CACHE_SIZE(n);
    }
    ~PreparedCacheSize() { CoreOption::set_PREPARED_CACHE_SIZE(saved); }
    size_t saved;
};

std::shared_ptr<CachedPrepare> preparedEntry(const std::wstring& text, int id) {
    static const ParameterCollection none;
    return std::make_shared<CachedPrepare>(0, QUERY, text, none, Bytes{}, id, nullptr, 0, 0);
}

TEST(StatementCacheLimits, PreparedStatementsPastTheLimitDropTheLeastRecentlyUsed) {
    PreparedCacheSize size(3);
    StatementCache cache;
    for (int i = 1; i <= 3; ++i) cache.addPrepared(preparedEntry(L"S" + std::to_wstring(i), i));
    ASSERT_NE(cache.findPrepared(L"S1", {}), nullptr);  // S1 used again: S2 is now the oldest
    cache.addPrepared(preparedEntry(L"S4", 4));
    cache.addPrepared(preparedEntry(L"S1", 99));    // present: kept as it was
    struct Case {
        const wchar_t* text;
        int id;  // 0: dropped
    };
    for (const Case& c : {Case{L"S1", 1}, Case{L"S2", 0}, Case{L"S3", 3}, Case{L"S4", 4}}) {
        auto found = cache.findPrepared(c.text, {});
        EXPECT_EQ(found ? found->statementID : 0, c.id) << std::string(c.text, c.text + 2);
    }
    EXPECT_EQ(cache.preparedCount(), 3u);
    // An entry a cursor still reads stays whole when the cache drops it.
    auto held = cache.findPrepared(L"S3", {});
    for (int i = 5; i <= 8; ++i) cache.addPrepared(preparedEntry(L"S" + std::to_wstring(i), i));
    EXPECT_EQ(cache.findPrepared(L"S3", {}), nullptr);
    EXPECT_EQ(held->sqlText, L"S3");
    // Removing by id keeps the recency list in step.
    cache.removePrepared(L"S8", {}, 8);
    cache.addPrepared(preparedEntry(L"S9", 9));
    EXPECT_EQ(cache.preparedCount(), 3u);
    EXPECT_NE(cache.findPrepared(L"S6", {}), nullptr);
}

TEST(StatementCacheLimits, HundredThousandDistinctStatementsKeepTheCacheFlat) {
    StatementCache cache;
    const size_t limit = CoreOption::get_PREPARED_CACHE_SIZE();
    ASSERT_EQ(limit, CoreOption::s_DEFAULT_PREPARED_CACHE_SIZE);
    size_t most = 0;
    for (int i = 0; i < 100000; ++i) {
        cache.addPrepared(preparedEntry(L"SELECT n AS c" + std::to_wstring(i) + L" FROM t", i + 1));
        most = std::max(most, cache.preparedCount());
    }
    EXPECT_EQ(most, limit);
    // The newest are the ones kept.
    EXPECT_NE(cache.findPrepared(L"SELECT n AS c99999 FROM t", {}), nullptr);
    EXPECT_EQ(cache.findPrepared(L"SELECT n AS c0 FROM t", {}), nullptr);
    // Size 0 keeps nothing.
    PreparedCacheSize none(0);
    cache.clear();
    cache.addPrepared(preparedEntry(L"SELECT 1", 1));
    EXPECT_EQ(cache.preparedCount(), 0u);
}

TEST(StatementCacheLimits, PreParseCacheStopsAtFiftyAndBusyIdsAreNotShared) {
    StatementCache cache;
    ParameterCollection none;
    for (int i = 0; i < 51; ++i)
        cache.addPreParsed(L"SELECT " + std::to_wstring(i),
                           std::make_shared<CachedSQL>(0, QUERY, L"SELECT ?", none, Bytes{}));
    EXPECT_EQ(cache.preParsedCount(), 50u);
    EXPECT_EQ(cache.findPreParsed(L"SELECT 50"), nullptr);

    cache.addPrepared(std::make_shared<CachedPrepare>(0, QUERY, L"SELECT ?", none, Bytes{}, 7,
                                                      nullptr, 0, 0));
    ASSERT_NE(cache.findPrepared(L"SELECT ?", {}), nullptr);
    cache.markBusy(7);
    EXPECT_EQ(cache.findPrepared(L"SELECT ?", {}), nullptr);
    cache.markIdle(7);
    EXPECT_NE(cache.findPrepared(L"SELECT ?", {}), nullptr);
    cache.removePrepared(L"SELECT ?", {}, 7);
    EXPECT_EQ(cache.preparedCount(), 0u);
}

TEST(StatementCacheKeys, OneTextWithOtherParameterInformationIsAnotherStatement) {
    // `SELECT 7`, `SELECT 3.5` and `SELECT ?` pre-parse to one text; their
    // parameter information (count 1, then "c" with format 10 or 11, or "?"
    // with format 0) tells them apart, and so does the server.
    const std::wstring text = L"SELECT :%qpar(1)";
    const Bytes integerLiteral{0x03, 0x04, 0x01, 0x03, 0x01, 0x63, 0x03, 0x04, 0x0A};
    const Bytes numberLiteral{0x03, 0x04, 0x01, 0x03, 0x01, 0x63, 0x03, 0x04, 0x0B};
    const Bytes marker{0x03, 0x04, 0x01, 0x03, 0x01, 0x3F, 0x02, 0x04};
    const ParameterCollection none;
    StatementCache cache;
    int id = 0;
    for (const Bytes* info : {&integerLiteral, &numberLiteral, &marker})
        cache.addPrepared(std::make_shared<CachedPrepare>(0, QUERY, text, none, *info, ++id, nullptr, 0, 0));
    EXPECT_EQ(cache.preparedCount(), 3u);
    auto idOf = [&](const Bytes& info) {
        auto found = cache.findPrepared(text, info);
        return found ? found->statementID : 0;
    };
    EXPECT_EQ(idOf(integerLiteral), 1);
    EXPECT_EQ(idOf(numberLiteral), 2);
    EXPECT_EQ(idOf(marker), 3);
    EXPECT_EQ(cache.findPrepared(text, {}), nullptr);

    // A cursor's ticket for one of them does not answer for another.
    StatementCache::Ticket ticket;
    ASSERT_NE(cache.findPrepared(text, marker, false, false, ticket), nullptr);
    auto other = cache.findPrepared(text, integerLiteral, false, false, ticket);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->statementID, 1);

    // The server forgot one: the others stay.
    cache.removePrepared(text, numberLiteral, 2);
    EXPECT_EQ(idOf(numberLiteral), 0);
    EXPECT_EQ(idOf(integerLiteral), 1);
    EXPECT_EQ(idOf(marker), 3);
}
